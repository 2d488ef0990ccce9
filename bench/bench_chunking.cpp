// Normalising and chunking a 10 MB document text, as an upload does.
// Prints one tab-separated row: name, value, unit, target.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "documents/chunking.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Sentences of words with the odd paragraph break, double space and CRLF, as
// extracted PDF and DOCX text has; a third of the words are not ASCII, more
// than in most documents.
std::string sample_text(std::size_t bytes) {
  static const char* const kWords[] = {
      "the", "model", "runs", "locally", "on", "your", "machine", "and", "answers", "questions",
      "about", "documents", "chunk", "overlap", "paragraph", "sentence", "of", "a", "in", "with",
      "café", "naïve", "Zürich", "résumé", "日本語", "Привет", "😀", "données", "straße", "über",
  };
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> sentence_length(4, 24);
  std::uniform_int_distribution<int> roll(0, 99);
  std::string text;
  text.reserve(bytes + 256);
  while (text.size() < bytes) {
    const int words = sentence_length(rng);
    for (int i = 0; i < words; ++i) {
      if (i > 0) text += roll(rng) < 2 ? "  " : " ";
      text += kWords[word(rng)];
    }
    text += '.';
    const int r = roll(rng);
    if (r < 8) {
      text += "\n\n\n";
    } else if (r < 12) {
      text += "\r\n";
    } else if (r < 20) {
      text += "\n";
    } else {
      text += ' ';
    }
  }
  return text;
}

}  // namespace

int main() {
  const std::string text = sample_text(10u * 1024 * 1024);
  double best = 1e300;
  std::size_t chunks = 0;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = Clock::now();
    const auto result = zentaro::split_into_chunks(zentaro::normalise_text(text));
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    chunks = result.size();
  }
  if (chunks == 0) {
    std::fprintf(stderr, "chunking: no chunks\n");
    return 1;
  }
  std::printf("chunking: normalise and split a 10 MB text\t%.1f\tms\t<= 100\n", best);
  return 0;
}
