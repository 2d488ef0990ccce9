#pragma once
// A small table of embedded files for tests, compressed the way the build does.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "app/embedded_files.hpp"

namespace zentaro::testing {

class FileTable {
 public:
  FileTable(std::vector<std::pair<std::string, std::string>> files);
  std::span<const EmbeddedFile> table() const { return entries_; }

 private:
  std::deque<std::string> storage_;  // stable addresses for paths and bytes
  std::vector<EmbeddedFile> entries_;
};

std::string brotli_compress(const std::string& data);

}  // namespace zentaro::testing
