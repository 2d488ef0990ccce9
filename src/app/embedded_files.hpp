#pragma once
// The interface files compiled into the executable, Brotli-compressed at build
// time, looked up by path the way a single-page application expects.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentaro {

struct EmbeddedFile {
  std::string_view path;  // with a leading "/"
  const unsigned char* data;
  std::size_t size;       // compressed size
  std::size_t original_size;
};

struct ServedFile {
  std::string_view path;  // the table entry that answered
  std::string content_type;
  std::string body;       // decompressed bytes
};

class EmbeddedFiles {
 public:
  explicit EmbeddedFiles(std::span<const EmbeddedFile> table) : table_(table) {}

  // Tries the path, then path + ".html", then path + "/index.html", then the
  // start page. A route inside the page therefore gets the start page.
  const EmbeddedFile* lookup(std::string_view request_path) const;

  // lookup + decompression. Fails only when the table has no start page or an
  // entry does not decompress.
  Result<ServedFile> serve(std::string_view request_path) const;

 private:
  const EmbeddedFile* find(std::string_view key) const;
  std::span<const EmbeddedFile> table_;
};

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                      std::size_t original_size);

std::string content_type_for(std::string_view path);

}  // namespace zentaro
