#include "support/brotli_fixture.hpp"

#include <brotli/encode.h>

namespace zentaro::testing {

std::string brotli_compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

FileTable::FileTable(std::vector<std::pair<std::string, std::string>> files) {
  for (auto& [path, content] : files) {
    const std::string& p = storage_.emplace_back(path);
    const std::string& c = storage_.emplace_back(brotli_compress(content));
    entries_.push_back({p, reinterpret_cast<const unsigned char*>(c.data()), c.size(), content.size()});
  }
}

}  // namespace zentaro::testing
