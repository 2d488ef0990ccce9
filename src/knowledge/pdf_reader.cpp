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
      bool first = true;
      for (const auto& box : page->text_list()) {
        const auto utf8 = box.text().to_utf8();
        if (!first) text.push_back(' ');
        first = false;
        text.append(utf8.data(), utf8.size());
      }
    }
    text += "\n\n";
  }
  return text;
}

}  // namespace zentaro
