/*
 * Turns text into the token ids of a WordPiece model described by a tokenizer.json. from_json()
 * checks the description and fills the settings, vocabulary and special token ids. encode() then
 * normalises and splits the text with words(), cuts each word into vocabulary pieces with
 * append_pieces(), and frames the ids with the start and end tokens. Encoding changes no member,
 * and its result is never longer than the maximum length.
 */
#include "embeddings/wordpiece_tokenizer.hpp"

#include <utf8proc.h>

#include <nlohmann/json.hpp>

namespace zentaro {

namespace {

using CodePoints = std::vector<char32_t>;

// Does not fail on bad input: the bytes "a", 0xFF, "b" decode to three code points with U+FFFD in
// the middle. There are never more code points than bytes, so the reserve is enough.
CodePoints decode(std::string_view text) {
  CodePoints out;
  out.reserve(text.size());
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid byte reads as U+FFFD, one byte at a time
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

void encode_to(char32_t cp, std::string& out) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

utf8proc_category_t category(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) {
  // These three have category Cc too, but must survive so that words() can turn them into spaces.
  // Other controls, such as the vertical tab, are dropped and the text on both sides joins up.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CO:
      return true;
    default:
      return false;
  }
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_punctuation(char32_t c) {
  // The ASCII ranges include symbols such as "$", "+" and "^" that Unicode does not class as
  // punctuation. Beyond ASCII only the P categories count, so "€" does not split a word.
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  switch (category(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Canonical decomposition of one code point, appended to `out`.
void decompose_to(char32_t c, CodePoints& out) {
  utf8proc_int32_t buf[8];
  int last_boundclass = 0;
  const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 8, UTF8PROC_DECOMPOSE, &last_boundclass);
  // A negative result is an error and one above 8 is the size that would have been needed; either
  // way the code point is kept as it was.
  if (n <= 0 || n > 8) {
    out.push_back(c);
    return;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(buf[i]));
}

// Full lower-casing; U+0130 is the one letter whose lower case is two code points.
void lowercase_to(char32_t c, CodePoints& out) {
  // When accents are stripped first, this letter has already become a plain "I", so this case
  // matters only with stripping off.
  if (c == 0x130) {
    out.push_back('i');
    out.push_back(0x307);
    return;
  }
  out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

}  // namespace

Result<WordPieceTokenizer> WordPieceTokenizer::from_json(std::string_view tokenizer_json, std::size_t max_length) {
  auto doc = nlohmann::json::parse(tokenizer_json, nullptr, false);
  // The parse does not throw; malformed text comes back as a discarded value.
  if (doc.is_discarded() || !doc.is_object()) return make_error("tokenizer.json is not a JSON object");
  const auto& model = doc.value("model", nlohmann::json::object());
  if (model.value("type", "") != "WordPiece" || !model.contains("vocab") || !model["vocab"].is_object()) {
    return make_error("tokenizer.json does not describe a WordPiece model");
  }
  WordPieceTokenizer t;
  // At least 2, since encode() places a start and an end token even around empty text.
  t.max_length_ = max_length < 2 ? 2 : max_length;
  t.prefix_ = model.value("continuing_subword_prefix", "##");
  t.max_word_chars_ = model.value("max_input_chars_per_word", std::size_t{100});
  t.vocab_.reserve(model["vocab"].size());
  for (const auto& [piece, id] : model["vocab"].items()) {
    if (!id.is_number_integer()) return make_error("tokenizer.json has a vocabulary id that is not a number");
    t.vocab_.emplace(piece, id.get<std::int64_t>());
  }
  // Without a normalizer object the members keep their initial values.
  if (const auto& n = doc.value("normalizer", nlohmann::json()); n.is_object()) {
    t.clean_text_ = n.value("clean_text", true);
    t.chinese_chars_ = n.value("handle_chinese_chars", true);
    t.lowercase_ = n.value("lowercase", true);
    const auto& strip = n.value("strip_accents", nlohmann::json());
    // A missing or null setting follows lowercase: a lower-casing model strips accents unless told
    // otherwise.
    t.strip_accents_ = strip.is_boolean() ? strip.get<bool>() : t.lowercase_;
  }
  const std::string unk = model.value("unk_token", "[UNK]");
  // Ids come from the vocabulary by name, and the file may rename the unknown token. All three
  // must exist, as encoding has no substitute for them.
  for (auto [name, slot] : {std::pair<std::string, std::int64_t*>{"[CLS]", &t.cls_}, {"[SEP]", &t.sep_}, {unk, &t.unk_}}) {
    auto it = t.vocab_.find(name);
    if (it == t.vocab_.end()) return make_error("tokenizer.json has no " + name + " token");
    *slot = it->second;
  }
  return t;
}

std::vector<std::string> WordPieceTokenizer::words(std::string_view text) const {
  // Normalise: clean-up and CJK padding, then accents, then case.
  CodePoints normal;
  normal.reserve(text.size() + 8);
  for (char32_t c : decode(text)) {
    if (clean_text_) {
      // Controls go before the space check, so a character that is both, such as U+0085, is
      // removed rather than made a space.
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (c == '\t' || c == '\n' || c == '\r' || is_unicode_space(c)) c = ' ';
    }
    if (chinese_chars_ && is_chinese_char(c)) {
      // The padding makes each such character a word of its own in the split below, even in a run
      // without spaces.
      normal.push_back(' ');
      normal.push_back(c);
      normal.push_back(' ');
    } else {
      normal.push_back(c);
    }
  }
  if (strip_accents_) {
    CodePoints stripped;
    stripped.reserve(normal.size());
    CodePoints parts;
    for (char32_t c : normal) {
      parts.clear();
      decompose_to(c, parts);
      for (char32_t p : parts) {
        // "é" decomposes to "e" and U+0301; the mark has category Mn and is left out, so "e"
        // remains.
        if (category(p) != UTF8PROC_CATEGORY_MN) stripped.push_back(p);
      }
    }
    normal = std::move(stripped);
  }
  if (lowercase_) {
    CodePoints lower;
    lower.reserve(normal.size());
    for (char32_t c : normal) lowercase_to(c, lower);
    normal = std::move(lower);
  }

  // Split at white space (dropped) and around punctuation (kept alone).
  std::vector<std::string> out;
  std::string word;
  // Skips empty words, so runs of spaces or neighbouring punctuation add nothing extra.
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  for (char32_t c : normal) {
    if (is_unicode_space(c)) {
      flush();
    } else if (is_punctuation(c)) {
      // Ends the word before the mark, then emits the mark alone: "don't" becomes "don", "'" and
      // "t".
      flush();
      encode_to(c, word);
      flush();
    } else {
      encode_to(c, word);
    }
  }
  flush();
  return out;
}

// Greedy longest match from the left. With "play" and "##ing" in the vocabulary but not "playing",
// the word is shortened to "play", then the rest is tried as "##ing" and found.
void WordPieceTokenizer::append_pieces(std::string_view word, std::vector<std::int64_t>& ids) const {
  const CodePoints chars = decode(word);
  if (chars.size() > max_word_chars_) {
    ids.push_back(unk_);
    return;
  }
  // Byte offset of each code point, plus the end.
  std::vector<std::size_t> offsets;
  offsets.reserve(chars.size() + 1);
  std::size_t at = 0;
  for (char32_t c : chars) {
    offsets.push_back(at);
    // The UTF-8 width of the code point. The sums fit the bytes of `word` because words() encoded
    // it from code points, so no invalid bytes remain.
    at += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  offsets.push_back(at);

  // Kept apart from `ids` until the whole word is matched, so a word that fails halfway leaves a
  // single unknown token and no stray pieces.
  std::vector<std::int64_t> pieces;
  std::string candidate;
  std::size_t start = 0;
  while (start < chars.size()) {
    std::size_t end = chars.size();
    std::int64_t found = -1;
    while (end > start) {
      candidate.clear();
      // Pieces after the first carry the prefix, so "ing" inside a word and "ing" as a word are
      // different entries.
      if (start > 0) candidate = prefix_;
      candidate.append(word.substr(offsets[start], offsets[end] - offsets[start]));
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        found = it->second;
        break;
      }
      --end;
    }
    if (found < 0) {
      ids.push_back(unk_);
      return;
    }
    pieces.push_back(found);
    // `end` is past `start` whenever a piece was found, so the loop moves on by at least one code
    // point.
    start = end;
  }
  ids.insert(ids.end(), pieces.begin(), pieces.end());
}

std::vector<std::int64_t> WordPieceTokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> ids{cls_};
  const std::size_t room = max_length_ - 1;  // leaves the place of [SEP]
  for (const auto& word : words(text)) {
    append_pieces(word, ids);
    // Later words would be cut off anyway, so long texts stop early.
    if (ids.size() >= room) break;
  }
  // The last word may overshoot. With a maximum of 8, room is 7: 6 ids plus a word of 3 pieces
  // make 9, cut to 7, and the end token brings the result to 8.
  if (ids.size() > room) ids.resize(room);
  ids.push_back(sep_);
  return ids;
}

}  // namespace zentaro
