/*
 * Checks the plain text functions that work around a question: which wordings ask for a diagram or
 * for images, what an image search looks for, what is sent of a stored answer, how dates, titles
 * and prompts read, and which uploads are turned away. The table tests walk their rows in one loop
 * and stream the row's input or name into the expectation, so a failing row names itself. No state
 * passes from one test to another. Only the prompt test depends on its own order, because it
 * changes one facts object step by step.
 */
#include "conversation/request_kinds.hpp"

#include <gtest/gtest.h>

#include "conversation/flows.hpp"
#include "conversation/prompt.hpp"
#include "conversation/reply_run.hpp"

namespace zentaro {
namespace {

// The wording decides, not the noun alone: "draw a diagram" asks for a diagram, while "Show me a
// diagram" counts as an image request. No row expects both answers to be true.
TEST(RequestTests, DiagramAndImageRequests) {
  struct Case {
    std::string text;
    bool diagram, image;
  } cases[] = {
      {"draw a diagram of the login flow", true, false},
      {"Show me a diagram of the login flow", false, true},
      {"Explain the ARCHITECTURE of Kafka", true, false},
      {"flow\u00a0diagram please", true, false},     // no-break space is white space
      {"flowdiagram of checkout", true, false},       // \s* allows none
      {"a data-pipeline", true, false},               // "-" is a word boundary
      {"pipelines everywhere", false, false},         // no boundary after "pipeline"
      {"visualize the flow", true, false},
      {"show the   architecture", true, false},
      {"workflowy notes", false, false},
      {"caf\u00e9pipeline", true, false},             // é is no word character: a boundary before "p"
      {"pictures of red pandas please", false, true},
      {"any photos?", false, true},
      {"Image search: tigers", false, true},
      {"fetch an image of a cat", false, true},
      {"give me some visuals", false, true},
      {"imagery of the sea", false, false},
      {"pictureS ABOUT Rome", false, true},
      {"show\u2028me pictures", false, true},         // a line separator is white space too
      {"show\u200bme pictures", false, false},        // a zero-width space is not
      {std::string("show me pictures\xff"), false, true},
  };
  // The last row ends in the byte 0xFF, which cannot occur in UTF-8. Broken text must still be
  // classified by its readable part.
  for (const auto& c : cases) {
    EXPECT_EQ(is_diagram_request(c.text), c.diagram) << c.text;
    EXPECT_EQ(is_image_request(c.text), c.image) << c.text;
  }
}

// The question itself is tried first, then the earlier messages, and if neither gives a subject
// the question is used unchanged.
TEST(RequestTests, ImageSubjects) {
  auto msg = [](std::string role, std::string content) {
    return Message{.id = "x", .conversation_id = "c", .role = std::move(role), .content = std::move(content)};
  };
  struct Case {
    std::string name, question;
    // Oldest first, so the search for a subject runs from the back. In the lynx case "ok" is too
    // short and "show me images" is itself an image request, which leaves the first message.
    std::vector<Message> earlier;
    std::string subject;
  } cases[] = {
      {"polite ending", "pictures of red pandas please", {}, "red pandas"},
      {"ending in any case", "Show me images of the Alps NOW", {}, "the Alps"},
      {"only a trailing word", "photos of nowhere", {}, "nowhere"},
      {"the capture runs to the line end", "images of cats\nand dogs", {}, "cats"},
      {"third pattern", "find pictures tigers in snow", {}, "tigers in snow"},
      {"too short for the patterns", "any pictures?", {msg("user", "Tell me about koalas")}, "Tell me about koalas"},
      {"assistant heading", "any pictures?", {msg("assistant", "Intro\n## Giant **Pandas**\ntext")}, "Giant Pandas"},
      {"assistant first sentence",
       "any pictures?",
       {msg("assistant", "[SOURCES_START]{}[SOURCES_END]Snow leopards live high up. More.")},
       "Snow leopards live high up"},
      {"newest first, skipping image requests and short texts",
       "any pictures?",
       {msg("user", "Tell me about lynx"), msg("user", "show me images"), msg("user", "ok")},
       "Tell me about lynx"},
      {"nothing: the question itself", "any pictures?", {msg("assistant", "Hi!")}, "any pictures?"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_image_query(c.question, c.earlier), c.subject) << c.name;
}

// The block must open the text and have an end marker. Removal crosses line breaks and stops at
// the first end marker, so a second marker stays in the answer.
TEST(RequestTests, SourcesBlocksAreRemovedOnlyAtTheStart) {
  struct Case {
    std::string content, sent;
  } cases[] = {
      {"[SOURCES_START]{\"sources\":[]}[SOURCES_END]Answer", "Answer"},
      {"[SOURCES_START]a\nb[SOURCES_END]x[SOURCES_END]y", "x[SOURCES_END]y"},
      {"[SOURCES_START] no end", "[SOURCES_START] no end"},
      {"Answer [SOURCES_START]x[SOURCES_END]", "Answer [SOURCES_START]x[SOURCES_END]"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_sources_block(c.content), c.sent) << c.content;
}

TEST(Prompt, ShortDatesInTheUsersLocale) {
  // Noon falls on the same calendar day from UTC-12 to just below UTC+12, so a conversion to local
  // time in those zones gives the same expected dates.
  const std::int64_t march_7 = 1772884800000;  // noon UTC
  // Encoding and modifier suffixes such as ".UTF-8" and "@euro" do not disturb the choice of
  // format. "C", "POSIX" and an empty locale get the American form.
  struct Case {
    std::string locale, date;
  } cases[] = {
      {"en_US.UTF-8", "3/7/2026"}, {"de_DE.UTF-8", "7.3.2026"}, {"C", "3/7/2026"},
      {"POSIX", "3/7/2026"},       {"", "3/7/2026"},             {"en_GB", "07/03/2026"},
      {"fr_FR@euro", "07/03/2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_date(march_7, c.locale), c.date) << c.locale;
}

TEST(Prompt, TitlesAndMessages) {
  EXPECT_EQ(first_question_title(std::string(50, 'a')), std::string(50, 'a'));
  // The dots come on top of the limit: 51 letters become 50 letters and "...", 53 characters in
  // all. Text of exactly 50 is left alone.
  EXPECT_EQ(first_question_title(std::string(51, 'a')), std::string(50, 'a') + "...");
  // An emoji is two units: the 50th unit splits it.
  EXPECT_EQ(first_question_title(std::string(49, 'a') + "\U0001F600b"), std::string(49, 'a') + "\xEF\xBF\xBD...");

  // The image count is not set yet, so this is a search that found no pictures. The question then
  // comes first and the note follows it.
  PromptFacts facts{.date = "3/7/2026", .search = true, .image_request = true};
  EXPECT_TRUE(final_user_message(facts, "cats?").starts_with("cats?\n\n[SYSTEM: Image search ran but returned no"));
  // With web context the order turns round: context, instructions, the note with the image count,
  // and the question at the very end.
  facts.image_count = 3;
  facts.web_context = "Context.";
  EXPECT_TRUE(final_user_message(facts, "cats?").starts_with("Context.\n\nAct as a highly intelligent"));
  EXPECT_NE(final_user_message(facts, "cats?").find("\n\n[SYSTEM: 3 real image(s) from the web"), std::string::npos);
  EXPECT_TRUE(final_user_message(facts, "cats?").ends_with("you haven't seen.]\n\nQuestion: cats?"));
  // The web context and the image request are still set here, yet neither shows in the system
  // message.
  facts.search = false;
  facts.image_count = 0;
  EXPECT_EQ(system_message(facts), "You are ZentaroGPT, a helpful AI assistant. Be concise and friendly. Today: 3/7/2026.");
}

TEST(Prompt, SourcesBlockIsCompactOrderedJson) {
  const std::vector<WebSource> sources{{"T\u00e9", "https://a", "snip \"q\"", "duckduckgo"}};
  // The missing number leaves no key in the JSON, rather than a null. Both arrays are written even
  // when one is empty.
  const std::vector<WebImage> images{{"img", "https://p", "https://i", "https://t", 640, std::nullopt, "bing"}};
  EXPECT_EQ(sources_block(sources, {}),
            R"([SOURCES_START]{"sources":[{"title":"Té","url":"https://a","snippet":"snip \"q\"","source":"duckduckgo"}],"images":[]}[SOURCES_END])");
  EXPECT_EQ(sources_block({}, images),
            R"([SOURCES_START]{"sources":[],"images":[{"title":"img","url":"https://p","image":"https://i","thumbnail":"https://t","width":640,"source":"bing"}]}[SOURCES_END])");
}

// The type is what follows the dot, in any case of letters. A name without a dot is taken whole,
// so "notes" is reported as ".notes".
TEST(Uploads, FilesRefusedByTypeOrSize) {
  const std::string supported = "\nSupported: PDF, DOCX, TXT, PNG, JPG, JPEG, WEBP";
  struct Case {
    std::string name;
    std::uint64_t size;
    std::optional<std::string> refusal;
  } cases[] = {
      {"Report.PDF", 1000, std::nullopt},
      {"scan.jpeg", 0, std::nullopt},
      {"notes", 10, "Unsupported file type: .notes" + supported},
      {"archive.", 10, "Unsupported file type: ." + supported},
      {"movie.mp4", 10, "Unsupported file type: .mp4" + supported},
      {"big.txt", 52'428'800, std::nullopt},
      {"big.txt", 52'428'801, "File too large: big.txt (50.0 MB)\nMaximum allowed: 50 MB"},
      {"huge.pdf", 120'000'000, "File too large: huge.pdf (114.4 MB)\nMaximum allowed: 50 MB"},
  };
  // The limit is inclusive: 50 * 1024 * 1024 = 52,428,800 bytes pass and one more is refused,
  // although it still rounds to "50.0 MB". 120,000,000 / 1,048,576 gives the 114.4.
  for (const auto& c : cases) EXPECT_EQ(upload_refusal(c.name, c.size), c.refusal) << c.name << " " << c.size;
}

}  // namespace
}  // namespace zentaro
