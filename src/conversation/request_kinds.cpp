/*
 * Classifies a question by fixed expressions, finds what to search pictures for, and turns stored
 * messages back into visible text. Questions and earlier messages pass through to_valid_utf8
 * before RE2 reads them, and the expressions are compiled together at first use and then shared. A
 * picture subject is looked for in the question, then in earlier messages from newest to oldest,
 * and the question itself is the last resort. Length limits count UTF-16 units, not bytes.
 */
#include "conversation/request_kinds.hpp"
#include "conversation/reply_content.hpp"

#include <array>
#include <memory>

#include <re2/re2.h>

#include "base/text.hpp"

namespace zentaro {

namespace {

// The script engine's \s: white space and line terminators.
constexpr std::string_view kSpace =
    R"([\t\n\x{0B}\f\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF}])";
// The script engine's ".": anything but a line terminator.
constexpr std::string_view kAnyInLine = R"([^\n\r\x{2028}\x{2029}])";

// Writes an expression in script-engine spelling for RE2: \s and "." as the
// script engine reads them.
std::string translate(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // An escape is taken as a pair, so an escaped dot is not widened. The replacements are
    // bracketed classes themselves, so \s and a bare dot must not stand inside a class of the
    // source pattern.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        out += kSpace;
      } else {
        out += pattern.substr(i, 2);
      }
      ++i;
    } else if (pattern[i] == '.') {
      out += kAnyInLine;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::unique_ptr<const RE2> compile(std::string_view pattern) {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(translate(pattern), options);
  if (!re->ok()) std::abort();  // the expressions are fixed; a typo is a build fault
  return re;
}

// Built as a whole, so one pattern that does not compile aborts the program at the first use of
// any of them.
struct Expressions {
  std::array<std::unique_ptr<const RE2>, 3> diagram{
      compile(R"(\b(architecture|flow\s*diagram|system\s*design|workflow|pipeline)\b)"),
      compile(R"(\bdraw\s+a\s+(diagram|flowchart)\b)"),
      compile(R"(\b(visualize|show)\s+(the\s+)?(flow|architecture)\b)"),
  };
  // Plain groups will do here and in the diagram list, since only the fact of a match is used.
  // "diagram" after a verb such as "show" counts as a picture request too.
  std::array<std::unique_ptr<const RE2>, 4> image{
      compile(R"(\b(show|give|provide|get|fetch|find|search|display|retrieve|bring)\s+(me\s+)?(some\s+)?(an?\s+)?)"
              R"((images?|pictures?|photos?|visuals?|diagrams?)\b)"),
      compile(R"(\b(images?|pictures?|photos?)\s+(of|about|for|related|on)\b)"),
      compile(R"(\bimage\s+search\b)"),
      compile(R"(\bany\s+(images?|pictures?|photos?)\b)"),
  };
  // Tried in order, from a noun with a preposition down to a bare noun; "photos Eiffel Tower" is
  // caught by the last one alone. The subject must stay the first capturing group, hence the
  // (?:...) around the rest.
  std::array<std::unique_ptr<const RE2>, 4> subject{
      compile(R"(\b(?:images?|pictures?|photos?|visuals?)\s+(?:of|about|for|related\s+to|on)\s+(.+))"),
      compile(R"(\b(?:show|give|provide|get|fetch|find|search|display|retrieve|bring)\s+(?:me\s+)?(?:some\s+)?)"
              R"((?:an?\s+)?(?:images?|pictures?|photos?|visuals?)\s+(?:of|about|for|related\s+to|on)\s+(.+))"),
      compile(R"(\b(?:show|give|provide|get|fetch|find|search|display|retrieve|bring)\s+(?:me\s+)?(?:some\s+)?)"
              R"((?:an?\s+)?(?:images?|pictures?|photos?|visuals?)\s+(.+))"),
      compile(R"(\b(?:images?|pictures?|photos?)\s+(.+))"),
  };
  std::unique_ptr<const RE2> polite_ending = compile(R"(\s+(please|now|quickly|fast|asap)$)");
  std::unique_ptr<const RE2> heading = compile(R"((?m)^#{1,3}\s+(.*)$)");
};

const Expressions& expressions() {
  static const Expressions compiled;
  return compiled;
}

template <class List>
bool any_match(const List& list, std::string_view text) {
  for (const auto& re : list)
    if (RE2::PartialMatch(text, *re)) return true;
  return false;
}

bool is_script_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 sequence at `i` (valid text only).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return length = 1, b;
  // The lead byte gives the length, and the mask keeps its payload bits. In hex, C2 A0 has length
  // 2, C2 & 1F is 2, and 2 << 6 | 20 gives A0, the no-break space.
  length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

std::optional<std::string> candidate(std::string_view capture) {
  // Trimmed first, because the polite ending is matched only at the very end. One ending is
  // removed, so "red pandas please now" keeps "please".
  std::string text(script_trim(capture));
  if (RE2::Replace(&text, *expressions().polite_ending, "")) text = std::string(script_trim(text));
  const std::size_t units = utf16_length(text);
  if (units > 2 && units < 120) return text;
  return std::nullopt;
}

std::optional<std::string> from_assistant(std::string_view content) {
  std::string text(script_trim(without_sources_block(content)));
  std::string heading;
  // A heading of level 1 to 3 anywhere in the reply wins over its first sentence; "## **Red
  // pandas**" gives "Red pandas".
  if (RE2::PartialMatch(text, *expressions().heading, &heading)) {
    std::string cleaned;
    for (char c : heading)
      if (c != '*' && c != '_') cleaned += c;
    return utf16_prefix(script_trim(cleaned), 100);
  }
  const auto end = text.find_first_of(".!?\n");
  const std::string_view first = script_trim(std::string_view(text).substr(0, end));
  const std::size_t units = utf16_length(first);
  // The first sentence counts only at 11 to 119 units, which passes over openings like "Sure!".
  if (units > 10 && units < 120) return std::string(first);
  return std::nullopt;
}

std::optional<std::string> from_user(std::string_view content) {
  const std::string_view text = script_trim(content);
  // Earlier picture requests and texts of 5 units or fewer are passed over, so the search goes on
  // to older messages.
  if (is_image_request(text) || utf16_length(text) <= 5) return std::nullopt;
  return utf16_prefix(text, 100);
}

}  // namespace

// The text must be valid UTF-8, as the backward scan finds a character's start by skipping
// continuation bytes (10xxxxxx). The result is a view into the argument's characters and must not
// outlive them.
std::string_view script_trim(std::string_view text) {
  std::size_t start = 0, end = text.size();
  while (start < end) {
    std::size_t length = 1;
    if (!is_script_space(decode_at(text, start, length))) break;
    start += length;
  }
  while (end > start) {
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    std::size_t length = 1;
    if (!is_script_space(decode_at(text, back, length))) break;
    end = back;
  }
  return text.substr(start, end - start);
}

std::string_view without_sources_block(std::string_view content) {
  if (!content.starts_with(kSourcesStart)) return content;
  // Read by its structure; a block that has none (only in replies stored by
  // earlier versions) runs to the first end marker, as it always did.
  if (auto end = sources_block_end(content)) return content.substr(*end);
  const auto end = content.find(kSourcesEnd, kSourcesStart.size());
  if (end == std::string_view::npos) return content;
  return content.substr(end + kSourcesEnd.size());
}

std::string message_visible_text(std::string_view role, std::string_view content) {
  if (role != "assistant") return std::string(content);
  std::string_view reply = without_sources_block(content);
  // After the sources block the reply text holds no marker the core did not
  // write: the first diagram start marker is the block's.
  if (const auto at = reply.find(kDiagramStartMarker); at != std::string_view::npos) {
    reply = reply.substr(0, at);
    if (reply.ends_with("\n\n")) reply.remove_suffix(2);  // as the core writes the block
  }
  std::string out;
  out.reserve(reply.size());
  for (std::size_t i = 0; i < reply.size();) {
    // Undoes neutralise_reply_piece: a joiner is dropped only where it stands between an opened
    // marker and its "]". Joiners elsewhere are part of the text and stay.
    if (reply.substr(i).starts_with(kMarkerBreak) && i + kMarkerBreak.size() < reply.size() &&
        reply[i + kMarkerBreak.size()] == ']') {
      const std::string_view before = std::string_view(out);
      const bool breaks_marker = before.ends_with("[SOURCES_START") || before.ends_with("[SOURCES_END") ||
                                 before.ends_with("[DIAGRAM_START") || before.ends_with("[DIAGRAM_END");
      if (breaks_marker) {
        i += kMarkerBreak.size();
        continue;
      }
    }
    out += reply[i++];
  }
  return out;
}

bool is_diagram_request(std::string_view question) {
  const std::string text = to_valid_utf8(question);
  return any_match(expressions().diagram, text);
}

bool is_image_request(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  return any_match(expressions().image, valid);
}

std::string extract_image_query(std::string_view question, const std::vector<Message>& earlier) {
  const std::string text = to_valid_utf8(question);
  // "show me pictures of red pandas please" matches the first expression with "red pandas please",
  // which candidate cuts to "red pandas".
  for (const auto& re : expressions().subject) {
    std::string capture;
    if (RE2::PartialMatch(text, *re, &capture) && !capture.empty())
      if (auto found = candidate(capture)) return *found;
  }
  // "show me some pictures" names no subject, so the conversation is walked back from its end;
  // roles other than assistant and user are ignored.
  for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
    const std::string content = to_valid_utf8(it->content);
    std::optional<std::string> found;
    if (it->role == "assistant") found = from_assistant(content);
    else if (it->role == "user") found = from_user(content);
    if (found) return *found;
  }
  return std::string(question);
}

}  // namespace zentaro
