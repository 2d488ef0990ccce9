// zentarogpt-cli: developer commands over the core, for debugging and
// benchmarks. The desktop program itself reads no options.
//
//   zentarogpt-cli extract FILE                  text and chunks of a document, as JSON
//   zentarogpt-cli embed [--model-dir DIR]       one embedding per stdin line
//   zentarogpt-cli rank [--model-dir DIR] [--top N] QUESTION
//                                                rank the DocumentChunk records on stdin as a
//                                                question does: cosine and BM25 fused, each
//                                                method's own rank beside the result
//   zentarogpt-cli search QUERY                  web search context and sources
//   zentarogpt-cli images QUERY                  image search results

#include <cstdio>
#include <string>
#include <string_view>

#include "cli_commands.hpp"

namespace {

struct Subcommand {
  std::string_view name;
  int (*run)(const zentaro::cli::Args&);
};

constexpr Subcommand kSubcommands[] = {
    {"extract", zentaro::cli::extract}, {"embed", zentaro::cli::embed},   {"rank", zentaro::cli::rank},
    {"search", zentaro::cli::search},   {"images", zentaro::cli::images},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    for (const auto& sub : kSubcommands) {
      if (sub.name == argv[1]) return sub.run(zentaro::cli::Args(argv + 2, argv + argc));
    }
  }
  std::fputs("usage: zentarogpt-cli extract|embed|rank|search|images ...\n", stderr);
  return 2;
}
