#include "documents/pdf_reader.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page.h>
#include <poppler-page-renderer.h>

#include "base/log.hpp"

namespace zentaro {

namespace {

void silence_poppler() {
  static std::once_flag once;
  // Poppler reports damaged files on stderr; its verdict reaches the caller
  // as the failure text instead.
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f");
  const auto last = text.find_last_not_of(" \t\r\n\f");
  return first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
}

// The page in grey at the reading resolution, or lower where a very large
// page would pass the picture size limit.
poppler::image render(const poppler::page& page) {
  const poppler::rectf box = page.page_rect();
  const double square_inches = (box.width() / 72.0) * (box.height() / 72.0);
  double dpi = kPdfPictureDpi;
  if (square_inches > 0 && square_inches * dpi * dpi > static_cast<double>(kOcrMaxPixels))
    dpi = std::floor(std::sqrt(static_cast<double>(kOcrMaxPixels) / square_inches));
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_gray8);
  return renderer.render_page(&page, dpi, dpi);
}

std::string read_picture(const poppler::page& page, int number, int pages, const PdfReading& reading) {
  const poppler::image image = render(page);
  if (!image.is_valid()) {
    app_log()->warn("PDF page {} could not be rendered", number);
    return {};
  }
  const GrayPicture picture{.width = image.width(),
                            .height = image.height(),
                            .bytes_per_row = image.bytes_per_row(),
                            .pixels = reinterpret_cast<const unsigned char*>(image.const_data()),
                            .dpi = static_cast<int>(std::lround(image.width() * 72.0 / page.page_rect().width()))};
  auto text = reading.read_picture(number, pages, picture);
  if (!text) {
    app_log()->warn("OCR of PDF page {} failed: {}", number, text.error());
    return {};
  }
  return std::move(text).value();
}

}  // namespace

Result<std::string> read_pdf_text(std::string_view bytes, const PdfReading& reading) {
  silence_poppler();
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return make_error("Invalid PDF structure: the file is damaged or is not a PDF");
  if (doc->is_locked()) return make_error("The PDF is password-protected");

  const int pages = doc->pages();
  std::string text;
  for (int i = 0; i < pages; ++i) {
    if (reading.on_page) reading.on_page(i + 1, pages);
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (page) {
      // The page's text in content order, its line breaks read as the
      // spaces between text items.
      const auto utf8 = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
      std::string_view page_text = trimmed(std::string_view(utf8.data(), utf8.size()));
      if (page_text.empty() && reading.read_picture) {
        // A scanned page: its picture, read by OCR, keeps its own line breaks.
        text += trimmed(read_picture(*page, i + 1, pages, reading));
      } else {
        for (char c : page_text) text.push_back(c == '\n' || c == '\r' || c == '\f' ? ' ' : c);
      }
    }
    text += "\n\n";
  }
  return text;
}

}  // namespace zentaro
