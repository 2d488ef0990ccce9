#pragma once
// The models folder on disk: list, download (with progress reports) and
// delete. Every call looks at the disk afresh.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace zentaro {

// One model file in the models folder.
struct LocalModel {
  std::string name;  // the file name
  std::string path;  // the full path
  std::uint64_t size = 0;
  bool operator==(const LocalModel&) const = default;
};

// Reported while a download runs: whole percent of `total` bytes.
struct DownloadProgress {
  std::string model_id;
  std::uint64_t progress = 0;
  std::uint64_t total = 0;
};

struct ModelStoreOptions {
  // The application's local data folder; the models folder is "models" in it.
  std::function<Result<std::filesystem::path>()> data_dir;
  const Clock* clock = nullptr;
  // Called on the downloading worker thread; must not block for long.
  std::function<void(const DownloadProgress&)> on_progress;
  // Set when the program ends: running downloads stop at once.
  const std::atomic<bool>* cancel = nullptr;
};

class ModelStore {
 public:
  explicit ModelStore(ModelStoreOptions options);

  // Each runs on a worker thread and may block.
  Result<std::vector<LocalModel>> list_blocking() const;
  // The finished file's full path.
  Result<std::string> download_blocking(const std::string& model_id, const std::string& url);
  // Whether there was a file to delete.
  Result<bool> remove_blocking(const std::string& model_id);

 private:
  ModelStoreOptions options_;
  std::mutex active_mutex_;
  std::set<std::string> active_;  // ids being downloaded
};

}  // namespace zentaro
