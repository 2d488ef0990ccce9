#pragma once
// The core loop (one io_context on its own thread, where all application state
// lives) and the worker pool (where everything that blocks runs).

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace zentaro {

class CoreLoop {
 public:
  CoreLoop();
  ~CoreLoop();
  CoreLoop(const CoreLoop&) = delete;
  CoreLoop& operator=(const CoreLoop&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Ends the loop; work still queued is dropped. Safe to call twice.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  // Drops queued work and waits for running work to finish.
  void stop();

 private:
  asio::thread_pool pool_;
};

// Runs `f` on the worker pool and resumes the awaiting coroutine on its own
// executor with f's result (or its exception).
template <class F>
auto run_blocking(asio::thread_pool::executor_type pool, F f)
    -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  struct Shared {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  // Named locals rather than temporaries inside the co_await expression:
  // GCC 12 may destroy such temporaries twice.
  auto initiation = [pool, shared, f = std::move(f)](auto handler) mutable {
    asio::post(pool, [shared, f = std::move(f), handler = std::move(handler)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          shared->out.emplace(f());
        }
      } catch (...) {
        shared->error = std::current_exception();
      }
      auto home = asio::get_associated_executor(handler);
      asio::post(home, std::move(handler));
    });
  };
  auto resumed = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  co_await std::move(resumed);
  if (shared->error) std::rethrow_exception(shared->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*shared->out);
}

// Runs `work` on `loop` and blocks the calling thread, which must not be the
// loop's, until it has finished. For programs and tests driving the core.
template <class T>
T block_on(CoreLoop& loop, asio::awaitable<T> work) {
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

}  // namespace zentaro
