// start_inference_server from call to child running, hardware probe included.
//   bench_server_start FAKE_LLAMA_SERVER
// The stand-in program is placed where the real one would be; the figure is
// the time until the child process exists (the server's own start-up is not
// part of it). Prints tab-separated rows: name, value, unit, target.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "host/server_supervisor.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_server_start FAKE_LLAMA_SERVER\n");
    return 2;
  }
  const fs::path root = fs::temp_directory_path() / ("zentaro-bench-start-" + std::to_string(getpid()));
  fs::create_directories(root / "bin");
  fs::create_symlink(fs::absolute(argv[1]), root / "llama-server");

  zentaro::LinuxHardwareProbe probe;
  zentaro::InferenceServerState state;
  std::vector<double> times;
  {
    zentaro::ServerSupervisor supervisor(
        state, {.resource_dir = [&]() -> zentaro::Result<fs::path> { return root; }, .port = 0, .probe = &probe});
    for (int i = 0; i < 21; ++i) {
      const auto t0 = Clock::now();
      auto started = supervisor.start_blocking({.model_path = root / "models/zentarogpt.gguf", .n_ctx = 8192});
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
        return 1;
      }
    }
    supervisor.kill_at_exit();
  }
  fs::remove_all(root);
  std::sort(times.begin(), times.end());
  std::printf("start_inference_server: call to child running (median of 21)\t%.2f\tms\t<= 50\n", times[times.size() / 2]);
  std::printf("start_inference_server: call to child running (slowest of 21)\t%.2f\tms\t\n", times.back());
  return 0;
}
