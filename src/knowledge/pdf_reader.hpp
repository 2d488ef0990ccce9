#pragma once
// PDF text through Poppler, page by page: each page's text items joined by
// single spaces and followed by a blank line.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentaro {

// Called before each page with its number (from 1) and the page count.
using PdfPageCallback = std::function<void(int page, int pages)>;

Result<std::string> read_pdf_text(std::string_view bytes, const PdfPageCallback& on_page);

}  // namespace zentaro
