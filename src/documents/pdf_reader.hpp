#pragma once
// PDF text through Poppler, page by page: each page's text items joined by
// single spaces and followed by a blank line. A page with no text layer (a
// scan) can be read from its picture instead, one page at a time.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "documents/ocr.hpp"

namespace zentaro {

// The resolution pages without text are rendered at.
inline constexpr int kPdfPictureDpi = 300;

struct PdfReading {
  // Called before each page with its number (from 1) and the page count.
  std::function<void(int page, int pages)> on_page;
  // Reads the picture of a page whose text layer is empty. Unset, or failing,
  // the page stays empty.
  std::function<Result<std::string>(int page, int pages, const GrayPicture& picture)> read_picture;
};

Result<std::string> read_pdf_text(std::string_view bytes, const PdfReading& reading);

}  // namespace zentaro
