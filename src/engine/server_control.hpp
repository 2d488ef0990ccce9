#pragma once
// How the engine has the local inference server started and stopped. The
// application implements it with the host commands, so a failure reads the
// same whoever asked.

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.hpp"

namespace zentaro {

class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // Starts the server on a model file, replacing a running one; fails with
  // the host's text.
  virtual asio::awaitable<Result<void>> start_server(std::string model_path, std::uint64_t context_size) = 0;
  virtual asio::awaitable<Result<void>> stop_server() = 0;
};

}  // namespace zentaro
