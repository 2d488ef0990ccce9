#pragma once
// Normalising extracted text and cutting it into overlapping chunks. Lengths
// and positions count UTF-16 code units, as the page's strings do.

#include <string>
#include <string_view>
#include <vector>

namespace zentaro {

inline constexpr std::size_t kChunkLength = 1200;
inline constexpr std::size_t kChunkOverlap = 200;
inline constexpr std::size_t kEarliestCut = 600;
inline constexpr std::size_t kShortestChunk = 51;  // a chunk must be longer than 50

// CRLF to LF; three or more LFs to two; runs of spaces to one; trimmed.
std::string normalise_text(std::string_view text);

// The chunks of `text` (UTF-8), in order; chunks of 50 units or fewer are dropped.
std::vector<std::string> split_into_chunks(std::string_view text);

}  // namespace zentaro
