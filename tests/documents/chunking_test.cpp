#include "documents/chunking.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "base/text.hpp"

namespace zentaro {
namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// `length` ASCII letters with no white space or full stops, varied enough
// that any misplaced cut or overlap shows in the contents.
std::string letters(std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return out;
}

// Letters with each piece written over them at its position.
std::string letters_with(std::size_t length, std::vector<std::pair<std::size_t, std::string>> puts) {
  std::string out = letters(length);
  for (const auto& [at, put] : puts) out.replace(at, put.size(), put);
  return out;
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Chunking, NormalisesText) {
  const std::pair<std::string, std::string> cases[] = {
      {"one\r\ntwo\r\n", "one\ntwo"},
      {"a\n\n\n\n\nb", "a\n\nb"},              // four blank lines become one
      {"a\r\n\r\n\r\n\r\nb", "a\n\nb"},        // CRLFs count as line feeds first
      {"a\n\nb\nc", "a\n\nb\nc"},
      {"a     b  c d", "a b c d"},
      {"abcdefg  hijklmnop  qrstuvw\t\t xyz", "abcdefg hijklmnop qrstuvw\t\t xyz"},  // across 8-byte blocks
      {"0123456 89abcdef 01234567\n\n\n\n  x", "0123456 89abcdef 01234567\n\n x"},
      {"a\t\tb \t c", "a\t\tb \t c"},          // tabs stay
      {"a  \n\n\n  b", "a \n\n b"},
      {"a\r\r\nb", "a\r\nb"},                   // one pass: the first CR stays
      {"  \t\n lead and trail \r\n\n ", "lead and trail"},
      {"\xC2\xA0\xEF\xBB\xBF" "text\xE3\x80\x80\xE2\x80\xA8", "text"},  // U+00A0, U+FEFF, U+3000, U+2028
      {"\xE2\x80\x8B" "zw\xC2\x85", "\xE2\x80\x8B" "zw\xC2\x85"},       // U+200B, U+0085 are not trimmed
      {"caf\xC3\xA9 " + kEmoji, "caf\xC3\xA9 " + kEmoji},
      {"bad\xFF" "byte\xC3", "bad\xEF\xBF\xBD" "byte\xEF\xBF\xBD"},
      {" \n\r\n\t ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_text(in), out) << in;
}

TEST(Chunking, ShortTextsGiveNoChunk) {
  // The caller falls back to the whole text when no chunk is long enough.
  for (std::size_t length : {0, 10, 30, 50}) {
    EXPECT_EQ(split_into_chunks(letters(length)), std::vector<std::string>{}) << length;
  }
  // 25 emoji are 50 UTF-16 units though 100 bytes.
  EXPECT_EQ(split_into_chunks(repeat(kEmoji, 25)), std::vector<std::string>{});
  const std::string longer = letters(51);
  EXPECT_EQ(split_into_chunks(longer), std::vector<std::string>{longer});
}

TEST(Chunking, CutsAtLineFeedsFullStopsOrLength) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end) of each chunk
  };
  const Case cases[] = {
      {"exactly 1200", letters(1200), {{0, 1200}}},
      {"1201", letters(1201), {{0, 1200}, {1000, 1201}}},
      {"line feed at 1000", letters_with(1500, {{1000, "\n"}}), {{0, 1000}, {800, 1500}}},
      {"full stop at 900", letters_with(1500, {{900, ". "}}), {{0, 901}, {701, 1500}}},
      {"full stop at the cut", letters_with(1500, {{1200, ". "}}), {{0, 1201}, {1001, 1500}}},
      {"line feed at 600 is too early", letters_with(1500, {{600, "\n"}}), {{0, 1200}, {1000, 1500}}},
      {"line feed at 601", letters_with(1500, {{601, "\n"}}), {{0, 601}, {401, 1500}}},
      {"full stop at 600 is too early", letters_with(1500, {{600, ". "}}), {{0, 1200}, {1000, 1500}}},
      {"line feed past the cut", letters_with(1500, {{1201, "\n"}}), {{0, 1200}, {1000, 1500}}},
      {"line feed before a later full stop", letters_with(1500, {{700, "\n"}, {1100, ". "}}),
       {{0, 700}, {500, 1500}}},
      {"full stop after an early line feed", letters_with(1500, {{500, "\n"}, {1000, ". "}}),
       {{0, 1001}, {801, 1500}}},
      {"last of two line feeds", letters_with(1500, {{700, "\n"}, {1100, "\n"}}), {{0, 1100}, {900, 1500}}},
      {"trimmed before the line feed", letters_with(1500, {{998, " \t\n"}}), {{0, 998}, {800, 1500}}},
      {"inner chunk trimmed", letters_with(2500, {{1000, " "}}), {{0, 1200}, {1001, 2200}, {2000, 2500}}},
      {"tail kept untrimmed", letters_with(1300, {{1000, " "}}), {{0, 1200}, {1000, 1300}}},
      {"blank chunk dropped", letters_with(3300, {{1000, std::string(2000, ' ')}}),
       {{0, 1000}, {3000, 3200}, {3000, 3300}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (const auto& [begin, end] : c.spans) expected.push_back(c.text.substr(begin, end - begin));
    EXPECT_EQ(split_into_chunks(c.text), expected) << c.name;
  }
}

TEST(Chunking, PlainCutsOverlapBy200) {
  const std::string text = letters(5000);
  const auto chunks = split_into_chunks(text);
  ASSERT_FALSE(chunks.empty());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i], text.substr(i * 1000, 1200)) << i;
    if (i + 1 < chunks.size()) {
      EXPECT_EQ(chunks[i].substr(1000), chunks[i + 1].substr(0, 200)) << i;
    }
  }
  EXPECT_EQ(chunks.back(), text.substr(4000));
}

