#pragma once
// A small file of text settings (a JSON object of texts) in the local data
// folder. Read once when opened; every write replaces the file through a
// temporary file and a rename, so a crash leaves the old or the new file.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "base/result.hpp"

namespace zentaro {

inline constexpr std::string_view kSettingsFileName = "settings.json";

class SettingsFile {
 public:
  // Blocking. A missing file reads as empty; one that does not parse as an
  // object of texts reads as empty too (logged) and is replaced by the next write.
  explicit SettingsFile(std::filesystem::path file);

  std::optional<std::string> get(const std::string& key) const;
  // Blocking; calls must not overlap.
  Result<void> set_blocking(const std::string& key, std::string value);

 private:
  std::filesystem::path file_;
  std::map<std::string, std::string> values_;
};

// Writes settings in order on the worker pool, so no caller waits for the
// disk. The latest value of a key wins; a value not yet written when the
// program ends is written by flush(), and one whose write failed is tried
// again with the next.
class SettingsWriter {
 public:
  // `on_failure` hears, on a worker thread, the text of a write that failed.
  SettingsWriter(SettingsFile& file, asio::thread_pool::executor_type pool,
                 std::function<void(const std::string&)> on_failure = {})
      : file_(file), strand_(pool), on_failure_(std::move(on_failure)) {}

  // Any thread.
  void set(std::string key, std::string value);
  // Blocking: writes what is still waiting. For the end of the program.
  void flush();

 private:
  void write_pending();

  SettingsFile& file_;
  asio::strand<asio::thread_pool::executor_type> strand_;
  std::function<void(const std::string&)> on_failure_;
  std::mutex pending_mutex_;
  std::map<std::string, std::string> pending_;
  std::mutex write_mutex_;  // one write of the file at a time
};

}  // namespace zentaro
