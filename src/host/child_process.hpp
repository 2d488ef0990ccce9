#pragma once
// A child process started without a shell: the program, its arguments, its
// working folder and its environment are passed as they are.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace zentaro {

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name
  std::filesystem::path working_dir;  // empty: inherit
  std::vector<std::string> env;       // "KEY=value" entries; empty: inherit
};

class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;  // releasing a handle never kills

  pid_t pid() const { return pid_; }

  // Asks the system to end the child at once and does not wait for it. A
  // child that has already ended counts as killed.
  Result<void> kill();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace zentaro