TEST(Chunking, NeverSplitsSurrogatePairs) {
  // An emoji across the cut at 1200 moves it to 1199; the next start (999)
  // then falls inside the emoji at 998..999 and moves to 998.
  const std::string x = "x";
  const std::string text = repeat(x, 998) + kEmoji + repeat(x, 199) + kEmoji + letters(500);
  EXPECT_EQ(split_into_chunks(text), (std::vector<std::string>{repeat(x, 998) + kEmoji + repeat(x, 199),
                                                             kEmoji + repeat(x, 199) + kEmoji + letters(500)}));

  // Emoji throughout, against every parity of the cuts.
  for (const std::string prefix : {"", "a", "ab", "abc"}) {
    const std::string emoji_text = prefix + repeat(kEmoji, 3000);
    const auto chunks = split_into_chunks(emoji_text);
    ASSERT_GE(chunks.size(), 2u) << prefix;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_TRUE(is_valid_utf8(chunks[i])) << prefix << " " << i;
      EXPECT_NE(emoji_text.find(chunks[i]), std::string::npos) << prefix << " " << i;
      const auto units = utf16_length(chunks[i]);
      if (i + 1 < chunks.size()) {
        EXPECT_TRUE(units == 1200 || units == 1199) << prefix << " " << i << ": " << units;
      }
    }
  }
}

TEST(Chunking, InvalidBytesBecomeReplacementCharacters) {
  // Each byte of a bad sequence becomes one U+FFFD, as to_valid_utf8 makes
  // it, wherever the sequence sits in a longer text.
  const std::string bad[] = {
      "\xFF",             "\x80",              "\xC0\xAF",          "\xC1\xBF",
      "\xE0\x80\xAF",      "\xED\xA0\x80",       "\xED\xBF\xBF",       "\xF0\x80\x80\xAF",
      "\xF4\x90\x80\x80",  "\xF5\x80\x80\x80",   "\xC3",               "\xE6\x97",
      "\xF0\x9F\x98",      "\xC3\xC3\xA9",       "\xE6\x97\xA5\x97",   "\xF8\x88\x80\x80\x80",
  };
  const std::string before = "caf\xC3\xA9 " + kEmoji + " na\xC3\xAFve text that runs on long enough to make a chunk";
  for (const auto& b : bad) {
    for (const std::string& after : {std::string(), std::string(" and on ") + kEmoji + " to the end"}) {
      const std::string text = before + b + after;
      const std::string expected = before + to_valid_utf8(b) + after;
      EXPECT_EQ(normalise_text(text), expected) << b;
      EXPECT_EQ(split_into_chunks(text), std::vector<std::string>{expected}) << b;
    }
  }
}

}  // namespace
}  // namespace zentaro
