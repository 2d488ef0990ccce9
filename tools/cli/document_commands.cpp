#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge_protocol.hpp"
#include "cli_commands.hpp"
#include "knowledge/document_processor.hpp"

namespace zentaro::cli {

int extract(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: zentarogpt-cli extract FILE\n", stderr);
    return 2;
  }
  const std::filesystem::path file = args[0];
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "Failed to process %s: the file could not be read\n", file.filename().c_str());
    return 1;
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto processed = process_document_blocking(file.filename().string(), bytes, [](const std::string& status) {
    std::fprintf(stderr, "%s\n", status.c_str());
    std::fflush(stderr);
  });
  if (!processed) {
    std::fprintf(stderr, "%s\n", processed.error().c_str());
    return 1;
  }
  const nlohmann::json out{{"text", processed->text}, {"chunks", processed->chunks}};
  std::cout << dump_json(out) << "\n";
  return 0;
}

}  // namespace zentaro::cli
