#pragma once
// Waits, for at most 20 s (or `limit`), until a condition made true by another
// thread or process holds. For outcomes of real processes and sockets only; waits a
// test controls run on a manual clock instead.

#include <chrono>
#include <thread>

namespace zentaro::testing {

template <class F>
bool eventually(F condition, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zentaro::testing
