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

TEST(Text, Utf16Length) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("é"), 1u);
  EXPECT_EQ(utf16_length("😀a"), 3u);
}

}  // namespace
}  // namespace zentaro
