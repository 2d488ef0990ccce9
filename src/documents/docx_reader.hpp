#pragma once
// The raw text of a Word document: its paragraphs in document order, then
// those of its footnotes and then of its endnotes, each followed by a blank
// line. Headers, footers and comments stay out.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentaro {

// A document whose entries claim more than this uncompressed is refused.
inline constexpr std::uint64_t kDocxMaxUncompressed = 200ull * 1024 * 1024;

Result<std::string> read_docx_text(std::string_view bytes);

}  // namespace zentaro
