#include <cstdio>

#include "cli_commands.hpp"

namespace zentaro::cli {

int embed(const Args&) {
  std::fputs("embed: not built yet\n", stderr);
  return 2;
}

int rank(const Args&) {
  std::fputs("rank: not built yet\n", stderr);
  return 2;
}

}  // namespace zentaro::cli
