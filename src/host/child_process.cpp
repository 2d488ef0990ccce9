#include "host/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zentaro {

namespace {

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  std::vector<std::string> argv{options.program.string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envp = options.env.value_or(std::vector<std::string>{});
  auto c_argv = c_strings(argv);
  auto c_envp = c_strings(envp);

  // Pipes: [0] read end, [1] write end; all close-on-exec in the parent.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (options.pipe_stdio && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return make_error(os_error(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdio) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask, whatever
  // the host has blocked for its own signal thread.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.program.c_str(), &actions, &attr, c_argv.data(),
                       options.env ? c_envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return make_error(os_error(rc));
  }
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  auto state = std::make_shared<Waiter::State>();
  state->pid = pid;
  return ChildProcess(std::move(state), Fds{in[1], out[0], err[0]});
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_fd(fds_.in);
    close_fd(fds_.out);
    close_fd(fds_.err);
    state_ = std::move(other.state_);
    fds_ = std::exchange(other.fds_, Fds{});
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fd(fds_.in);
  close_fd(fds_.out);
  close_fd(fds_.err);
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

Result<void> ChildProcess::kill() {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return {};
  if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) return make_error(os_error(errno));
  return {};
}

void ChildProcess::wait_ended() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return;
  }
  // Once reaped by the waiter the pid is no child of ours any more, and this
  // returns at once with ECHILD.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

int ChildProcess::take_stdout() { return std::exchange(fds_.out, -1); }
int ChildProcess::take_stderr() { return std::exchange(fds_.err, -1); }

ChildProcess::Waiter ChildProcess::waiter() const { return Waiter(state_); }

ExitStatus ChildProcess::Waiter::wait() {
  // Wait without reaping, then reap under the lock that kill() takes, so a
  // kill never reaches a pid the system has handed out again.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(state_->mutex);
  int status = 0;
  ExitStatus out;
  if (!state_->reaped && waitpid(state_->pid, &status, 0) == state_->pid) {
    if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  }
  state_->reaped = true;
  return out;
}

}  // namespace zentaro
