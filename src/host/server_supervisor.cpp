#include "host/server_supervisor.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/product.hpp"
#include "base/text.hpp"
#include "host/gguf_facts.hpp"
#include "host/model_store.hpp"

namespace zentaro {

namespace {

constexpr std::string_view kResourceDirFailed = "Failed to get resource dir: ";
constexpr std::string_view kSpawnFailed = "Failed to spawn sidecar: ";
// How long the end of the program waits for a killed child's output to close.
constexpr auto kReaderGrace = std::chrono::seconds(2);
// How many of a child's last standard-error lines its end report carries.
constexpr std::size_t kStderrTail = 20;

// Logs each complete line of a pipe; the partial line is kept in `pending`.
// Standard-error lines are also kept, the last few, in `tail`.
void log_lines(std::string& pending, bool is_stderr, bool flush, std::deque<std::string>& tail) {
  auto emit = [&](std::string_view line) {
    if (!is_valid_utf8(line)) return;
    std::string text(trim(line));
    if (is_stderr) {
      app_log()->warn("llama-server stderr: {}", text);
      if (text.empty()) return;
      tail.push_back(std::move(text));
      if (tail.size() > kStderrTail) tail.pop_front();
    } else {
      app_log()->info("llama-server: {}", text);
    }
  };
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
    emit(std::string_view(pending).substr(start, nl - start));
  pending.erase(0, start);
  // A line without end is not kept without bound.
  if (flush || pending.size() > (std::size_t{1} << 16)) {
    if (!pending.empty()) emit(pending);
    pending.clear();
  }
}

// Drains the child's stdout and stderr until both close, then logs how the
// child ended. Never touches the server slot. Gives how it ended.
ServerEnd read_output(ChildProcess::Waiter waiter, int out, int err, std::uint64_t server) {
  std::array<pollfd, 2> fds{{{out, POLLIN, 0}, {err, POLLIN, 0}}};
  std::array<std::string, 2> pending;
  std::deque<std::string> tail;
  char buf[8192];
  int open = 2;
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      auto& p = fds[i];
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        pending[i].append(buf, static_cast<std::size_t>(n));
        log_lines(pending[i], i == 1, false, tail);
      } else if (n == 0 || errno != EINTR) {
        log_lines(pending[i], i == 1, true, tail);
        close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) close(p.fd);
  ServerEnd end{.server = server, .status = waiter.wait(), .last_stderr = {tail.begin(), tail.end()}};
  app_log()->info("llama-server terminated: {}", describe_exit(end.status));
  return end;
}

}  // namespace

std::string describe_exit(const ExitStatus& status) {
  if (status.code) return "status=" + std::to_string(*status.code);
  if (status.signal) return "status=none (signal " + std::to_string(*status.signal) + ")";
  return "status=none";
}

std::vector<std::string> chat_template_args(std::string_view model_path) {
  std::string lower = unicode_lower(model_path);
  // Every downloaded model lives under the application's own data folder,
  // whose name contains the product word; it must not pick a template.
  const std::string own_folder = unicode_lower(config::kIdentifier);
  for (auto at = lower.find(own_folder); at != std::string::npos; at = lower.find(own_folder, at))
    lower.replace(at, own_folder.size(), "/");
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  // llama-server reads a --chat-template value as a Jinja template unless told not to;
  // only then do these names select the built-in formats.
  if (has("qwen") || has("zentaro")) return {"--chat-template", "chatml", "--no-jinja"};
  if (has("gemma")) return {"--chat-template", "gemma", "--no-jinja"};
  if (has("phi")) return {"--chat-template", "phi3", "--no-jinja"};
  return {};
}

std::vector<std::string> server_arguments(const ServerLaunch& launch, int port, unsigned default_threads,
                                          std::uint64_t default_gpu_layers) {
  // An imported model file runs with its own chat template, and never with
  // more context than it was trained for.
  const bool imported =
      std::filesystem::path(launch.model_path).filename().string().starts_with(kImportedIdPrefix);
  std::uint64_t context = launch.n_ctx.value_or(kDefaultContextSize);
  if (imported) {
    auto facts = read_gguf_facts(launch.model_path, server_architectures());
    if (facts && facts->context_length > 0) context = std::min(context, facts->context_length);
  }
  std::vector<std::string> args{"--model",      launch.model_path,
                                "--host",       "127.0.0.1",
                                "--port",       std::to_string(port),
                                "--ctx-size",   std::to_string(context),
                                "--batch-size", "512"};
  if (imported) {
    args.push_back("--jinja");
  } else {
    for (auto& a : chat_template_args(launch.model_path)) args.push_back(std::move(a));
  }
  args.insert(args.end(), {"--threads", std::to_string(launch.n_threads.value_or(default_threads)),
                           "--n-gpu-layers", std::to_string(launch.n_gpu_layers.value_or(default_gpu_layers))});
  return args;
}

std::vector<std::string> server_environment(const std::filesystem::path& bin_dir, char** host_env) {
  std::vector<std::string> env;
  std::string host_path;
  for (char** e = host_env; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("PATH=", 0) == 0) {
      host_path = std::string(entry.substr(5));
      continue;
    }
    env.emplace_back(entry);
  }
  if (!is_valid_utf8(host_path)) host_path.clear();
  env.push_back("PATH=" + bin_dir.string() + ":" + host_path);
  return env;
}

