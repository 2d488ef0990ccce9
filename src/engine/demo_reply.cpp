#include "engine/demo_reply.hpp"

#include <chrono>
#include <random>

namespace zentaro {

const std::string_view kModelNotStartedNotice =
    "\u26A0\uFE0F **Model not started.**\n\nThe local inference server could not be reached at "
    "`http://127.0.0.1:8080`.\n\n**To fix this:**\n1. Go to the **Models** tab\n2. Download a GGUF model (e.g. "
    "ZentaroGPT)\n3. The server will start automatically when you chat\n\nOr enable **Web Search** \U0001F310 for "
    "online answers without a model.";

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<std::string_view> pace_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || is_space(text[i]) != is_space(text[start])) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  return pieces;
}

double default_random_fraction() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

asio::awaitable<void> generate_demo_reply(const std::vector<ChatMessage>&, TokenCallback on_token, CancelHandle cancel,
                                        Timer& timer, RandomFraction random) {
  for (std::string_view piece : pace_pieces(kModelNotStartedNotice)) {
    if (cancel && cancel->cancelled()) break;
    const auto pause = std::chrono::duration<double, std::milli>(1.0 + random() * 2.0);
    co_await timer.wait(std::chrono::duration_cast<Clock::duration>(pause));
    on_token(piece, false);
  }
  on_token("", true);
}

}  // namespace zentaro
