#include "base/text.hpp"

#include <nlohmann/json.hpp>

#include <utf8proc.h>

namespace zentaro {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Calls fn(code point) for each character; invalid bytes give U+FFFD.
template <class F>
void each_code_point(std::string_view text, F fn) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n < 0) {
      fn(-1);
      n = 1;
    } else {
      fn(cp);
    }
    p += n;
    left -= n;
  }
}

void append(std::string& out, utf8proc_int32_t cp) {
  if (cp < 0) {
    out += kReplacement;
    return;
  }
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_space(utf8proc_int32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85) return true;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Length in bytes of the first character, or 0 when invalid.
utf8proc_ssize_t decode(std::string_view text, std::size_t at, utf8proc_int32_t& cp) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                            static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  return n < 0 ? 0 : n;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  each_code_point(text, [&](utf8proc_int32_t cp) { valid = valid && cp >= 0; });
  return valid;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_code_point(text, [&](utf8proc_int32_t cp) { append(out, cp); });
  return out;
}

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() / 2 * 3 / 2 + 3);
  const auto unit = [&](std::size_t at) {
    const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<utf8proc_int32_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  };
  std::size_t at = 0;
  for (; at + 1 < bytes.size(); at += 2) {
    const utf8proc_int32_t u = unit(at);
    if (u >= 0xD800 && u <= 0xDBFF && at + 3 < bytes.size()) {
      const utf8proc_int32_t low = unit(at + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        at += 2;
        continue;
      }
    }
    append(out, u >= 0xD800 && u <= 0xDFFF ? -1 : u);
  }
  if (at < bytes.size()) append(out, -1);
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_code_point(text, [&](utf8proc_int32_t cp) { append(out, cp < 0 ? cp : utf8proc_tolower(cp)); });
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    utf8proc_int32_t cp;
    auto n = decode(text, begin, cp);
    if (n == 0 || !is_space(cp)) break;
    begin += static_cast<std::size_t>(n);
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t cp;
    auto n = decode(text, start, cp);
    if (n == 0 || static_cast<std::size_t>(n) != end - start || !is_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  each_code_point(text, [&](utf8proc_int32_t cp) { units += cp > 0xFFFF ? 2 : 1; });
  return units;
}

std::string utf16_prefix(std::string_view text, std::size_t units) {
  std::string out;
  std::size_t taken = 0;
  bool split = false;
  each_code_point(text, [&](utf8proc_int32_t cp) {
    if (split || taken == units) return;
    const std::size_t need = cp > 0xFFFF ? 2 : 1;
    if (taken + need > units) {
      split = true;
      cp = 0xFFFD;
    }
    append(out, cp);
    taken += need;
  });
  return out;
}

std::string json_quoted(std::string_view text) {
  return nlohmann::json(to_valid_utf8(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zentaro
