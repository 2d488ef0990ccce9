#pragma once
// The subcommands of zentarogpt-cli, one group per file. Each takes the
// arguments after the subcommand's name and returns the exit status; each
// prints its own usage to stderr on wrong arguments and returns 2.

#include <future>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/event_loop.hpp"

namespace zentaro::cli {

using Args = std::vector<std::string>;

// Runs one awaitable on `loop` and blocks until it has finished.
template <class T>
T run_on(CoreLoop& loop, asio::awaitable<T> work) {
  std::promise<T> done;
  asio::co_spawn(
      loop.executor(),
      [&done, work = std::move(work)]() mutable -> asio::awaitable<void> {
        auto result = co_await std::move(work);
        done.set_value(std::move(result));
      },
      asio::detached);
  return done.get_future().get();
}

int extract(const Args& args);  // document_commands.cpp
int embed(const Args& args);    // embedding_commands.cpp
int rank(const Args& args);     // embedding_commands.cpp
int search(const Args& args);   // web_commands.cpp
int images(const Args& args);   // web_commands.cpp

}  // namespace zentaro::cli
