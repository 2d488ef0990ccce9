#include "documents/chunking.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zentaro {

namespace {

// Both functions run over whole documents (tens of MB), so they work on the
// UTF-8 bytes in place and keep UTF-16 positions as counts: a character
// takes two units when its lead byte is 0xF0 or more, one otherwise. Bytes
// are mostly looked at eight or sixteen at a time.

using Byte = unsigned char;

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

std::uint64_t load8(const Byte* p) {
  std::uint64_t block;
  std::memcpy(&block, p, 8);
  return block;
}

// The high bit of each byte of `block` equal to `c`.
std::uint64_t bytes_equal(std::uint64_t block, Byte c) {
  const std::uint64_t x = block ^ (kOnes * c);
  return ~(((x & kLowBits) + kLowBits) | x) & kHighBits;
}

std::size_t char_length(Byte lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }
std::size_t char_units(Byte lead) { return lead >= 0xF0 ? 2 : 1; }
bool is_continuation(Byte c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at p, or 0 when there is none
// (overlong forms, surrogates and code points past U+10FFFF included), the
// same sequences utf8proc accepts.
std::size_t sequence_length(const Byte* p, const Byte* last) {
  const Byte c = p[0];
  if (c < 0x80) return 1;
  const auto left = last - p;
  auto cont = [&](std::ptrdiff_t i) { return i < left && is_continuation(p[i]); };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (c > 0xF4 || !cont(1) || !cont(2) || !cont(3)) return 0;
  if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
  return 4;
}

// Checks whole characters from `at` to the end.
bool is_valid_from(const Byte* b, std::size_t size, std::size_t at) {
  while (at < size) {
    if (b[at] < 0x80) {
      ++at;
      continue;
    }
    const auto n = sequence_length(b + at, b + size);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

#if defined(__SSE2__)
// Sixteen bytes at a time: every byte must be a continuation byte exactly
// when one of the three before it leads a sequence that long, no byte may be
// C0, C1 or F5 and up, and the second bytes after E0, ED, F0 and F4 must be
// in their narrower ranges.
bool is_valid(std::string_view text) {
  const auto* b = reinterpret_cast<const Byte*>(text.data());
  const std::size_t size = text.size();
  // The loop looks three bytes back, so start it after the first characters.
  std::size_t at = 0;
  while (at < 3 && at < size) {
    const auto n = sequence_length(b + at, b + size);
    if (n == 0) return false;
    at += n;
  }
  auto load = [&](std::size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)); };
  auto splat = [](Byte c) { return _mm_set1_epi8(static_cast<char>(c)); };
  auto equal = [&](__m128i v, Byte c) { return _mm_cmpeq_epi8(v, splat(c)); };
  auto at_least = [&](__m128i v, Byte c) { return _mm_cmpeq_epi8(_mm_max_epu8(v, splat(c)), v); };
  for (; size - at >= 16; at += 16) {
    const __m128i x = load(at);
    const __m128i back3 = load(at - 3);
    if (_mm_movemask_epi8(_mm_or_si128(x, back3)) == 0) continue;  // all ASCII
    const __m128i back1 = load(at - 1);
    const __m128i back2 = load(at - 2);
    const __m128i continuation = _mm_cmplt_epi8(x, splat(0xC0));  // 80..BF, as signed bytes
    const __m128i expected =
        _mm_or_si128(_mm_or_si128(at_least(back1, 0xC0), at_least(back2, 0xE0)), at_least(back3, 0xF0));
    __m128i bad = _mm_xor_si128(continuation, expected);
    bad = _mm_or_si128(bad, _mm_or_si128(_mm_or_si128(equal(x, 0xC0), equal(x, 0xC1)), at_least(x, 0xF5)));
    const __m128i from_a0 = at_least(x, 0xA0);
    const __m128i from_90 = at_least(x, 0x90);
    bad = _mm_or_si128(bad, _mm_andnot_si128(from_a0, equal(back1, 0xE0)));  // overlong
    bad = _mm_or_si128(bad, _mm_and_si128(from_a0, equal(back1, 0xED)));     // surrogate
    bad = _mm_or_si128(bad, _mm_andnot_si128(from_90, equal(back1, 0xF0)));  // overlong
    bad = _mm_or_si128(bad, _mm_and_si128(from_90, equal(back1, 0xF4)));     // past U+10FFFF
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
  // The last character the loop began may run on past it: check it again
  // whole, with the rest.
  if (at > 0) {
    --at;
    while (at > 0 && is_continuation(b[at])) --at;
  }
  return is_valid_from(b, size, at);
}
#else
bool is_valid(std::string_view text) {
  return is_valid_from(reinterpret_cast<const Byte*>(text.data()), text.size(), 0);
}
#endif

// Each invalid byte becomes U+FFFD, as in to_valid_utf8.
std::string repaired(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const auto* const last = p + text.size();
  while (p < last) {
    const auto n = sequence_length(p, last);
    if (n == 0) {
      out += kReplacement;
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

// The code point at byte `at` of valid UTF-8.
std::uint32_t code_point_at(const Byte* b, std::size_t at) {
  const std::uint32_t c = b[at];
  if (c < 0x80) return c;
  if (c < 0xE0) return (c & 0x1F) << 6 | (b[at + 1] & 0x3F);
  if (c < 0xF0) return (c & 0x0F) << 12 | (b[at + 1] & 0x3F) << 6 | (b[at + 2] & 0x3F);
  return (c & 0x07) << 18 | (b[at + 1] & 0x3F) << 12 | (b[at + 2] & 0x3F) << 6 | (b[at + 3] & 0x3F);
}

// The white space String.prototype.trim removes in the page: line
// terminators, TAB, VT, FF, U+FEFF and every space separator (Zs). Not
// U+0085, which the page keeps. All of them take one UTF-16 unit.
bool is_trim_space(std::uint32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Narrows the valid UTF-8 range [begin, end) of b to drop trim white space
// at both ends; returns how many characters (= units) went.
std::size_t trim_range(const Byte* b, std::size_t& begin, std::size_t& end) {
  std::size_t removed = 0;
  while (begin < end && is_trim_space(code_point_at(b, begin))) {
    begin += char_length(b[begin]);
    ++removed;
  }
  while (end > begin) {
    std::size_t at = end - 1;
    while (at > begin && is_continuation(b[at])) --at;
    if (!is_trim_space(code_point_at(b, at))) break;
    end = at;
    ++removed;
  }
  return removed;
}

// How many bytes of `block` have their high bit set in `mask`.
std::size_t count_marked(std::uint64_t mask) { return static_cast<std::size_t>(((mask >> 7) * kOnes) >> 56); }

// The UTF-16 units of the characters whose lead bytes are in `block`.
std::size_t block_units(std::uint64_t block) {
  const std::uint64_t continuation = block & ~(block << 1) & kHighBits;                       // 10xxxxxx
  const std::uint64_t four_byte_lead = block & (block << 1) & (block << 2) & (block << 3) & kHighBits;  // 11110xxx
  return 8 - count_marked(continuation) + count_marked(four_byte_lead);
}

// Moves `at` on to the first character boundary at which `units` (counted
// from where `at` started, a boundary) reaches `target`, or to the end. It
// may pass the target by one, over a two-unit character.
void walk(const Byte* b, std::size_t size, std::size_t& at, std::size_t& units, std::size_t target) {
  while (size - at >= 8) {
    const std::size_t n = block_units(load8(b + at));
    if (units + n >= target) break;
    units += n;
    at += 8;
  }
  for (; at < size; ++at) {
    if (is_continuation(b[at])) continue;
    if (units >= target) break;
    units += char_units(b[at]);
  }
}

std::size_t count_units(const Byte* b, std::size_t from, std::size_t to) {
  std::size_t units = 0;
  for (; to - from >= 8; from += 8) units += block_units(load8(b + from));
  for (; from < to; ++from) units += static_cast<std::size_t>(!is_continuation(b[from])) + (b[from] >= 0xF0);
  return units;
}

constexpr std::size_t kNone = std::string_view::npos;

// The last line feed in [from, to], or kNone.
std::size_t last_line_feed(const Byte* b, std::size_t from, std::size_t to) {
  const void* found = memrchr(b + from, '\n', to - from + 1);
  return found == nullptr ? kNone : static_cast<std::size_t>(static_cast<const Byte*>(found) - b);
}

// The last ". " starting in [from, to], or kNone.
std::size_t last_full_stop(const Byte* b, std::size_t size, std::size_t from, std::size_t to) {
  for (std::size_t end = to + 1; end > from;) {
    const void* found = memrchr(b + from, '.', end - from);
    if (found == nullptr) break;
    end = static_cast<std::size_t>(static_cast<const Byte*>(found) - b);
    if (end + 1 < size && b[end + 1] == ' ') return end;
  }
  return kNone;
}

}  // namespace

std::string normalise_text(std::string_view input) {
  std::string fixed;
  std::string_view text = input;
  if (!is_valid(input)) {
    fixed = repaired(input);
    text = fixed;
  }
  // One pass: CRLF to LF, then at most two LFs in a row, then one space in
  // a row. Dropping a CR before LF is what replacing CRLF does, and dropped
  // LFs never bring two spaces together. Only ASCII bytes matter here; the
  // bytes of other characters are copied as they are.
  std::string out(text.size(), '\0');
  std::size_t w = 0;
  std::size_t line_feeds = 0;
  bool after_space = false;
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const auto* const last = p + text.size();
  while (p < last) {
    if constexpr (kLittleEndian) {
      // Eight bytes with no CR, no LF and no two spaces in a row go as they are.
      if (last - p >= 8) {
        const std::uint64_t block = load8(p);
        const std::uint64_t spaces = bytes_equal(block, ' ');
        if ((bytes_equal(block, '\n') | bytes_equal(block, '\r')) == 0 && (spaces & (spaces >> 8)) == 0 &&
            !(after_space && (spaces & 0x80))) {
          std::memcpy(out.data() + w, p, 8);
          w += 8;
          p += 8;
          line_feeds = 0;
          after_space = (spaces >> 63) != 0;
          continue;
        }
      }
    }
    const Byte c = *p++;
    if (c == '\r' && p < last && *p == '\n') continue;
    if (c == '\n') {
      if (++line_feeds > 2) continue;
    } else {
      line_feeds = 0;
    }
    if (c == ' ') {
      if (after_space) continue;
      after_space = true;
    } else {
      after_space = false;
    }
    out[w++] = static_cast<char>(c);
  }
  std::size_t begin = 0;
  trim_range(reinterpret_cast<const Byte*>(out.data()), begin, w);
  out.resize(w);
  out.erase(0, begin);
  return out;
}

std::vector<std::string> split_into_chunks(std::string_view input) {
  std::string fixed;
  std::string_view text = input;
  if (!is_valid(input)) {
    fixed = repaired(input);
    text = fixed;
  }
  const auto* b = reinterpret_cast<const Byte*>(text.data());
  const std::size_t size = text.size();
  std::vector<std::string> chunks;
  auto keep = [&](std::size_t begin, std::size_t end, std::size_t units) {
    if (units >= kShortestChunk) chunks.emplace_back(text.substr(begin, end - begin));
  };

  std::size_t start = 0;  // byte offsets from here on; units are counted from `start`
  while (start < size) {
    // Find the first character more than 600 units in, then the place
    // 1200 units in: `at` ends 1201 units in when a pair straddles it.
    std::size_t at = start;
    std::size_t units = 0;
    walk(b, size, at, units, kEarliestCut + 1);
    const std::size_t earliest = at;
    const std::size_t earliest_units = units;
    walk(b, size, at, units, kChunkLength);
    if (at == size && units <= kChunkLength) {
      // The tail is kept as it is, untrimmed.
      keep(start, size, units);
      break;
    }
    // With no separator the cut goes 1200 units in, or at 1199 when a pair
    // straddles that place. Separators count from `earliest` up to and
    // including there (the character at unit 1200 is looked at too).
    const bool straddles = units > kChunkLength;
    const std::size_t plain_cut = straddles ? at - 4 : at;
    std::size_t cut = last_line_feed(b, earliest, plain_cut);
    if (cut == kNone) {
      cut = last_full_stop(b, size, earliest, plain_cut);
      if (cut != kNone) ++cut;  // the chunk keeps the full stop
    }
    std::size_t cut_units;
    if (cut != kNone) {
      cut_units = earliest_units + count_units(b, earliest, cut);
    } else {
      cut = plain_cut;
      cut_units = straddles ? kChunkLength - 1 : kChunkLength;
    }
    std::size_t begin = start;
    std::size_t end = cut;
    const std::size_t trimmed = trim_range(b, begin, end);
    keep(begin, end, cut_units - trimmed);
    // The next chunk starts 200 units before the cut, or 201 rather than in
    // the middle of a pair. The cut is more than 600 units in, so this is
    // always at least 400 units on.
    std::size_t back = 0;
    start = cut;
    while (back < kChunkOverlap) {
      --start;
      while (is_continuation(b[start])) --start;
      back += char_units(b[start]);
    }
  }
  return chunks;
}

}  // namespace zentaro
