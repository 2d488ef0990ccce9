#include "app/dispatcher.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/await.hpp"

#include "base/event_loop.hpp"

namespace zentaro {
namespace {

// Runs one dispatcher call on a real core loop and waits for its result.
class DispatcherTest : public ::testing::Test {
 protected:
  Result<json> call(std::string name, json args) {
    return testing::await_on(loop, dispatcher.call(name, std::move(args)));
  }

  WorkerPool pool{2};
  CoreLoop loop;
  Dispatcher dispatcher{pool.executor()};
};

TEST_F(DispatcherTest, HostHandlerRunsOnAWorkerWithDecodedArguments) {
  std::thread::id handler_thread;
  dispatcher.on_host("start_inference_server", [&](const Args& args) -> Result<json> {
    handler_thread = std::this_thread::get_id();
    return json{{"path", args.text("modelPath")}, {"ctx", args.uint("nCtx").value_or(4096)}};
  });
  auto r = call("start_inference_server", {{"modelPath", "/m a/b.gguf"}, {"nCtx", nullptr}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (json{{"path", "/m a/b.gguf"}, {"ctx", 4096}}));
  EXPECT_NE(handler_thread, std::thread::id{});
  EXPECT_NE(handler_thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, BadArgumentsNeverReachTheHandler) {
  std::atomic<int> runs{0};
  dispatcher.on_host("start_inference_server", [&](const Args&) -> Result<json> {
    ++runs;
    return json(8080);
  });
  for (json args : {json::object(), json{{"modelPath", "m"}, {"nCtx", -1}}, json{{"modelPath", "m"}, {"nCtx", 1.5}}})
    EXPECT_FALSE(call("start_inference_server", args).ok()) << args;
  EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, FailuresBecomeTexts) {
  dispatcher.on_host("open_url", [](const Args&) -> Result<json> { return make_error("Failed to open URL: nope"); });
  dispatcher.on_host("get_server_status", [](const Args&) -> Result<json> { throw std::runtime_error("boom"); });

  struct Case {
    std::string command;
    json args;
    std::string text;
  } cases[] = {
      {"open_url", {{"url", "x"}}, "Failed to open URL: nope"},
      {"get_server_status", nullptr, "Command get_server_status failed unexpectedly: boom"},
      {"no_such_command", nullptr, "Unknown command: no_such_command"},
      {"list_local_models", nullptr, "Command list_local_models is not available in this build"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST_F(DispatcherTest, CoreHandlerRunsOnTheCoreLoop) {
  bool on_loop = false;
  dispatcher.on_core("getState", [&](const Args&) -> asio::awaitable<Result<json>> {
    on_loop = loop.on_loop_thread();
    co_return json{{"seq", 0}};
  });
  ASSERT_TRUE(call("getState", nullptr).ok());
  EXPECT_TRUE(on_loop);
}

}  // namespace
}  // namespace zentaro