ServerSupervisor::ServerSupervisor(InferenceServerState& state, SupervisorOptions options)
    : state_(state), options_(std::move(options)) {}

ServerSupervisor::~ServerSupervisor() {
  join_readers(std::chrono::steady_clock::now() + kReaderGrace);
  std::lock_guard lock(readers_mutex_);
  for (auto& r : readers_) r.thread.detach();
}

void ServerSupervisor::join_readers(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(readers_mutex_);
  for (auto it = readers_.begin(); it != readers_.end();) {
    // A reader ends when its child's pipes close.
    bool done;
    {
      std::unique_lock end_lock(it->end->mutex);
      done = it->end->ended.wait_until(end_lock, deadline, [&] { return it->end->done; });
    }
    if (!done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = readers_.erase(it);
  }
}

void ServerSupervisor::on_server_end(std::function<void(const ServerEnd&)> listener) {
  std::lock_guard lock(on_end_->mutex);
  on_end_->listener = std::move(listener);
}

Result<std::filesystem::path> default_server_dir() {
  auto exe = executable_dir();
  if (!exe) return make_error(exe.error());
  return private_files_dir(*exe, "libexec", config::kServerProgram);
}

Result<int> ServerSupervisor::start_blocking(const ServerLaunch& launch) {
  auto started = launch_blocking(launch);
  if (!started) return make_error(started.error());
  return started->port;
}

Result<StartedServer> ServerSupervisor::launch_blocking(const ServerLaunch& launch) {
  {
    std::optional<ChildProcess> old;
    {
      auto guard = state_.lock();
      if (!guard) return make_error(guard.error());
      old = std::exchange(guard->handle(), std::nullopt);
    }
    // The new server takes the same port: it can only listen once the old one is gone.
    if (old && old->kill()) old->wait_ended();
  }

  // Probed on every start; nothing is cached.
  const unsigned threads = default_threads(options_.probe->physical_cores());
  const std::uint64_t gpu_layers = default_gpu_layers(options_.probe->video_memory_report());
  const auto args = server_arguments(launch, options_.port, threads, gpu_layers);

  auto resources = options_.resource_dir();
  if (!resources) return make_error(std::string(kResourceDirFailed) + resources.error());
  const std::filesystem::path bin = *resources / config::kServerWorkingFolder;

  auto child = ChildProcess::spawn({.program = *resources / config::kServerProgram,
                                    .args = args,
                                    .working_dir = bin,
                                    .env = server_environment(bin, environ),
                                    .pipe_stdio = true});
  if (!child) return make_error(std::string(kSpawnFailed) + child.error());
  const std::uint64_t server = ++last_server_;
  start_reader(child.value(), server);

  {
    auto guard = state_.lock();
    if (!guard) {
      // The new child is released without a kill, as with any lost handle.
      return make_error(guard.error());
    }
    // Another start may have stored its child meanwhile; it is replaced, and
    // killed rather than orphaned.
    if (auto& other = guard->handle()) (void)other->kill();
    guard->handle() = std::move(child).value();
  }
  return StartedServer{.port = options_.port, .server = server};
}

void ServerSupervisor::start_reader(ChildProcess& child, std::uint64_t server) {
  std::lock_guard lock(readers_mutex_);
  for (auto it = readers_.begin(); it != readers_.end();) {
    bool done;
    {
      std::lock_guard end_lock(it->end->mutex);
      done = it->end->done;
    }
    if (done) {
      it->thread.join();
      it = readers_.erase(it);
    } else {
      ++it;
    }
  }
  auto end = std::make_shared<ReaderEnd>();
  std::thread reader([ends = on_end_, waiter = child.waiter(), out = child.take_stdout(),
                      err = child.take_stderr(), end, server] {
    const ServerEnd ended = read_output(waiter, out, err, server);
    {
      std::lock_guard lock(ends->mutex);
      if (ends->listener) ends->listener(ended);
    }
    std::lock_guard lock(end->mutex);
    end->done = true;
    end->ended.notify_all();
  });
  readers_.push_back({std::move(reader), std::move(end)});
}

Result<bool> ServerSupervisor::stop_blocking() {
  auto guard = state_.lock();
  if (!guard) return make_error(guard.error());
  auto& slot = guard->handle();
  if (!slot) return false;
  ChildProcess child = std::move(*slot);
  slot.reset();
  if (auto killed = child.kill(); !killed) return make_error(killed.error());
  return true;
}

Result<bool> ServerSupervisor::status_blocking() {
  auto guard = state_.lock();
  if (!guard) return make_error(guard.error());
  return guard->handle().has_value();
}

void ServerSupervisor::kill_at_exit() {
  {
    auto guard = state_.lock();
    if (!guard) return;
    auto& slot = guard->handle();
    if (slot) {
      ChildProcess child = std::move(*slot);
      slot.reset();
      (void)child.kill();
    }
  }
  join_readers(std::chrono::steady_clock::now() + kReaderGrace);
}


}  // namespace zentaro
