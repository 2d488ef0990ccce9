// Fitting a prompt into the server's context, as a table of token counts.

#include "conversation/prompt_fit.hpp"

#include <gtest/gtest.h>

namespace zentaro {
namespace {

// In a context of 1000 tokens the reply keeps 250 and 32 are slack: a prompt
// may take 718, of which the system text and the question take 16 more for
// their template.
constexpr std::uint64_t kContext = 1000;

TEST(PromptFit, LeavesOutTheOldestHistoryFirstThenTheLowestRankedPassages) {
  const struct {
    const char* name;
    PromptSizes sizes;
    std::size_t first_history;
    std::size_t passages;
  } cases[] = {
      {"everything fits", {kContext, 100, {50, 40}, {30, 30}, 100}, 0, 2},
      // 100 + 100 + 16 + 90 + 3 * (100 + 8) = 630: fits.
      {"three messages fit", {kContext, 100, {50, 40}, {100, 100, 100}, 100}, 0, 2},
      // One 600-token reply among the history: it and everything older go.
      {"a long reply and what came before it go", {kContext, 100, {50, 40}, {20, 600, 20, 20}, 100}, 2, 2},
      // History alone cannot make room: all of it goes, then the lowest passage.
      {"history goes before any passage", {kContext, 100, {200, 150, 100, 100}, {50, 50}, 100}, 2, 3},
      {"then passages from the lowest rank", {kContext, 100, {200, 150, 100, 100}, {50}, 200}, 1, 2},
      {"no passage fits", {kContext, 300, {300, 300}, {}, 390}, 0, 0},
      {"the system text and the question just fit", {kContext, 351, {1}, {1}, 351}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fitted = fit_prompt(c.sizes, 8192);
    ASSERT_TRUE(std::holds_alternative<PromptFit>(fitted));
    const auto& fit = std::get<PromptFit>(fitted);
    EXPECT_EQ(fit.first_history, c.first_history);
    EXPECT_EQ(fit.passages, c.passages);
    EXPECT_LE(fit.prompt_tokens, kContext - reply_room(kContext) - kFitSlackTokens);
    // The reply gets what the prompt leaves, never less than its room.
    EXPECT_EQ(fit.max_tokens, kContext - fit.prompt_tokens - kFitSlackTokens);
    EXPECT_GE(fit.max_tokens, reply_room(kContext));
  }
}

TEST(PromptFit, TheReplyLimitNeverExceedsTheAskedOne) {
  const auto fitted = fit_prompt({8192, 40, {}, {}, 10}, 8192);
  ASSERT_TRUE(std::holds_alternative<PromptFit>(fitted));
  EXPECT_EQ(std::get<PromptFit>(fitted).max_tokens, 8192u - 40 - 10 - 16 - kFitSlackTokens);
  const auto capped = fit_prompt({32768, 40, {}, {}, 10}, 8192);
  EXPECT_EQ(std::get<PromptFit>(capped).max_tokens, 8192u);
}

TEST(PromptFit, AQuestionThatCannotFitAloneGivesTheFigures) {
  const auto fitted = fit_prompt({8192, 60, {500}, {100}, 6200}, 8192);
  ASSERT_TRUE(std::holds_alternative<PromptTooLong>(fitted));
  const auto& f = std::get<PromptTooLong>(fitted);
  EXPECT_EQ(f.needed, 60u + 6200 + 16);
  EXPECT_EQ(f.available, 8192u - 2048 - kFitSlackTokens);
  EXPECT_EQ(f.context, 8192u);
  EXPECT_EQ(f.reply_room, 2048u);
  const std::string text = too_long_text(f);
  for (const char* figure : {"6276", "6112", "8192", "2048"})
    EXPECT_NE(text.find(figure), std::string::npos) << figure << " in " << text;
}

}  // namespace
}  // namespace zentaro
