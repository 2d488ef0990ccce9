#pragma once
// Fitting a question's prompt into the context the server runs with, from
// the token counts of its parts: the reply keeps a quarter of the context,
// the oldest history goes first, then the lowest-ranked document passages;
// the system text and the question are never cut.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zentaro {

// Tokens a chat template adds around each message, counted generously.
inline constexpr std::uint64_t kMessageOverheadTokens = 8;
// Slack for the few tokens by which counting parts apart differs from
// counting them joined.
inline constexpr std::uint64_t kFitSlackTokens = 32;

struct PromptSizes {
  std::uint64_t context = 0;         // tokens the server gives one request
  std::uint64_t system = 0;          // the system text without document passages
  std::vector<std::uint64_t> passages;  // each document passage with its heading, best-ranked first
  std::vector<std::uint64_t> history;   // earlier messages, oldest first
  std::uint64_t question = 0;        // the final user message
};

struct PromptFit {
  std::size_t first_history = 0;  // history messages before this one are left out
  std::size_t passages = 0;       // how many of the best-ranked passages stay
  std::uint64_t prompt_tokens = 0;
  std::uint64_t max_tokens = 0;   // the reply's limit: what the context leaves
};

// The question alone (with the system text) does not fit.
struct PromptTooLong {
  std::uint64_t needed = 0;     // tokens of the system text and the question
  std::uint64_t available = 0;  // tokens a prompt may take
  std::uint64_t context = 0;
  std::uint64_t reply_room = 0;
};

// The room kept for the reply in a context of this size.
std::uint64_t reply_room(std::uint64_t context);

std::variant<PromptFit, PromptTooLong> fit_prompt(const PromptSizes& sizes, std::uint64_t max_reply_tokens);

// The reply given for a question that cannot fit, with its figures.
std::string too_long_text(const PromptTooLong& figures);

}  // namespace zentaro
