/*
 * Chooses a reader by file name extension, then passes its raw text through normalising, a minimum
 * length test and chunking. The blocking functions do this on the calling thread; the coroutines
 * wrap them in a job for the pool and post status texts back to the executor they were awaited on.
 * A file on disk is mapped and then takes the same path as bytes in memory. Failures return as
 * errors naming the file, but an image whose OCR fails yields placeholder text instead.
 */
#include "documents/document_processor.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "base/event_loop.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "documents/chunking.hpp"
#include "documents/docx_reader.hpp"
#include "documents/document_types.hpp"
#include "documents/pdf_reader.hpp"

namespace zentaro {

namespace {

Result<std::string> read_pdf(std::string_view bytes, const StatusCallback& report) {
  report("Reading PDF...");
  TextRecogniser ocr;  // loaded only for a page without text
  return read_pdf_text(
      bytes, {.on_page =
                  [&](int page, int pages) {
                    report("Extracting PDF page " + std::to_string(page) + " of " + std::to_string(pages) + "...");
                  },
              .read_picture =
                  [&](int page, int pages, const GrayPicture& picture) {
                    report("OCR of PDF page " + std::to_string(page) + " of " + std::to_string(pages) + "...");
                    return ocr.read_picture(picture);
                  }});
}

Result<std::string> read_text_file(std::string_view bytes, const StatusCallback& report) {
  report("Reading Text File...");
  // A UTF-16 byte-order mark (Notepad's "Unicode") is a sure sign; anything else is UTF-8.
  if (bytes.starts_with("\xFF\xFE")) return utf16_to_utf8(bytes.substr(2), false);
  // The flag tells the byte order: true for FE FF, which is big-endian, and false for FF FE. Both
  // calls skip the two bytes of the mark.
  if (bytes.starts_with("\xFE\xFF")) return utf16_to_utf8(bytes.substr(2), true);
  // Dropped so that the mark does not become the first character of the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return to_valid_utf8(bytes);
}

// Never returns an error: a failed OCR is logged and treated like an image without text. The
// placeholder is long enough to pass the length test in process_document_blocking, so such an
// image still becomes a document.
Result<std::string> read_image(std::string_view name, std::string_view bytes, const StatusCallback& report) {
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

Result<std::string> extract(std::string_view name, std::string_view extension, std::string_view bytes,
                            const StatusCallback& report) {
  // The table is compared exactly, so the extension must already be lower case, as file_extension
  // returns it.
  const DocumentType* type = find_document_type(extension);
  if (!type) return make_error("Unsupported file type: " + std::string(extension));
  switch (type->kind) {
    case DocumentKind::pdf: return read_pdf(bytes, report);
    case DocumentKind::word:
      report("Extracting Word Document...");
      return read_docx_text(bytes);
    case DocumentKind::text: return read_text_file(bytes, report);
    case DocumentKind::image: return read_image(name, bytes, report);
  }
  return make_error("Unsupported file type: " + std::string(extension));
}

// A read-only mapping of a whole file, undone when it goes.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return make_error(std::strerror(error));
    }
    MappedFile mapped;
    mapped.size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null data_ and is never unmapped.
    if (mapped.size_ > 0) {
      void* at = mmap(nullptr, mapped.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      // Read before close for the same reason; it means something only if mmap failed. The mapping
      // stays valid once the descriptor is closed.
      const int error = errno;
      ::close(fd);
      if (at == MAP_FAILED) return make_error(std::strerror(error));
      mapped.data_ = static_cast<const char*>(at);
    } else {
      ::close(fd);
    }
    return mapped;
  }
  MappedFile() = default;
  // Empties the source, so that just one object unmaps the region.
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) munmap(const_cast<char*>(data_), size_);
  }
  // The view is good only while this object lives. An empty file gives an empty view with a
  // non-null pointer.
  std::string_view bytes() const { return {data_ ? data_ : "", size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// "Report.PDF" gives "pdf", "a.tar.gz" gives "gz", "README" gives "readme" and a name ending in
// "." gives "".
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
  // Swapping with a temporary releases the buffer, which clear() need not do.
  std::string().swap(raw.value());  // gone before the chunks are made
  if (utf16_length(text) < 10) return fail(std::string(kNoReadableText));
  auto chunks = split_into_chunks(text);
  // Text of 10 to 50 units passes the test above, yet its chunks are all dropped as too short. A
  // 30-unit note thus becomes its own single chunk, which keeps the list from being empty.
  if (chunks.empty()) chunks.push_back(text);
  return ProcessedDocument{std::move(text), std::move(chunks)};
}

Result<ProcessedDocument> process_document_file_blocking(std::string_view file_name, const std::filesystem::path& file,
                                                        const StatusCallback& status) {
  // Must outlive the call below, which reads straight from the mapping.
  auto mapped = MappedFile::open(file);
  if (!mapped) return make_error("Failed to process " + std::string(file_name) + ": " + mapped.error());
  return process_document_blocking(file_name, mapped->bytes(), status);
}

asio::awaitable<Result<ProcessedDocument>> process_document(asio::thread_pool::executor_type pool,
                                                           std::string file_name, std::string bytes,
                                                           StatusCallback status) {
  auto home = co_await asio::this_coro::executor;
  // The job owns the name and bytes because it runs on another thread.
  auto job = [home, name = std::move(file_name), data = std::move(bytes), status] {
    return process_document_blocking(name, data, [&](const std::string& text) {
      // Copies the callback and the text, since the worker's string may be gone when the handler
      // runs.
      if (status) asio::post(home, [status, text] { status(text); });
    });
  };
  auto result = co_await run_blocking(pool, std::move(job));
  co_return result;
}

asio::awaitable<Result<ProcessedDocument>> process_document_file(asio::thread_pool::executor_type pool,
                                                                std::string file_name, std::filesystem::path file,
                                                                StatusCallback status) {
  auto home = co_await asio::this_coro::executor;
  // Only the path travels to the pool, so opening, mapping and reading the file all happen on the
  // worker.
  auto job = [home, name = std::move(file_name), file = std::move(file), status] {
    return process_document_file_blocking(name, file, [&](const std::string& text) {
      if (status) asio::post(home, [status, text] { status(text); });
    });
  };
  auto result = co_await run_blocking(pool, std::move(job));
  co_return result;
}

}  // namespace zentaro
