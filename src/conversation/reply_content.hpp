#pragma once
// The stored form of an assistant message's content: an optional sources
// block at the start, the reply text, an optional diagram block at the end.
// The blocks are marked in the text itself, so text from outside (the model's
// reply, search results, the model's diagram) is neutralised before it is
// placed in a reply: no marker appears in stored content except where the
// core writes one.
//
// - JSON of the blocks: every "[" inside a JSON string is written \u005b. It
//   is the same JSON value to any reader, and no marker can be spelled inside it.
// - The model's diagram text (not always JSON): each marker's "[" is written
//   \u005b, a JSON escape inside the JSON strings where markers could stand.
// - The reply text: a marker the model writes gets a word joiner (U+2060)
//   before its "]". It reads as the same visible text; the page drops the
//   joiner again when it draws the reply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zentaro {

inline constexpr std::string_view kSourcesStart = "[SOURCES_START]";
inline constexpr std::string_view kSourcesEnd = "[SOURCES_END]";
// The diagram block's markers, and how the core writes the block around the
// diagram text.
inline constexpr std::string_view kDiagramStartMarker = "[DIAGRAM_START]";
inline constexpr std::string_view kDiagramEndMarker = "[DIAGRAM_END]";
inline constexpr std::string_view kDiagramStart = "\n\n[DIAGRAM_START]\n";
inline constexpr std::string_view kDiagramEnd = "\n[DIAGRAM_END]";
// The word joiner that breaks a marker in the reply text.
inline constexpr std::string_view kMarkerBreak = "\u2060";

// A piece of the model's reply as it is kept: every marker that the piece
// completes, read together with the reply text kept before it (`before`), has
// kMarkerBreak placed before its closing "]". Works piece by piece: a marker
// split across pieces is caught in the piece that ends it.
std::string neutralise_reply_piece(std::string_view before, std::string_view piece);
// A whole text from outside that becomes reply text (an error's message).
std::string neutralise_reply_text(std::string_view text);

// Compact JSON with every "[" inside its strings written as \u005b.
std::string escape_json_brackets(std::string_view json);

// The model's diagram text with the "[" of every marker written as \u005b.
std::string escape_diagram_markers(std::string_view text);

// Where the JSON value that starts at `from` (after white space) ends, read
// by its brackets and strings; npos when there is none, or when it nests
// deeper than 32 levels (no block the core writes does). Linear in the text.
std::size_t json_value_end(std::string_view text, std::size_t from);

// Where the sources block at the very start of `content` ends, read by its
// structure: the start marker, one JSON value, the end marker. None when
// the content does not start with such a block.
std::optional<std::size_t> sources_block_end(std::string_view content);

}  // namespace zentaro
