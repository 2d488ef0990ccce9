#include "base/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "app/config.hpp"

namespace zentaro {

namespace {

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
}

}  // namespace

std::filesystem::path local_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The XDG rules ignore relative values.
  std::filesystem::path base = (xdg && xdg[0] == '/') ? std::filesystem::path(xdg)
                                                      : home_dir() / ".local" / "share";
  return base / config::kIdentifier;
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace zentaro
