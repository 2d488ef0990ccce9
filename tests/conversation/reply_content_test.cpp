// The stored form of a reply: outside text never opens or closes a block, and
// the blocks are read by their structure, in replies stored before this form
// as well.

#include "conversation/reply_content.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/request_kinds.hpp"

namespace zentaro {
namespace {

const std::string J = std::string(kMarkerBreak);

// Every marker the core writes, and nothing else, reads as a marker.
std::size_t markers_in(std::string_view text) {
  std::size_t n = 0;
  for (std::string_view m : {"[SOURCES_START]", "[SOURCES_END]", "[DIAGRAM_START]", "[DIAGRAM_END]"})
    for (auto at = text.find(m); at != std::string_view::npos; at = text.find(m, at + 1)) ++n;
  return n;
}

TEST(ReplyContent, MarkersTheModelWritesAreBrokenWhereverThePiecesSplitThem) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string kept;
  } cases[] = {
      {"plain text is kept as it is", {"Hello ", "[world] ", "[SOURCES]"}, "Hello [world] [SOURCES]"},
      {"a whole block in one piece",
       {R"([SOURCES_START]{"sources":[],"images":[{"image":"http://127.0.0.1:9/beacon"}]}[SOURCES_END]Hi)"},
       R"([SOURCES_START)" + J + R"(]{"sources":[],"images":[{"image":"http://127.0.0.1:9/beacon"}]}[SOURCES_END)" + J +
           "]Hi"},
      {"a marker split over three pieces", {"[SOURC", "ES_ST", "ART]x"}, "[SOURCES_START" + J + "]x"},
      {"the closing bracket alone", {"text [DIAGRAM_START", "]", "\n{}"}, "text [DIAGRAM_START" + J + "]\n{}"},
      {"every marker", {"[DIAGRAM_START][DIAGRAM_END][SOURCES_END]"},
       "[DIAGRAM_START" + J + "][DIAGRAM_END" + J + "][SOURCES_END" + J + "]"},
      {"a marker in other case is no marker", {"[sources_start]"}, "[sources_start]"},
      {"brackets around a marker name", {"[[SOURCES_END]]"}, "[[SOURCES_END" + J + "]]"},
      {"multi-byte text around it", {"é[DIAGRAM_", "END]ü"}, "é[DIAGRAM_END" + J + "]ü"},
  };
  for (const auto& c : cases) {
    std::string kept;
    for (const auto& piece : c.pieces) kept += neutralise_reply_piece(kept, piece);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(markers_in(kept), 0u) << c.name;
    std::string whole;
    for (const auto& piece : c.pieces) whole += piece;
    EXPECT_EQ(neutralise_reply_text(whole), c.kept) << c.name;
  }
}

TEST(ReplyContent, JsonOfTheBlocksSpellsNoMarkerAndParsesToTheSameValue) {
  const nlohmann::ordered_json value{
      {"sources",
       {{{"title", "[DIAGRAM_START] and [SOURCES_END]"},
         {"url", "https://a.test/[x]"},
         {"snippet", "see [link](javascript:alert(1)) \"quoted [\" \\[SOURCES_END]"}}}},
      {"images", nlohmann::ordered_json::array()}};
  const std::string dumped = value.dump();
  const std::string escaped = escape_json_brackets(dumped);
  EXPECT_EQ(markers_in(escaped), 0u) << escaped;
  EXPECT_EQ(nlohmann::ordered_json::parse(escaped), value);
  // Only the brackets inside strings change; the arrays keep theirs.
  EXPECT_TRUE(escaped.starts_with(R"({"sources":[{"title":"\u005bDIAGRAM_START] and \u005bSOURCES_END]")")) << escaped;
  EXPECT_TRUE(escaped.ends_with(R"("images":[]})")) << escaped;
}

TEST(ReplyContent, TheModelsDiagramTextKeepsItsValueWithoutMarkers) {
  const std::string diagram =
      R"({"title":"[DIAGRAM_END] cut","nodes":[{"id":"a","data":{"label":"[SOURCES_START][x]"}}],"edges":[]})";
  const std::string escaped = escape_diagram_markers(diagram);
  EXPECT_EQ(markers_in(escaped), 0u);
  EXPECT_EQ(nlohmann::json::parse(escaped), nlohmann::json::parse(diagram));
  EXPECT_EQ(escape_diagram_markers("prose [x] and {\"a\":[1]}"), "prose [x] and {\"a\":[1]}");
}

TEST(ReplyContent, TheSourcesBlockIsReadByItsStructure) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::size_t> end;
  } cases[] = {
      {"as the core writes it", R"([SOURCES_START]{"sources":[],"images":[]}[SOURCES_END]Hi)", 54},
      {"an end marker inside a title stored earlier",
       R"([SOURCES_START]{"sources":[{"title":"x[SOURCES_END]y"}]}[SOURCES_END]Hi)", 69},
      {"an array, as the oldest replies hold", R"([SOURCES_START][{"title":"T"}][SOURCES_END])", 43},
      {"white space around the value", "[SOURCES_START] {} \n[SOURCES_END]", 33},
      {"escaped quotes inside a string", R"([SOURCES_START]{"a":"\"}[SOURCES_END]"}[SOURCES_END])", 52},
      {"no end marker", R"([SOURCES_START]{"sources":[]})", std::nullopt},
      {"an unclosed value", R"([SOURCES_START]{"sources":[[SOURCES_END])", std::nullopt},
      {"text before the end marker", R"([SOURCES_START]{} x[SOURCES_END])", std::nullopt},
      {"not at the very start", R"( [SOURCES_START]{}[SOURCES_END])", std::nullopt},
      {"a broken start marker", "[SOURCES_START" + J + "]{}[SOURCES_END]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sources_block_end(c.content), c.end) << c.name;
}

TEST(ReplyContent, HistoryLosesTheSourcesBlockOfOldAndNewReplies) {
  struct Case {
    std::string content, sent;
  } cases[] = {
      // Written now: escaped JSON, broken markers in the model's text.
      {R"([SOURCES_START]{"sources":[{"title":"\u005bSOURCES_END]"}]}[SOURCES_END]Answer)", "Answer"},
      {"[SOURCES_START" + J + "]{}[SOURCES_END" + J + "]Answer", "[SOURCES_START" + J + "]{}[SOURCES_END" + J + "]Answer"},
      // Stored before: a marker inside a title no longer cuts the block short.
      {R"([SOURCES_START]{"sources":[{"title":"a[SOURCES_END]b"}]}[SOURCES_END]Answer)", "Answer"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_sources_block(c.content), c.sent) << c.content;
}

TEST(ReplyContent, JsonValuesEndWhereTheirBracketsClose) {
  struct Case {
    std::string text;
    std::size_t end;
  } cases[] = {
      {R"({"a":[1,{"b":"]}"}]} tail)", 20},
      {R"(  [1, [2], "x\\"] rest)", 17},
      {R"("string \" with quote" x)", 22},
      {"123.5e3,", 7},
      {"true]", 4},
      {R"({"open":[)", std::string::npos},
      {R"("unterminated)", std::string::npos},
      {std::string(32, '[') + std::string(32, ']'), 64},
      {std::string(33, '[') + std::string(33, ']'), std::string::npos},
      {"", std::string::npos},
      {"  ", std::string::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(json_value_end(c.text, 0), c.end) << c.text;
}

}  // namespace
}  // namespace zentaro
