#pragma once
// Looks a command up in the command table, decodes its arguments, and runs
// its handler: host commands on the worker pool, core commands on the core
// loop. The bridge's calls (the page's, the tests', the benchmarks') come in
// here; inside the core, services are called as typed functions.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "app/command_table.hpp"
#include "base/result.hpp"

namespace zentaro {

using HostHandler = std::function<Result<json>(const Args&)>;
using CoreHandler = std::function<asio::awaitable<Result<json>>(const Args&)>;

class Dispatcher {
 public:
  explicit Dispatcher(asio::thread_pool::executor_type pool) : pool_(pool) {}

  // The name must be in the command table with the matching kind.
  void on_host(std::string_view name, HostHandler handler);
  void on_core(std::string_view name, CoreHandler handler);

  // Awaited from the core loop. Never throws: every failure is a text.
  asio::awaitable<Result<json>> call(std::string_view name, json args);

 private:
  struct Entry {
    HostHandler host;
    CoreHandler core;
  };
  asio::thread_pool::executor_type pool_;
  std::map<std::string, Entry, std::less<>> handlers_;
};

}  // namespace zentaro
