// zentarogpt-bridge-types: prints the page's TypeScript declarations of the
// bridge, made from the native command table. `--check FILE` fails when FILE
// differs, so the page's types never drift from the table.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "app/command_table.hpp"

int main(int argc, char** argv) {
  const std::string ts = zentaro::bridge_typescript();
  if (argc == 3 && std::string(argv[1]) == "--check") {
    std::ifstream in(argv[2], std::ios::binary);
    std::string current{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (current == ts) return 0;
    std::fprintf(stderr, "%s is out of date; regenerate it with zentarogpt-bridge-types > %s\n", argv[2], argv[2]);
    return 1;
  }
  std::fwrite(ts.data(), 1, ts.size(), stdout);
  return 0;
}
