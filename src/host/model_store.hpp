#pragma once
// The models folder on disk and its three host commands: list, download
// (with progress events) and delete. Every call looks at the disk afresh.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/events.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"

namespace zentaro {

struct ModelStoreOptions {
  // The application's local data folder; the models folder is "models" in it.
  std::function<Result<std::filesystem::path>()> data_dir;
  const Clock* clock = nullptr;
  EventSink* events = nullptr;
  // Set when the program ends: running downloads stop at once.
  const std::atomic<bool>* cancel = nullptr;
};

class ModelStore {
 public:
  explicit ModelStore(ModelStoreOptions options);

  // Each runs on a worker thread and may block.
  Result<nlohmann::json> list() const;
  Result<nlohmann::json> download(const std::string& model_id, const std::string& url);
  Result<nlohmann::json> remove(const std::string& model_id);

 private:
  ModelStoreOptions options_;
  std::mutex active_mutex_;
  std::set<std::string> active_;  // ids being downloaded
};

void register_model_store_commands(Dispatcher& dispatcher, ModelStore& store);

}  // namespace zentaro
