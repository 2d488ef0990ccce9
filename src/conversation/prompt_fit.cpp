/*
 * Divides a fixed context between prompt and reply from token counts alone, without touching any
 * text. The parts that must stay are checked first, and if they cannot fit, the work ends with the
 * figures for a message. Otherwise history and passages are dropped whole until the rest fits, and
 * the reply gets what is left, up to the caller's limit.
 */
#include "conversation/prompt_fit.hpp"

#include <algorithm>

namespace zentaro {

std::uint64_t reply_room(std::uint64_t context) { return context / 4; }

std::variant<PromptFit, PromptTooLong> fit_prompt(const PromptSizes& sizes, std::uint64_t max_reply_tokens) {
  const std::uint64_t room = reply_room(sizes.context);
  // Compared before subtracting, since unsigned values would wrap. A context of 4096 keeps 1024
  // for the reply and 32 as slack, so the prompt may take 3040.
  const std::uint64_t budget = sizes.context > room + kFitSlackTokens ? sizes.context - room - kFitSlackTokens : 0;
  // The system message and the question, each with its template overhead.
  const std::uint64_t fixed = sizes.system + sizes.question + 2 * kMessageOverheadTokens;
  if (fixed > budget) return PromptTooLong{fixed, budget, sizes.context, room};

  std::uint64_t used = fixed;
  for (const auto tokens : sizes.passages) used += tokens;
  for (const auto tokens : sizes.history) used += tokens + kMessageOverheadTokens;
  // The oldest history goes first, then the lowest-ranked passages.
  std::size_t first = 0;
  while (used > budget && first < sizes.history.size()) used -= sizes.history[first++] + kMessageOverheadTokens;
  std::size_t passages = sizes.passages.size();
  while (used > budget && passages > 0) used -= sizes.passages[--passages];

  PromptFit fit{.first_history = first, .passages = passages, .prompt_tokens = used};
  // With 1000 of 4096 tokens used, 3064 are left for the reply, unless max_reply_tokens is
  // smaller.
  const std::uint64_t left = sizes.context > used + kFitSlackTokens ? sizes.context - used - kFitSlackTokens : 0;
  fit.max_tokens = std::min(max_reply_tokens, std::max(left, room));
  return fit;
}

std::string too_long_text(const PromptTooLong& f) {
  return "This question is too long for the model: with its instructions it takes about " + std::to_string(f.needed) +
         " tokens, and only " + std::to_string(f.available) + " fit (the model reads " + std::to_string(f.context) +
         " tokens at a time and keeps " + std::to_string(f.reply_room) +
         " of them for its answer). Please shorten the question or split it into parts.";
}

}  // namespace zentaro
