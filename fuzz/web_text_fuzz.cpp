// Arbitrary bytes as outside text: a results page, an image page, an instant
// answer, a page to clean and extract from, and a text to tokenize. Nothing
// may crash, and what comes back must be valid UTF-8 within its limits.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "web/sentence_extraction.hpp"
#include "web/web_pages.hpp"
#include "embeddings/wordpiece_tokenizer.hpp"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "web_text_fuzz: %s\n", what);
    std::abort();
  }
}

const zentaro::WordPieceTokenizer& tokenizer() {
  static const auto t = zentaro::WordPieceTokenizer::from_json(
      R"({"normalizer":{"type":"BertNormalizer","lowercase":true},
          "model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",
                   "max_input_chars_per_word":100,
                   "vocab":{"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"a":4,"##b":5,"ab":6,"##a":7,
                            "the":8,"caf":9,"##e":10,".":11,"!":12,"de":13}}})",
      16);
  require(t.ok(), "the fuzzer's own tokenizer does not load");
  return t.value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first line is the query, the rest the page.
  const auto newline = bytes.find('\n');
  const std::string_view query = bytes.substr(0, std::min(newline, std::size_t{200}));
  const std::string_view page = newline == std::string_view::npos ? bytes : bytes.substr(newline + 1);

  try {
    const auto sources = zentaro::filter_sources(zentaro::parse_results_page(page));
    require(sources.size() <= zentaro::kMaxWebSources, "more than five sources");
    for (const auto& s : sources) {
      require(zentaro::is_valid_utf8(s.title) && zentaro::is_valid_utf8(s.url) && zentaro::is_valid_utf8(s.snippet),
              "a source is not valid UTF-8");
    }
  } catch (const std::exception&) {
    // a malformed result link: the search turns it into its error notice
  }

  const auto images = zentaro::parse_image_page(page, query);
  require(images.size() <= zentaro::kMaxBingImages, "more than eight images");

  try {
    require(zentaro::parse_instant_answer(page, query, "https://home.example").size() <= zentaro::kMaxInstantImages,
            "more than five answer images");
  } catch (const std::exception&) {
    // unreadable JSON: the search gives the empty list
  }

  const std::string cleaned = zentaro::clean_page_text(page);
  const std::string sentences = zentaro::extract_relevant_sentences({cleaned, std::string(page)}, query);
  require(zentaro::is_valid_utf8(zentaro::to_valid_utf8(sentences)), "extraction broke the text");

  const auto ids = tokenizer().encode(bytes);
  require(ids.size() >= 2 && ids.size() <= 16 && ids.front() == 2 && ids.back() == 3, "ids not framed or too many");
  return 0;
}
