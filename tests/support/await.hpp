#pragma once
// Runs one awaitable on a core loop and waits for its result.

#include <future>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/event_loop.hpp"

namespace zentaro::testing {

template <class T>
T await_on(CoreLoop& loop, asio::awaitable<T> work) {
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

}  // namespace zentaro::testing
