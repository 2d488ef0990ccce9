#include "base/text.hpp"

#include <gtest/gtest.h>

namespace zentaro {
namespace {

TEST(Text, UnicodeLowerCasing) {
  const std::pair<std::string, std::string> cases[] = {
      {"/Models/QWEN2.5.gguf", "/models/qwen2.5.gguf"},
      {"ÄÖÜ ÉÈ", "äöü éè"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"ＧＥＭＭＡ", "ｇｅｍｍａ"},
      {std::string("a\xff") + "B", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lower(in), out) << in;
}

TEST(Text, TrimAndValidity) {
  EXPECT_EQ(trim(" \t\r\n x y \r\n"), "x y");
  EXPECT_EQ(trim("\xc2\xa0" "nbsp\xe3\x80\x80"), "nbsp");  // U+00A0, U+3000
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(is_valid_utf8("héllo 😀"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a lone surrogate
  EXPECT_EQ(to_valid_utf8("ok\xc3"), "ok\xef\xbf\xbd");
}

TEST(Text, Utf16BytesToUtf8) {
  using namespace std::string_literals;
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    bool big_endian;
    std::string text;
  } cases[] = {
      {"H\0i\0"s, false, "Hi"},
      {"\0H\0i"s, true, "Hi"},
      {"\xe9\0\xac\x20"s, false, "\xC3\xA9\xE2\x82\xAC"},                 // é €
      {"\x3d\xd8\x00\xde"s, false, "\xF0\x9F\x98\x80"},                 // a surrogate pair: U+1F600
      {"\xd8\x3d\xde\x00"s, true, "\xF0\x9F\x98\x80"},
      {"\x3d\xd8!\0"s, false, replacement + "!"},                         // a high surrogate alone
      {"\x00\xde" "A\0"s, false, replacement + "A"},                         // a low surrogate alone
      {"A\0\x3d\xd8"s, false, "A" + replacement},                         // a high surrogate at the end
      {"A\0B"s, false, "A" + replacement},                                  // an odd last byte
      {"\0\0"s, false, "\0"s},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.bytes, c.big_endian), c.text) << c.text;
}

TEST(Text, Utf16Length) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("é"), 1u);
  EXPECT_EQ(utf16_length("😀a"), 3u);
}

}  // namespace
}  // namespace zentaro
