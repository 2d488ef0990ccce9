#pragma once
// Runs one awaitable on a core loop and waits for its result.

#include <utility>

#include <asio/awaitable.hpp>

#include "base/event_loop.hpp"

namespace zentaro::testing {

template <class T>
T await_on(CoreLoop& loop, asio::awaitable<T> work) {
  return block_on(loop, std::move(work));
}

}  // namespace zentaro::testing
