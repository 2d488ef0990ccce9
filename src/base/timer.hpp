#pragma once
// Waits awaited on the core loop, behind an interface so tests can run the
// fixed waits on a manual clock instead of real time.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.hpp"

namespace zentaro {

class Timer {
 public:
  virtual ~Timer() = default;
  virtual asio::awaitable<void> wait(Clock::duration d) = 0;
};

class SteadyTimer final : public Timer {
 public:
  asio::awaitable<void> wait(Clock::duration d) override {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, d);
    auto done = timer.async_wait(asio::use_awaitable);
    co_await std::move(done);
  }
};

// Moves a manual clock by the wait instead of waiting, then lets other work
// on the loop run, as a real wait would.
class ManualTimer final : public Timer {
 public:
  explicit ManualTimer(ManualClock& clock) : clock_(clock) {}
  asio::awaitable<void> wait(Clock::duration d) override {
    clock_.advance(d);
    auto executor = co_await asio::this_coro::executor;
    auto yielded = asio::post(executor, asio::use_awaitable);
    co_await std::move(yielded);
  }

 private:
  ManualClock& clock_;
};

}  // namespace zentaro
