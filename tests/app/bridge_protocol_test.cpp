/*
 * Checks how the text of a bridge call becomes a command or a precise error, and how replies are
 * written back as JSON. The nesting limit is tried from both sides, through json_nests_deeper_than
 * directly and through parse_bridge_call.
 */
#include "app/bridge_protocol.hpp"

#include <gtest/gtest.h>

namespace zentaro {
namespace {

// Each body breaks one rule and must give that rule's text. The ten million open brackets are not
// valid JSON either, yet the nesting error is expected, so depth has to be judged before a full
// parse.
TEST(BridgeProtocol, MalformedCallsGetClearTexts) {
  struct Case {
    std::string body;
    // True for calls that must carry an id; a missing and a negative one give the same text.
    bool with_id;
    std::string text;
  } cases[] = {
      {"not json", false, "Malformed bridge call: the body is not JSON"},
      {"", false, "Malformed bridge call: the body is not JSON"},
      {"[1]", false, "Malformed bridge call: expected a JSON object"},
      {R"({"args":{}})", false, "Malformed bridge call: \"cmd\" must be the command name as text"},
      {R"({"cmd":7})", false, "Malformed bridge call: \"cmd\" must be the command name as text"},
      {R"({"cmd":"x"})", true, "Malformed bridge call: \"id\" must be a non-negative integer"},
      {R"({"id":-3,"cmd":"x"})", true, "Malformed bridge call: \"id\" must be a non-negative integer"},
      {R"({"cmd":"x","args":)" + std::string(256, '[') + std::string(256, ']') + "}", false,
       "Malformed bridge call: nested deeper than 256 levels"},
      {std::string(10'000'000, '['), false, "Malformed bridge call: nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    auto r = parse_bridge_call(c.body, c.with_id);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error(), c.text) << c.body;
  }
}

TEST(BridgeProtocol, NestingIsCountedOutsideStringsOnly) {
  const struct {
    std::string text;
    bool deeper;
  } cases[] = {
      {std::string(255, '[') + std::string(255, ']'), false},
      {std::string(256, '[') + std::string(256, ']'), true},
      {"[\"" + std::string(1000, '[') + "\"]", false},
      {"[\"\\\"" + std::string(1000, '{') + "\"]", false},  // an escaped quote does not end the string
      {std::string(300, '{'), true},
      {"]]]]" + std::string(255, '['), false},  // stray closers never go below zero
  };
  // The limit itself is allowed: 255 levels are not deeper than 255, 256 are. The message shows 40
  // characters because some texts are very long.
  for (const auto& c : cases) EXPECT_EQ(json_nests_deeper_than(c.text, 255), c.deeper) << c.text.substr(0, 40);
  // A call at the limit is read as usual.
  auto r = parse_bridge_call(R"({"cmd":"x","args":)" + std::string(255, '[') + std::string(255, ']') + "}", false);
  // The object adds one level to the 255 arrays, which makes exactly the 256 that a call may have.
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST(BridgeProtocol, WellFormedCall) {
  auto r = parse_bridge_call(R"({"id":12,"cmd":"open_url","args":{"url":"https://a.b/?q=1&r=2"}})", true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->id, 12u);
  EXPECT_EQ(r->cmd, "open_url");
  EXPECT_EQ(r->args, (nlohmann::json{{"url", "https://a.b/?q=1&r=2"}}));
}

TEST(BridgeProtocol, RepliesAndInvalidUtf8) {
  EXPECT_EQ(reply_json(Result<nlohmann::json>(nlohmann::json(8080))), (nlohmann::json{{"ok", 8080}}));
  EXPECT_EQ(reply_json(Result<nlohmann::json>(make_error("bad"))), (nlohmann::json{{"error", "bad"}}));
  // The byte ff is not valid UTF-8 and becomes U+FFFD, written ef bf bd. The literals are split
  // because "b" would otherwise be read as another digit of the hex escape.
  EXPECT_EQ(dump_json(nlohmann::json(std::string("a\xff" "b"))), "\"a\xef\xbf\xbd" "b\"");
}

}  // namespace
}  // namespace zentaro
