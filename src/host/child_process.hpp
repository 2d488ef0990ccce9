#pragma once
// A child process started without a shell: the program, its arguments, its
// working folder and its environment are passed as they are.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zentaro {

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;      // without the program name
  std::filesystem::path working_dir;  // empty: inherit
  std::optional<std::vector<std::string>> env;  // "KEY=value" entries; none: inherit
  bool pipe_stdio = false;  // stdin, stdout and stderr as pipes
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
};

class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept
      : state_(std::move(other.state_)), fds_(std::exchange(other.fds_, Fds{})) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Releasing a handle never kills the child; it closes our end of its stdin.
  ~ChildProcess();

  pid_t pid() const;

  // Asks the system to end the child at once and does not wait for it. A
  // child that has already ended counts as killed.
  Result<void> kill();

  // Waits until the child has ended (without reaping it: its waiter does
  // that), so what it held, such as a listening port, is free again.
  void wait_ended() const;

  // The read ends of the child's stdout and stderr (with pipe_stdio), handed
  // over once; the caller closes them.
  int take_stdout();
  int take_stderr();

  // Waits for the child to end and reaps it. After this, kill() no longer
  // signals the pid (which the system may hand to another process).
  class Waiter {
   public:
    ExitStatus wait();

   private:
    friend class ChildProcess;
    struct State;
    explicit Waiter(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };
  Waiter waiter() const;

 private:
  struct Fds {
    int in = -1, out = -1, err = -1;
  };
  ChildProcess(std::shared_ptr<Waiter::State> state, Fds fds) : state_(std::move(state)), fds_(fds) {}
  std::shared_ptr<Waiter::State> state_;
  Fds fds_;
};

struct ChildProcess::Waiter::State {
  std::mutex mutex;
  pid_t pid = -1;
  bool reaped = false;
};

}  // namespace zentaro
