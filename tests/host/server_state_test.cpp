// The server slot, the stop and status commands, and the exit behaviour, with
// real child processes.

#include <sys/wait.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/isolated_core.hpp"

#include "app/core.hpp"

namespace zentaro {
namespace {

// Puts real child processes into a Core's server slot with hold, drives that Core through call or
// shutdown, and compares the replies with what the operating system says about the pid. The pid is
// copied before the ChildProcess is moved into the slot, because waitpid and kill need it
// afterwards. The last test needs no Core: it spawns a program that does not exist.
ChildProcess spawn_sleeper() {
  auto child = ChildProcess::spawn({.program = "/bin/sleep", .args = {"300"}});
  EXPECT_TRUE(child.ok()) << child.error();
  return std::move(child).value();
}

// True when the child ended by SIGKILL (reaped here, so it is gone).
bool was_killed(pid_t pid) {
  int status = 0;
  // waitpid blocks until the child ends, so a sleeper nobody killed is waited for and then gives
  // false, as it exited normally. A pid that was already reaped gives -1, which is false too.
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

void hold(InferenceServerState& state, ChildProcess child) {
  // The guard lives only until hold returns, so the commands that follow can take the lock
  // themselves.
  auto guard = state.lock();
  ASSERT_TRUE(guard.ok());
  guard->handle() = std::move(child);
}

Result<json> call(Core& core, const std::string& name) {
  std::promise<Result<json>> done;
  core.invoke(name, nullptr, [&](Result<json> r) { done.set_value(std::move(r)); });
  // The callback refers to the local promise, so this function must not return before it has run.
  // get blocks until then, whether invoke answers at once or from another thread.
  return done.get_future().get();
}

TEST(ServerState, CoreShutdownKillsTheHeldChild) {
  Core core{testing::isolated_core(testing::fresh_temp_dir("server-state"))};
  ChildProcess child = spawn_sleeper();
  const pid_t pid = child.pid();
  hold(core.server_state(), std::move(child));
  core.shutdown();
  EXPECT_TRUE(was_killed(pid));
  // After shutdown every call is answered at once.
  auto r = call(core, "get_server_status");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kShuttingDownText);
}

TEST(ServerState, StatusAndStopThroughTheBridge) {
  Core core{testing::isolated_core(testing::fresh_temp_dir("server-state"))};
  EXPECT_EQ(call(core, "get_server_status").value(), false);
  EXPECT_EQ(call(core, "stop_inference_server").value(), false);

  ChildProcess child = spawn_sleeper();
  const pid_t pid = child.pid();
  hold(core.server_state(), std::move(child));
  EXPECT_EQ(call(core, "get_server_status").value(), true);
  EXPECT_EQ(call(core, "stop_inference_server").value(), true);
  EXPECT_TRUE(was_killed(pid));
  EXPECT_EQ(call(core, "stop_inference_server").value(), false);
  EXPECT_EQ(call(core, "get_server_status").value(), false);
}

TEST(ServerState, ChildThatEndedByItselfStillCountsAsHeldAndStops) {
  Core core{testing::isolated_core(testing::fresh_temp_dir("server-state"))};
  auto child = ChildProcess::spawn({.program = "/bin/true"});
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();
  int status = 0;
  waitpid(pid, &status, 0);  // ended and reaped
  hold(core.server_state(), std::move(child).value());
  // True although the process is gone: the status tells whether the slot holds a handle, not
  // whether the process lives.
  EXPECT_EQ(call(core, "get_server_status").value(), true);
  EXPECT_EQ(call(core, "stop_inference_server").value(), true);
}

TEST(ServerState, PoisonedLockFailsCommandsAndExitSkipsIt) {
  Core core{testing::isolated_core(testing::fresh_temp_dir("server-state"))};
  ChildProcess child = spawn_sleeper();
  const pid_t pid = child.pid();
  hold(core.server_state(), std::move(child));
  try {
    // The exception unwinds through the live guard, and that poisons the lock. A guard released
    // normally, as in hold, leaves it usable.
    auto guard = core.server_state().lock();
    throw std::runtime_error("a task failed while holding the slot");
  } catch (const std::runtime_error&) {
  }
  for (const char* name : {"get_server_status", "stop_inference_server"}) {
    auto r = call(core, name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), kPoisonedLockText);
  }
  core.shutdown();  // must not fail, and cannot reach the child
  // Signal 0 delivers nothing and only checks that the pid exists.
  EXPECT_EQ(kill(pid, 0), 0) << "the child should still run";
  // The shutdown left this child alone, so the test ends and reaps it; otherwise it would sleep on
  // for its 300 seconds.
  kill(pid, SIGKILL);
  EXPECT_TRUE(was_killed(pid));
}

TEST(ChildProcessTest, MissingProgramFailsWithTheReason) {
  auto child = ChildProcess::spawn({.program = "/nonexistent/llama-server"});
  ASSERT_FALSE(child.ok());
  // The failure to execute comes back from spawn itself, with the system's own text, not as a
  // child that starts and then exits.
  EXPECT_NE(child.error().find("No such file or directory"), std::string::npos) << child.error();
}

}  // namespace
}  // namespace zentaro
