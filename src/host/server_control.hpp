#pragma once
// How the engine has the local inference server started and stopped: an
// interface, so the engine can be tested with a server of its own, and its
// one real implementation, the supervisor called on the worker pool.

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/result.hpp"

namespace zentaro {

class ServerSupervisor;

class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // Starts the server on a model file, replacing a running one; fails with
  // the host's text.
  virtual asio::awaitable<Result<void>> start_server(std::string model_path, std::uint64_t context_size) = 0;
  virtual asio::awaitable<Result<void>> stop_server() = 0;
};

// The supervisor's blocking calls, run on the worker pool and awaited from
// the core loop.
class SupervisedServer final : public ServerControl {
 public:
  SupervisedServer(ServerSupervisor& supervisor, asio::thread_pool::executor_type pool)
      : supervisor_(supervisor), pool_(pool) {}

  asio::awaitable<Result<void>> start_server(std::string model_path, std::uint64_t context_size) override;
  asio::awaitable<Result<void>> stop_server() override;

 private:
  ServerSupervisor& supervisor_;
  asio::thread_pool::executor_type pool_;
};

}  // namespace zentaro
