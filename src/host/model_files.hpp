#pragma once
// The model files the flows use: an interface, so the flows can be tested
// with files of their own, and its one real implementation, the model store
// called on the worker pool.

#include <functional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/listeners.hpp"
#include "base/result.hpp"
#include "host/model_store.hpp"

namespace zentaro {

class ModelFiles {
 public:
  virtual ~ModelFiles() = default;
  virtual asio::awaitable<Result<std::vector<LocalModel>>> list_models() = 0;
  // The finished file's full path.
  virtual asio::awaitable<Result<std::string>> download_model(std::string model_id, std::string url) = 0;
  virtual asio::awaitable<Result<void>> delete_model(std::string model_id) = 0;
  // Places a model file of this machine in the models folder (see
  // ModelStore::import_blocking); `on_copy` is told on the core loop before a
  // copy begins, and its progress is reported as a download's.
  virtual asio::awaitable<Result<ImportedModelFile>> import_model(
      std::string path, std::function<void(const ImportedModelFile&)> on_copy) = 0;
  // Progress of every running download, told on the core loop.
  virtual Subscription on_download_progress(std::function<void(const DownloadProgress&)> listener) = 0;
};

class StoredModelFiles final : public ModelFiles {
 public:
  // Progress is told on `loop`.
  StoredModelFiles(ModelStore& store, asio::thread_pool::executor_type pool, asio::any_io_executor loop)
      : store_(store), pool_(pool), loop_(std::move(loop)) {}

  asio::awaitable<Result<std::vector<LocalModel>>> list_models() override;
  asio::awaitable<Result<std::string>> download_model(std::string model_id, std::string url) override;
  asio::awaitable<Result<void>> delete_model(std::string model_id) override;
  asio::awaitable<Result<ImportedModelFile>> import_model(
      std::string path, std::function<void(const ImportedModelFile&)> on_copy) override;
  Subscription on_download_progress(std::function<void(const DownloadProgress&)> listener) override;

  // Any thread: a progress report of the store, told to the listeners on the
  // core loop.
  void report(const DownloadProgress& progress);

 private:
  ModelStore& store_;
  asio::thread_pool::executor_type pool_;
  asio::any_io_executor loop_;
  Listeners<DownloadProgress> progress_;
};

}  // namespace zentaro
