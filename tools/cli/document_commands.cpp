#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge_protocol.hpp"
#include "cli_commands.hpp"
#include "documents/document_processor.hpp"

namespace zentaro::cli {

namespace {

// A JSON string written a slice at a time, so a long text is never copied whole.
void write_json_string(std::ostream& out, std::string_view text) {
  constexpr std::size_t kSlice = std::size_t{1} << 20;
  out << '"';
  while (!text.empty()) {
    std::size_t cut = std::min(kSlice, text.size());
    // Cut before a UTF-8 continuation byte, never inside a character.
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = std::min(kSlice, text.size());
    const std::string quoted = dump_json(std::string(text.substr(0, cut)));
    out.write(quoted.data() + 1, static_cast<std::streamsize>(quoted.size() - 2));
    text.remove_prefix(cut);
  }
  out << '"';
}

}  // namespace

int extract(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: zentarogpt-cli extract FILE\n", stderr);
    return 2;
  }
  const std::filesystem::path file = args[0];
  // Mapped, not read: a large file is not held twice.
  auto processed = process_document_file_blocking(file.filename().string(), file, [](const std::string& status) {
    std::fprintf(stderr, "%s\n", status.c_str());
    std::fflush(stderr);
  });
  if (!processed) {
    std::fprintf(stderr, "%s\n", processed.error().c_str());
    return 1;
  }
  // {"text": ..., "chunks": [...]}, written piece by piece rather than built whole.
  std::cout << "{\"text\":";
  write_json_string(std::cout, processed->text);
  std::string().swap(processed->text);
  std::cout << ",\"chunks\":[";
  for (std::size_t i = 0; i < processed->chunks.size(); ++i)
    std::cout << (i ? "," : "") << dump_json(processed->chunks[i]);
  std::cout << "]}\n";
  return 0;
}

}  // namespace zentaro::cli
