/*
 * Keeps the block markers of a stored reply unambiguous and finds where a sources block ends. Each
 * kind of content has its own escape: a word joiner in reply text, a JSON escape in block text.
 * The end of a sources block is found by following the JSON value between its markers, so an end
 * marker spelled inside a JSON string does not cut it short. No state is kept between calls, which
 * is why a streaming caller passes in the text it already holds.
 */
#include "conversation/reply_content.hpp"

#include <array>

namespace zentaro {

namespace {

// The markers without their closing "]".
constexpr std::array<std::string_view, 4> kOpenMarkers = {"[SOURCES_START", "[SOURCES_END", "[DIAGRAM_START",
                                                          "[DIAGRAM_END"};
// The length of "[SOURCES_START" and "[DIAGRAM_START". It must grow with any longer marker, or the
// tail kept for comparison would be too short to match it.
constexpr std::size_t kLongestOpenMarker = 14;
// Deeper than any block the core writes (three levels); deeper values are no block.
constexpr std::size_t kMaxBlockDepth = 32;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_with_open_marker(std::string_view tail) {
  for (auto marker : kOpenMarkers)
    if (tail.ends_with(marker)) return true;
  return false;
}

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

// The end of the string whose opening quote is at `i`, or npos.
std::size_t string_end(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped character, so the quote in \" does not end the string.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string neutralise_reply_piece(std::string_view before, std::string_view piece) {
  std::string tail(before.substr(before.size() - std::min(before.size(), kLongestOpenMarker)));
  std::string out;
  out.reserve(piece.size());
  for (char c : piece) {
    // With "[SOURCES_" kept before and "END]" as the piece, the tail reads "[SOURCES_END" when "]"
    // arrives, and the joiner goes in first. The tail takes the piece's own characters, not the
    // joiner added here.
    if (c == ']' && ends_with_open_marker(tail)) out += kMarkerBreak;
    out += c;
    tail += c;
    if (tail.size() > kLongestOpenMarker) tail.erase(0, tail.size() - kLongestOpenMarker);
  }
  return out;
}

std::string neutralise_reply_text(std::string_view text) { return neutralise_reply_piece({}, text); }

std::string escape_json_brackets(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
    } else if (c == '\\' && i + 1 < json.size()) {
      // An escape pair is copied whole, so an escaped quote leaves in_string set.
      out += c;
      out += json[++i];
    } else if (c == '[') {
      out += "\\u005b";
    } else {
      in_string = c != '"';
      out += c;
    }
  }
  return out;
}

std::string escape_diagram_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') {
      const std::string_view rest = text.substr(i);
      bool marker = false;
      for (auto open : kOpenMarkers)
        if (rest.starts_with(open) && rest.size() > open.size() && rest[open.size()] == ']') marker = true;
      if (marker) {
        out += "\\u005b";
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::size_t json_value_end(std::string_view text, std::size_t from) {
  constexpr auto npos = std::string_view::npos;
  std::size_t i = skip_space(text, from);
  if (i >= text.size()) return npos;
  const char first = text[i];
  if (first == '"') return string_end(text, i);
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = string_end(text, i);
        if (i == npos) return npos;
        // string_end gives the position after the closing quote; the step back offsets the loop's
        // own ++i.
        --i;
      } else if (c == '{' || c == '[') {
        if (++depth > kMaxBlockDepth) return npos;
      } else if (c == '}' || c == ']') {
        // Depth is at least 1 here, because the value starts with an opening bracket and the
        // function returns as soon as depth falls to 0.
        if (--depth == 0) return i + 1;
      }
    }
    return npos;
  }
  // A number or a literal: its characters, up to anything that cannot be in one.
  const std::size_t start = i;
  auto part_of_value = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
  };
  while (i < text.size() && part_of_value(text[i])) ++i;
  return i > start ? i : npos;
}

std::optional<std::size_t> sources_block_end(std::string_view content) {
  if (!content.starts_with(kSourcesStart)) return std::nullopt;
  const std::size_t value_end = json_value_end(content, kSourcesStart.size());
  if (value_end == std::string_view::npos) return std::nullopt;
  const std::size_t marker = skip_space(content, value_end);
  if (content.substr(marker).starts_with(kSourcesEnd)) return marker + kSourcesEnd.size();
  return std::nullopt;
}

}  // namespace zentaro
