#pragma once
// How the engine has the local inference server started and stopped, and
// hears of its end: an interface, so the engine can be tested with a server
// of its own, and its one real implementation, the supervisor called on the
// worker pool.

#include <cstdint>
#include <functional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/listeners.hpp"
#include "base/result.hpp"
#include "host/server_supervisor.hpp"

namespace zentaro {

class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // Starts the server on a model file, replacing a running one; gives the
  // number of this start, which the server's end report carries, or fails
  // with the host's text.
  virtual asio::awaitable<Result<std::uint64_t>> start_server(std::string model_path, std::uint64_t context_size) = 0;
  virtual asio::awaitable<Result<void>> stop_server() = 0;
  // The end of every started server, told on the core loop the moment the
  // child has ended, whatever ended it.
  virtual Subscription on_server_end(std::function<void(const ServerEnd&)> listener) = 0;
};

// The supervisor's blocking calls, run on the worker pool and awaited from
// the core loop; its end reports are told on the core loop.
class SupervisedServer final : public ServerControl {
 public:
  SupervisedServer(ServerSupervisor& supervisor, asio::thread_pool::executor_type pool, asio::any_io_executor loop);
  ~SupervisedServer() override;

  asio::awaitable<Result<std::uint64_t>> start_server(std::string model_path, std::uint64_t context_size) override;
  asio::awaitable<Result<void>> stop_server() override;
  Subscription on_server_end(std::function<void(const ServerEnd&)> listener) override;

 private:
  ServerSupervisor& supervisor_;
  asio::thread_pool::executor_type pool_;
  asio::any_io_executor loop_;
  Listeners<ServerEnd> ends_;
};

}  // namespace zentaro
