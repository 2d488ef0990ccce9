// Arbitrary bytes through normalise_text and split_into_chunks. Checks what
// must hold for any input, and compares both against plain versions of the
// same rules written on UTF-16 strings, with unbounded searches.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

#include "base/text.hpp"
#include "documents/chunking.hpp"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "chunking_fuzz: %s\n", what);
    std::abort();
  }
}

// Valid UTF-8 to UTF-16 and back.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    require(n > 0, "text not valid UTF-8");
    if (cp > 0xFFFF) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string to_utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    utf8proc_int32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      require(i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF, "unpaired surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    require(cp < 0xDC00 || cp > 0xDFFF, "unpaired surrogate");
    utf8proc_uint8_t buf[4];
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(utf8proc_encode_char(cp, buf)));
  }
  return out;
}

bool is_js_space(char16_t c) {
  static const std::u16string_view kSpaces =
      u"\t\n\v\f\r \u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
      u"\u2028\u2029\u202F\u205F\u3000\uFEFF";
  return kSpaces.find(c) != std::u16string_view::npos;
}

std::u16string js_trim(std::u16string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && is_js_space(s[begin])) ++begin;
  while (end > begin && is_js_space(s[end - 1])) --end;
  return std::u16string(s.substr(begin, end - begin));
}

// Runs of at least `least` copies of c become `keep` copies.
std::u16string collapse(const std::u16string& s, char16_t c, std::size_t least, std::size_t keep) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = 0;
    while (i + run < s.size() && s[i + run] == c) ++run;
    if (run == 0) {
      out.push_back(s[i++]);
      continue;
    }
    out.append(run >= least ? keep : run, c);
    i += run;
  }
  return out;
}

std::u16string reference_normalise(const std::u16string& text) {
  std::u16string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
      s.push_back(u'\n');
      ++i;
    } else {
      s.push_back(text[i]);
    }
  }
  s = collapse(s, u'\n', 3, 2);
  s = collapse(s, u' ', 2, 1);
  return js_trim(s);
}

bool halves_pair(const std::u16string& s, std::size_t at) {
  return at > 0 && at < s.size() && s[at - 1] >= 0xD800 && s[at - 1] <= 0xDBFF && s[at] >= 0xDC00 && s[at] <= 0xDFFF;
}

std::vector<std::string> reference_split(const std::u16string& text) {
  std::vector<std::u16string> chunks;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start + 1200;
    if (end >= text.size()) {
      chunks.push_back(text.substr(start));
      break;
    }
    const std::size_t line_feed = text.rfind(u'\n', end);
    const std::size_t full_stop = text.rfind(u". ", end);
    if (line_feed != std::u16string::npos && line_feed > start + 600) {
      end = line_feed;
    } else if (full_stop != std::u16string::npos && full_stop > start + 600) {
      end = full_stop + 1;
    } else if (halves_pair(text, end)) {
      --end;
    }
    chunks.push_back(js_trim(std::u16string_view(text).substr(start, end - start)));
    start = end - 200;
    if (halves_pair(text, start)) --start;
  }
  std::vector<std::string> kept;
  for (const auto& chunk : chunks) {
    if (chunk.size() > 50) kept.push_back(to_utf8(chunk));
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string text = zentaro::normalise_text(input);
  require(zentaro::is_valid_utf8(text), "normalised text not valid UTF-8");
  require(text.find("\n\n\n") == std::string::npos, "three line feeds left");
  require(text.find("  ") == std::string::npos, "two spaces left");
  const std::u16string units = to_utf16(text);
  require(units.empty() || (!is_js_space(units.front()) && !is_js_space(units.back())), "normalised text not trimmed");
  require(units == reference_normalise(to_utf16(zentaro::to_valid_utf8(input))), "normalised text differs");

  const auto chunks = zentaro::split_into_chunks(text);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string& chunk = chunks[i];
    require(!chunk.empty(), "empty chunk");
    require(zentaro::is_valid_utf8(chunk), "chunk not valid UTF-8");
    require(zentaro::utf16_length(chunk) > 50, "chunk of 50 units or fewer");
    require(text.find(chunk) != std::string::npos, "chunk not in the text");
    // Only the tail is kept untrimmed.
    const std::u16string chunk_units = to_utf16(chunk);
    require(i + 1 == chunks.size() || js_trim(chunk_units) == chunk_units, "chunk not trimmed");
  }
  require(chunks == reference_split(units), "chunks differ");
  // Unnormalised and invalid input too: stray halves of pairs, CRs and
  // white space runs at the cuts.
  require(zentaro::split_into_chunks(input) == reference_split(to_utf16(zentaro::to_valid_utf8(input))),
          "chunks of the raw input differ");
  return 0;
}
