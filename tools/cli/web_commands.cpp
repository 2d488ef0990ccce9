#include <cstdio>

#include "cli_commands.hpp"

namespace zentaro::cli {

int search(const Args&) {
  std::fputs("search: not built yet\n", stderr);
  return 2;
}

int images(const Args&) {
  std::fputs("images: not built yet\n", stderr);
  return 2;
}

}  // namespace zentaro::cli
