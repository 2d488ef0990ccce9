// zentarogpt-cli: developer commands over the core, for debugging and
// benchmarks. The desktop program itself reads no options.
//
//   zentarogpt-cli extract FILE   text and chunks of a document, as JSON

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge_protocol.hpp"
#include "knowledge/document_processor.hpp"

namespace {

int usage() {
  std::fputs("usage: zentarogpt-cli extract FILE\n", stderr);
  return 2;
}

int extract(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "Failed to process %s: the file could not be read\n", file.filename().c_str());
    return 1;
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto processed = zentaro::process_document(file.filename().string(), bytes, [](const std::string& status) {
    std::fprintf(stderr, "%s\n", status.c_str());
    std::fflush(stderr);
  });
  if (!processed) {
    std::fprintf(stderr, "%s\n", processed.error().c_str());
    return 1;
  }
  const nlohmann::json out{{"text", processed->text}, {"chunks", processed->chunks}};
  std::cout << zentaro::dump_json(out) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "extract") return extract(argv[2]);
  return usage();
}
