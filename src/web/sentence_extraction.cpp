/*
 * Reduces HTML to plain text and picks from such texts the sentences that best match a query.
 * Cleaning is a fixed chain of replacements in which each step relies on the ones before it.
 * Extraction splits the texts into views, scores each sentence by the query's terms, sorts by
 * score and takes the best ones, skipping repeats, until a length or count limit is met. Matching
 * is done on lower-case copies, while the output keeps the original letters.
 */
#include "web/sentence_extraction.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.hpp"

namespace zentaro {

namespace {

constexpr std::array<std::string_view, 37> kStopWords = {
    "the", "a",   "an",  "and",   "or",    "but",  "is",    "are",  "was", "were", "of",   "in", "on",
    "at",  "to",  "for", "with",  "about", "by",   "this",  "that", "these", "those", "it", "they",
    "he",  "she", "you", "i",     "we",    "us",   "what",  "how",  "why", "tell", "me",   "who"};

// The first two bounds halve a score, the third drops the sentence during extraction: one of 22
// units counts half, one of 19 is left out whatever its score.
constexpr std::size_t kShortSentence = 25;
constexpr std::size_t kLongSentence = 300;
constexpr std::size_t kMinSentenceLength = 20;

// Bytes of non-ASCII characters are not word characters, in queries and sentences alike: "café"
// gives the term "caf", which then counts as a whole word in "café".
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length in bytes of the white-space character at `i` of valid UTF-8 text,
// 0 when there is none. White space as regular expressions of the page
// know it: ASCII white space, no-break and other Unicode spaces, line and
// paragraph separators, and the byte-order mark.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Continuation bytes (0x80 to 0xBF) end here too, so callers may step byte by byte without
  // finding a space in the middle of a character.
  if (c < 0xC2) return 0;
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && byte(1) == 0xA0) return 2;                                      // U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;                   // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    unsigned d = byte(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;                   // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;                   // U+3000
  if (c == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return 3;                   // U+FEFF
  return 0;
}

// Whether the text is valid UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF); a quick pass, as fetched bodies usually are.
bool quick_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i + k < n && p[i + k] >= lo && p[i + k] <= hi;
  };
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // The second byte has a narrower range after two lead bytes: E0 80 80 would be an overlong
      // form, and ED A0 80 the surrogate U+D800.
      unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(1, lo, hi) || !cont(2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // Likewise, F0 80 80 80 would be overlong, and F4 90 80 80 would be U+110000, past the last
      // code point.
      unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Latin1 makes RE2 match byte by byte. The lazy repeat stops at the first end tag; a greedy one
// would also swallow the page text between two scripts.
const RE2& script_pattern() {
  static const RE2 re("(?i)<script\\b(?s:.)*?</script>", RE2::Latin1);
  return re;
}
const RE2& style_pattern() {
  static const RE2 re("(?i)<style\\b(?s:.)*?</style>", RE2::Latin1);
  return re;
}

// Every tag ("<", then at least one character other than ">", up to the
// next ">" or the end) becomes one space.
std::string replace_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const void* hit = std::memchr(s.data() + i, '<', s.size() - i);
    std::size_t lt = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : s.size();
    out.append(s.substr(i, lt - i));
    if (lt == s.size()) break;
    if (lt + 1 < s.size() && s[lt + 1] != '>') {
      std::size_t gt = s.find('>', lt + 1);
      // The space keeps neighbours apart: "<li>one</li><li>two</li>" must not become "onetwo".
      // Surplus spaces go in collapse_spaces.
      out += ' ';
      i = gt == std::string_view::npos ? s.size() : gt + 1;
    } else {
      out += '<';
      i = lt + 1;
    }
  }
  return out;
}

// One pass from left to right; inserted text is not searched again, so "&amp;amp;" becomes
// "&amp;". `from` must not be empty, as the loop advances by its length.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (std::size_t at; (at = s.find(from, i)) != std::string::npos; i = at + from.size()) {
    out.append(s, i, at - i);
    out.append(to);
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

std::string collapse_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t w = space_at(s, i)) {
      pending = true;
      i += w;
      continue;
    }
    // A space is written only when another character follows and something precedes it, which also
    // trims both ends.
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out += s[i++];
  }
  return out;
}

// The text split after ".", "!" or "?" at each white-space run that follows.
void split_sentences(std::string_view text, std::vector<std::string_view>& out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if ((c == '.' || c == '!' || c == '?') && i + 1 < text.size()) {
      std::size_t j = i + 1;
      while (j < text.size()) {
        std::size_t w = space_at(text, j);
        if (!w) break;
        j += w;
      }
      // Without white space after the mark there is no split, so "3.14" stays whole and "Really?!
      // Yes" splits after "!".
      if (j > i + 1) {
        out.push_back(text.substr(start, i + 1 - start));
        start = j;
        i = j;
        continue;
      }
    }
    ++i;
  }
  // The remainder is added even when empty, as after "One. "; an empty sentence scores 0 and is
  // dropped later.
  out.push_back(text.substr(start));
}

// Lower case as the page would lower it; ASCII text takes the short way.
std::string lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return unicode_lower(text);
}

