#include "host/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

  // The child tells the parent through this pipe why exec failed; on success the pipe
  // closes with the exec and the parent reads nothing.
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return make_error(os_error(e));
  }
  const char* program = options.program.c_str();
  const char* working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  char** child_env = options.env ? c_envp.data() : environ;
  const bool pipe_stdio = options.pipe_stdio;
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The child is killed when the
    // program ends, however it ends; a program that ended before this line has
    // already handed the child to another parent, and the child gives up.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    int failure = 0;
    if (pipe_stdio && (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
                       dup2(err[1], STDERR_FILENO) < 0))
      failure = errno;
    // Whatever else the program has open stays with it.
    if (!failure && syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (!failure && working_dir && chdir(working_dir) != 0) failure = errno;
    if (!failure) {
      // Default signal handling and an empty mask, whatever the host has set up
      // for its own signal thread.
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(program, c_argv.data(), child_env);
      failure = errno;
    }
    (void)!write(report[1], &failure, sizeof failure);
    _exit(127);
  }
  const int fork_error = pid < 0 ? errno : 0;
  close_fd(report[1]);
  int exec_error = 0;
  if (pid > 0) {
    ssize_t n;
    while ((n = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof exec_error)) exec_error = 0;
  }
  close_fd(report[0]);
  if (pid < 0 || exec_error != 0) {
    if (pid > 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    close_all();
    return make_error(os_error(pid < 0 ? fork_error : exec_error));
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
