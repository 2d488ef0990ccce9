#include "knowledge/document_processor.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "base/event_loop.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "knowledge/chunking.hpp"
#include "knowledge/docx_reader.hpp"
#include "knowledge/pdf_reader.hpp"

namespace zentaro {

namespace {

Result<std::string> extract(std::string_view name, std::string_view extension, std::string_view bytes,
                            const StatusCallback& report) {
  if (extension == "pdf") {
    report("Reading PDF...");
    return read_pdf_text(bytes, [&](int page, int pages) {
      report("Extracting PDF page " + std::to_string(page) + " of " + std::to_string(pages) + "...");
    });
  }
  if (extension == "docx") {
    report("Extracting Word Document...");
    return read_docx_text(bytes);
  }
  if (extension == "txt") {
    report("Reading Text File...");
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return to_valid_utf8(bytes);
  }
  if (extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "webp") {
    report("Performing OCR on Image (this may take a moment)...");
    auto recognised = recognise_image_text(bytes, report);
    std::string text;
    if (recognised) {
      text = std::move(recognised).value();
    } else {
      app_log()->warn("Tesseract OCR failed: {}", recognised.error());
    }
    if (trim(text).empty()) {
      text = "[Image file: " + std::string(name) +
             "]\nThis image does not contain extractable text, or the OCR engine could not recognize any "
             "characters. You can still reference this file in your questions.";
    }
    return text;
  }
  return make_error("Unsupported file type: " + std::string(extension));
}

}  // namespace

std::string file_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return unicode_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
}

Result<ProcessedDocument> process_document_blocking(std::string_view file_name, std::string_view bytes,
                                           const StatusCallback& status) {
  auto report = [&](const std::string& text) {
    if (status) status(text);
  };
  auto fail = [&](const std::string& reason) {
    return make_error("Failed to process " + std::string(file_name) + ": " + reason);
  };
  auto raw = extract(file_name, file_extension(file_name), bytes, report);
  if (!raw) return fail(raw.error());
  report("Cleaning and chunking text...");
  std::string text = normalise_text(raw.value());
  if (utf16_length(text) < 10) return fail(std::string(kNoReadableText));
  auto chunks = split_into_chunks(text);
  if (chunks.empty()) chunks.push_back(text);
  return ProcessedDocument{std::move(text), std::move(chunks)};
}

asio::awaitable<Result<ProcessedDocument>> process_document(asio::thread_pool::executor_type pool,
                                                           std::string file_name, std::string bytes,
                                                           StatusCallback status) {
  auto home = co_await asio::this_coro::executor;
  auto job = [home, name = std::move(file_name), data = std::move(bytes), status] {
    return process_document_blocking(name, data, [&](const std::string& text) {
      if (status) asio::post(home, [status, text] { status(text); });
    });
  };
  auto result = co_await run_blocking(pool, std::move(job));
  co_return result;
}

}  // namespace zentaro
