// Arbitrary bytes into read_docx_text, which must turn anything into text or
// an error. Each input goes in twice: as the file itself, and as the
// word/document.xml of an otherwise well-formed archive, so that mutations
// reach the XML reading and not just the zip checks. Text that comes out
// goes on through normalising and chunking, as an upload does.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <zip.h>

#include "documents/chunking.hpp"
#include "documents/docx_reader.hpp"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "docx_fuzz: %s\n", what);
    std::abort();
  }
}

// An archive in memory holding `xml` as word/document.xml, stored as is.
std::string archive_with_document(std::string_view xml) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  require(buffer != nullptr, "zip_source_buffer_create");
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  require(archive != nullptr, "zip_open_from_source");
  zip_source_t* file = zip_source_buffer(archive, xml.data(), xml.size(), 0);
  require(file != nullptr, "zip_source_buffer");
  const zip_int64_t index = zip_file_add(archive, "word/document.xml", file, ZIP_FL_ENC_UTF_8);
  require(index >= 0, "zip_file_add");
  require(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) == 0,
          "zip_set_file_compression");
  require(zip_close(archive) == 0, "zip_close");

  std::string bytes;
  require(zip_source_open(buffer) == 0, "zip_source_open");
  char block[4096];
  zip_int64_t n;
  while ((n = zip_source_read(buffer, block, sizeof block)) > 0) bytes.append(block, static_cast<std::size_t>(n));
  require(n == 0, "zip_source_read");
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

void read_and_chunk(std::string_view bytes) {
  auto text = zentaro::read_docx_text(bytes);
  if (!text) {
    require(!text.error().empty(), "empty error message");
    return;
  }
  const auto chunks = zentaro::split_into_chunks(zentaro::normalise_text(*text));
  for (const auto& chunk : chunks) require(!chunk.empty(), "empty chunk");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_and_chunk(input);
  read_and_chunk(archive_with_document(input));
  return 0;
}
