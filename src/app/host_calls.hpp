#pragma once
// The host's side of the engine and the flows: the server and the model
// files, reached through the same host commands the page calls, so their
// arguments and failure texts are identical on both paths.

#include "app/dispatcher.hpp"
#include "base/listeners.hpp"
#include "conversation/flow_services.hpp"
#include "engine/server_control.hpp"

namespace zentaro {

class HostCalls final : public ServerControl, public ModelFiles {
 public:
  explicit HostCalls(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

  asio::awaitable<Result<void>> start_server(std::string model_path, std::uint64_t context_size) override;
  asio::awaitable<Result<void>> stop_server() override;

  asio::awaitable<Result<std::vector<LocalModel>>> list_models() override;
  asio::awaitable<Result<std::string>> download_model(std::string model_id, std::string url) override;
  asio::awaitable<Result<void>> delete_model(std::string model_id) override;
  Subscription on_download_progress(std::function<void(const DownloadProgress&)> listener) override;

  // Core loop only: a progress report of the model store.
  void report(const DownloadProgress& progress) { progress_.notify(progress); }

 private:
  Dispatcher& dispatcher_;
  Listeners<DownloadProgress> progress_;
};

}  // namespace zentaro
