#include "knowledge/pdf_reader.hpp"

#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace zentaro {

namespace {

void silence_poppler() {
  static std::once_flag once;
  // Poppler reports damaged files on stderr; its verdict reaches the caller
  // as the failure text instead.
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

Result<std::string> read_pdf_text(std::string_view bytes, const PdfPageCallback& on_page) {
  silence_poppler();
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return make_error("Invalid PDF structure: the file is damaged or is not a PDF");
  if (doc->is_locked()) return make_error("The PDF is password-protected");

  const int pages = doc->pages();
  std::string text;
  for (int i = 0; i < pages; ++i) {
    if (on_page) on_page(i + 1, pages);
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (page) {
      // The page's text in content order, its line breaks read as the
      // spaces between text items.
      const auto utf8 = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
      std::string_view page_text(utf8.data(), utf8.size());
      const auto first = page_text.find_first_not_of(" \t\r\n\f");
      const auto last = page_text.find_last_not_of(" \t\r\n\f");
      if (first != std::string_view::npos) page_text = page_text.substr(first, last - first + 1);
      else page_text = {};
      for (char c : page_text) text.push_back(c == '\n' || c == '\r' || c == '\f' ? ' ' : c);
    }
    text += "\n\n";
  }
  return text;
}

}  // namespace zentaro
