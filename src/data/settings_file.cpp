/*
 * Holds text settings in a map and mirrors them to a JSON file that is rewritten whole for each
 * changed value. SettingsWriter gathers values in pending_, and each set() posts a drain to the
 * strand. flush() drains on the caller's own thread, outside the strand, so write_mutex_ is what
 * keeps two drains apart.
 */
#include "data/settings_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace zentaro {

namespace {

std::string reason(int err) { return std::error_code(err, std::generic_category()).message(); }

// Succeeds only once the bytes are synced and the descriptor closed. Mode 0600 gives a newly
// created file to its owner alone.
Result<void> write_whole(const std::filesystem::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("Failed to write the settings: " + reason(errno));
  std::string_view rest(text);
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return make_error("Failed to write the settings: " + reason(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Syncing before the caller's rename keeps the new name from pointing at data that a crash could
  // still lose.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return make_error("Failed to write the settings: " + reason(err));
  }
  if (::close(fd) != 0) return make_error("Failed to write the settings: " + reason(errno));
  return {};
}

}  // namespace

SettingsFile::SettingsFile(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, a parse failure gives a discarded value, which is_object() rejects
  // like any other non-object.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (!parsed.is_object()) {
    app_log()->warn("Settings file {} is not readable; using defaults", file_.string());
    return;
  }
  for (const auto& [key, value] : parsed.items()) {
    // Values that are not strings are skipped, so the next write drops them from the file.
    if (value.is_string()) values_[key] = value.get<std::string>();
  }
}

std::optional<std::string> SettingsFile::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Result<void> SettingsFile::set_blocking(const std::string& key, std::string value) {
  auto next = values_;  // kept only once written
  next[key] = std::move(value);
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return make_error("Failed to write the settings: " + ec.message());
  // The temporary file sits in the same folder because rename() replaces a file atomically only
  // within one file system.
  auto temporary = file_;
  temporary += ".tmp";
  // A write that fails (a full disk) leaves the old file as it was and no
  // temporary file behind.
  if (auto written = write_whole(temporary, nlohmann::json(next).dump(2) + "\n"); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), file_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return make_error("Failed to write the settings: " + reason(err));
  }
  values_ = std::move(next);
  return {};
}

void SettingsWriter::set(std::string key, std::string value) {
  {
    std::lock_guard lock(pending_mutex_);
    pending_[std::move(key)] = std::move(value);
  }
  // Two quick calls may post two drains; the first takes both values and the second finds nothing.
  // The job holds a bare `this`, so the writer must outlive it.
  asio::post(strand_, [this] { write_pending(); });
}

void SettingsWriter::flush() { write_pending(); }

void SettingsWriter::write_pending() {
  std::lock_guard writing(write_mutex_);
  std::map<std::string, std::string> batch;
  {
    // Swapping the map out keeps set() from waiting on this lock during disk writes.
    std::lock_guard lock(pending_mutex_);
    batch.swap(pending_);
  }
  for (auto& [key, value] : batch) {
    if (file_.get(key) == value) continue;
    auto written = file_.set_blocking(key, value);
    if (written) continue;
    app_log()->warn("Failed to store the setting {}: {}", key, written.error());
    // Runs with write_mutex_ held but pending_mutex_ free: the listener may call set(), but not
    // flush(), which would lock write_mutex_ again on the same thread.
    if (on_failure_) on_failure_(written.error());
    std::lock_guard lock(pending_mutex_);
    pending_.try_emplace(key, std::move(value));  // unless a newer value came meanwhile
  }
}

}  // namespace zentaro
