#pragma once
// Supervises the inference server child: start (stopping any running one),
// stop, status, and the kill at exit. The only shared state is the server
// slot, whose lock is held for short, non-waiting steps only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "host/child_process.hpp"
#include "host/hardware_probe.hpp"
#include "host/inference_server_state.hpp"

namespace zentaro {

inline constexpr int kDefaultServerPort = 8080;
inline constexpr std::uint64_t kDefaultContextSize = 4096;

struct ServerLaunch {
  std::string model_path;
  std::optional<std::uint64_t> n_ctx;
  std::optional<std::uint64_t> n_threads;
  std::optional<std::uint64_t> n_gpu_layers;
};

// "--chat-template" and its value, chosen from the lower-cased whole path
// (leaving out the application's own data folder name), with "--no-jinja" so
// the server takes the value as the name of a built-in format.
std::vector<std::string> chat_template_args(std::string_view model_path);

// The server's command line (without the program), in its fixed order. An
// imported model ("imported-….gguf") gets "--jinja" (its own template) and a
// context no larger than the one it was trained for.
std::vector<std::string> server_arguments(const ServerLaunch& launch, int port, unsigned default_threads,
                                          std::uint64_t default_gpu_layers);

// The host's environment with PATH = bin folder + ":" + the host's PATH.
std::vector<std::string> server_environment(const std::filesystem::path& bin_dir, char** host_env);

// How one server child ended, whatever ended it (itself, a stop, a
// replacement, the end of the program).
struct ServerEnd {
  std::uint64_t server = 0;  // the number its start was given
  ExitStatus status;
  std::vector<std::string> last_stderr;  // its last lines of standard error, oldest first
};

// "status=3", "status=none (signal 9)" or "status=none".
std::string describe_exit(const ExitStatus& status);

// A started server: the port it listens on and the number of its start.
struct StartedServer {
  int port = 0;
  std::uint64_t server = 0;
};

// The folder of the llama-server program and its bin/ working folder:
// PREFIX/libexec/zentarogpt for an installed program, else the executable's own folder.
Result<std::filesystem::path> default_server_dir();

struct SupervisorOptions {
  // The folder holding the llama-server program (default_server_dir() in the programs).
  std::function<Result<std::filesystem::path>()> resource_dir;
  int port = kDefaultServerPort;
  HardwareProbe* probe = nullptr;
};

class ServerSupervisor {
 public:
  ServerSupervisor(InferenceServerState& state, SupervisorOptions options);
  // Waits a moment for the output readers of killed children; a reader whose
  // child still runs (an unusable slot) is left to the end of the process.
  ~ServerSupervisor();

  // Told, on the child's output reader thread, the moment a server child
  // has ended. Set it before the first start, or clear it (null) before the
  // listener goes; either waits for a report being told.
  void on_server_end(std::function<void(const ServerEnd&)> listener);

  // Each runs on a worker thread.
  // The port the new server listens on.
  Result<int> start_blocking(const ServerLaunch& launch);
  // The same, with the number of this start (each start gets a new one).
  Result<StartedServer> launch_blocking(const ServerLaunch& launch);
  // Whether a server was running.
  Result<bool> stop_blocking();
  Result<bool> status_blocking();

  // The exit behaviour: kill a held child and give the output readers a
  // moment to log its end, so none is still logging as the program ends. Never fails.
  void kill_at_exit();

 private:
  struct ReaderEnd {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  struct Reader {
    std::thread thread;
    std::shared_ptr<ReaderEnd> end;
  };
  void start_reader(ChildProcess& child, std::uint64_t server);
  // Joins the readers that end before the deadline; the others keep running.
  void join_readers(std::chrono::steady_clock::time_point deadline);

  InferenceServerState& state_;
  SupervisorOptions options_;
  std::mutex readers_mutex_;
  std::list<Reader> readers_;
  std::atomic<std::uint64_t> last_server_{0};
  // Shared with the readers, which may outlive the supervisor.
  struct EndListener {
    std::mutex mutex;
    std::function<void(const ServerEnd&)> listener;
  };
  std::shared_ptr<EndListener> on_end_ = std::make_shared<EndListener>();
};

}  // namespace zentaro