// For "art", the text "art, part, art_2" gives 1: a letter precedes the second hit and "_" follows
// the third.
std::size_t whole_word_count(std::string_view text, std::string_view term) {
  std::size_t count = 0;
  for (std::size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + 1)) {
    bool left = at == 0 || !is_word_char(text[at - 1]);
    bool right = at + term.size() == text.size() || !is_word_char(text[at + term.size()]);
    if (left && right) ++count;
  }
  return count;
}

// The term "cat" in "The cat sat near another cat." (29 units) gives 1.5 + 2 * 2 = 5.5, while
// "category" alone would add just 1.5. A term repeated in the query counts each time. The length
// is passed in because lowering can change it.
double score_lowered(std::string_view lowered_trimmed, std::size_t length, const std::vector<std::string>& terms) {
  double score = 0;
  for (const auto& term : terms) {
    if (lowered_trimmed.find(term) == std::string_view::npos) continue;
    score += 1.5;
    score += 2.0 * static_cast<double>(whole_word_count(lowered_trimmed, term));
  }
  if (length < kShortSentence || length > kLongSentence) score /= 2;
  return score;
}

}  // namespace

std::string clean_page_text(std::string_view html) {
  std::string text = quick_valid_utf8(html) ? std::string(html) : to_valid_utf8(html);
  // Scripts and styles go before the tags, or their code would stay as text. Entities are decoded
  // after the tags, so "&lt;b&gt;" ends as the visible text "<b>" and is not removed.
  RE2::GlobalReplace(&text, script_pattern(), "");
  RE2::GlobalReplace(&text, style_pattern(), "");
  text = replace_tags(text);
  // In this order: "&amp;lt;" ends as "<".
  replace_all(text, "&nbsp;", " ");
  replace_all(text, "&amp;", "&");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&#39;", "'");
  replace_all(text, "&ndash;", "-");
  replace_all(text, "&mdash;", "-");
  return collapse_spaces(text);
}

std::vector<std::string> query_terms(std::string_view query) {
  const std::string lowered = unicode_lower(query);
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < lowered.size()) {
    while (i < lowered.size() && !is_word_char(lowered[i])) ++i;
    std::size_t start = i;
    while (i < lowered.size() && is_word_char(lowered[i])) ++i;
    std::string_view piece(lowered.data() + start, i - start);
    if (piece.size() > 2 && std::find(kStopWords.begin(), kStopWords.end(), piece) == kStopWords.end())
      terms.emplace_back(piece);
  }
  return terms;
}

double sentence_score(std::string_view sentence, const std::vector<std::string>& terms) {
  return score_lowered(lower(trim(sentence)), utf16_length(sentence), terms);
}

std::string extract_relevant_sentences(const std::vector<std::string>& texts, std::string_view query) {
  const std::vector<std::string> terms = query_terms(query);
  if (terms.empty()) return {};

  std::vector<std::string_view> sentences;
  for (const auto& text : texts)
    if (!text.empty()) split_sentences(text, sentences);

  struct Scored {
    std::string_view text;
    std::string lowered;  // of the untrimmed sentence
    double score;
  };
  std::vector<Scored> kept;
  for (std::string_view sentence : sentences) {
    std::string_view trimmed = trim(sentence);
    std::string lowered = lower(sentence);
    std::string_view lowered_trimmed = trim(lowered);
    double score = score_lowered(lowered_trimmed, utf16_length(sentence), terms);
    if (score > 0 && utf16_length(trimmed) >= kMinSentenceLength)
      kept.push_back({sentence, std::move(lowered), score});
  }
  // Equal scores keep the order of the texts and of the sentences within them.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });

  // These pointers stay valid because kept is neither changed nor sorted again from here on.
  std::vector<const Scored*> selected;
  std::string joined_lowered;  // the selected sentences, lower case, joined by spaces
  std::size_t joined_length = 0;  // of the selected sentences joined, in UTF-16 units
  for (const Scored& candidate : kept) {
    bool repeat = false;
    // Inside a selected sentence means inside the joined text; check each
    // only when the joined text holds it.
    bool maybe_inside = joined_lowered.find(candidate.lowered) != std::string::npos;
    for (const Scored* s : selected) {
      // A hit in the joined text may straddle two sentences, so each one is checked. Containment
      // counts both ways, and the sentence selected earlier, with the higher or equal score, stays
      // even if the candidate is longer.
      if ((maybe_inside && s->lowered.find(candidate.lowered) != std::string::npos) ||
          candidate.lowered.find(s->lowered) != std::string::npos) {
        repeat = true;
        break;
      }
    }
    if (!repeat) {
      if (!selected.empty()) {
        joined_lowered += ' ';
        joined_length += 1;
      }
      joined_lowered += candidate.lowered;
      joined_length += utf16_length(candidate.text);
      selected.push_back(&candidate);
    }
    // Tested after adding, so the sentence that crosses the limit is kept: 3900 + 1 + 200 = 4101
    // units ends the loop with all of them selected.
    if (joined_length > kMaxContextLength) break;
  }

  std::string out;
  // The sentences come out in score order, not page order, and the count limit drops the lowest
  // scores.
  for (std::size_t k = 0; k < selected.size() && k < kMaxContextSentences; ++k) {
    if (k) out += ' ';
    out.append(selected[k]->text);
  }
  return out;
}

}  // namespace zentaro
