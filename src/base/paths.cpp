#include "base/paths.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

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

std::filesystem::path private_files_dir(const std::filesystem::path& executable_dir, std::string_view kind,
                                        std::string_view name) {
  // The installed place first: a program of the same name that happens to sit
  // beside an installed executable (say, in /usr/local/bin) is not ours.
  const auto installed = executable_dir.parent_path() / kind / config::kPackageName;
  std::error_code ec;
  if (std::filesystem::exists(installed / name, ec)) return installed;
  return executable_dir;
}

namespace {

constexpr std::size_t kMaxFileNameBytes = 200;

// The longest prefix of `text` of at most `bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// "name.png" as {"name", ".png"}; a leading dot starts no extension.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string safe_file_name(std::string_view wanted) {
  std::string name;
  name.reserve(wanted.size());
  for (const char c : wanted) {
    const auto u = static_cast<unsigned char>(c);
    name.push_back(c == '/' || u < 0x20 || u == 0x7F ? '_' : c);
  }
  if (name.size() > kMaxFileNameBytes) {
    auto [stem, ext] = split_extension(name);
    if (ext.size() > 16) ext.clear();
    name = std::string(utf8_prefix(stem, kMaxFileNameBytes - ext.size())) + ext;
  }
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

std::filesystem::path free_file_path(const std::filesystem::path& folder, std::string_view wanted) {
  const std::string name = safe_file_name(wanted);
  std::error_code ec;
  auto path = folder / name;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
  const auto [stem, ext] = split_extension(name);
  for (int n = 1;; ++n) {
    path = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
  }
}

}  // namespace zentaro
