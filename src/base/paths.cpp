#include "base/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "base/product.hpp"

namespace zentaro {

namespace {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace

Result<std::filesystem::path> local_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The XDG rules ignore relative values.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / config::kIdentifier;
  auto home = home_dir();
  if (!home) return make_error("neither XDG_DATA_HOME nor HOME names a folder");
  return *home / ".local" / "share" / config::kIdentifier;
}

Result<std::filesystem::path> user_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / config::kIdentifier;
  auto home = home_dir();
  if (!home) return make_error("neither XDG_CACHE_HOME nor HOME names a folder");
  return *home / ".cache" / config::kIdentifier;
}

Result<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  return exe.parent_path();
}

}  // namespace zentaro
