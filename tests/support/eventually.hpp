#pragma once
// Waits, for at most 20 s, until a condition made true by another thread or
// process holds. For outcomes of real processes and sockets only; waits a
// test controls run on a manual clock instead.

#include <chrono>
#include <thread>

namespace zentaro::testing {

template <class F>
bool eventually(F condition) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace zentaro::testing
