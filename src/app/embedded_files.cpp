#include "app/embedded_files.hpp"

#include <array>
#include <utility>

#include <brotli/decode.h>

#include "base/product.hpp"

namespace zentaro {

namespace {

// Request paths arrive with or without a leading slash, and may carry a
// query or fragment from the page's own links.
std::string normalise(std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  std::string out;
  if (path.empty() || path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

}  // namespace

const EmbeddedFile* EmbeddedFiles::find(std::string_view key) const {
  for (const auto& f : table_)
    if (f.path == key) return &f;
  return nullptr;
}

const EmbeddedFile* EmbeddedFiles::lookup(std::string_view request_path) const {
  std::string path = normalise(request_path);
  std::string stem = path;
  while (stem.size() > 1 && stem.back() == '/') stem.pop_back();
  const std::array<std::string, 3> candidates{path, stem + ".html", (stem == "/" ? "" : stem) + "/index.html"};
  for (const auto& c : candidates)
    if (const auto* f = find(c)) return f;
  return find("/" + std::string(config::kStartPage));
}

Result<ServedFile> EmbeddedFiles::serve(std::string_view request_path) const {
  const EmbeddedFile* f = lookup(request_path);
  if (!f) return make_error("No embedded start page");
  auto body = brotli_decompress(f->data, f->size, f->original_size);
  if (!body) return make_error("Embedded file " + std::string(f->path) + " is damaged: " + body.error());
  return ServedFile{f->path, content_type_for(f->path), std::move(body).value()};
}

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                      std::size_t original_size) {
  std::string out(original_size, '\0');
  std::size_t decoded = original_size;
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(size, data, &decoded, dst) != BROTLI_DECODER_RESULT_SUCCESS)
    return make_error("invalid Brotli stream");
  if (decoded != original_size) return make_error("unexpected decompressed size");
  return out;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : kTypes)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  return "application/octet-stream";
}

}  // namespace zentaro
