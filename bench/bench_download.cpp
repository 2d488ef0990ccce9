// Model download figures: throughput against the curl program writing the same
// file, how much resident memory a 1 GiB download adds, and what checking the
// SHA-256 a host announces costs, at full loopback speed and at the pace of a
// fast real link.
//   bench_download
// A child process serves a sparse 1 GiB file on loopback; both clients fetch
// it into a temporary folder. Best of 5 runs each. Prints tab-separated rows:
// name, value, unit, target.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/commands/commands.hpp"
#include "base/sha256.hpp"
#include "host/model_store.hpp"

// The program forks a loopback HTTP server, then times curl and the model store fetching the same
// bytes from it. The child hashes nothing itself: the parent works out the digest before the fork,
// and the child sends its port back through a pipe before any client runs. Each client deletes
// what it fetched, so every run writes a new file. Minimum times are kept per case and turned into
// ratios and MB/s once the child is stopped and the folder is gone.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Wall = std::chrono::steady_clock;

constexpr std::size_t kFileSize = std::size_t(1) << 30;
// Upper limit of one read and one write to the client; on the paced routes it also sets the speed,
// since each piece waits once.
constexpr std::size_t kServePiece = 256 * 1024;
constexpr int kRuns = 5;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_download: %s\n", what.c_str());
  std::exit(1);
}

// Plain double seconds, so that ratios and MB/s can be computed without integer division.
double seconds(Wall::duration d) { return std::chrono::duration<double>(d).count(); }

void row(const char* name, double value, const char* unit, const char* target) {
  std::printf("%s\t%.3f\t%s\t%s\n", name, value, unit, target);
  std::fflush(stdout);
}

// Serves `file` at /file until killed, and at /hashed a redirect to it that
// announces its SHA-256 as a model host does; reports its port through `out`.
[[noreturn]] void serve(const fs::path& file, const std::string& sha256, int out) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open the served file");
  httplib::Server server;
  // /file at full speed; /paced/file at about 256 MB/s, a fast real link.
  auto serve_file = [fd](bool paced) {
    // The descriptor is captured by value and stays open for the life of the process, so every
    // request can share it.
    return [fd, paced](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kFileSize, "application/octet-stream",
                               [fd, paced](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // One buffer per server thread, reused between pieces and
                                 // requests instead of allocated for each piece.
                                 thread_local std::vector<char> buffer(kServePiece);
                                 // One millisecond per piece of 262,144 bytes caps the rate at
                                 // about 262 MB/s; the read, the send and late wake-ups bring it
                                 // somewhat lower.
                                 if (paced) std::this_thread::sleep_for(std::chrono::microseconds(1000));
                                 // pread takes the offset from the request and leaves the shared
                                 // file position alone. A piece may be shorter than asked for; the
                                 // provider is called again from the next offset. End of file or
                                 // an error gives false, which ends the response.
                                 ssize_t n = ::pread(fd, buffer.data(), std::min(length, kServePiece),
                                                     static_cast<off_t>(offset));
                                 return n > 0 && sink.write(buffer.data(), static_cast<std::size_t>(n));
                               });
    };
  };
  server.Get("/file", serve_file(false));
  server.Get("/paced/file", serve_file(true));
  auto hashed = [sha256](const char* to) {
    return [sha256, to](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(to);
      // The digest is on the redirect itself, in quotes as an ETag is written, and not on the
      // response that carries the bytes.
      res.set_header("X-Linked-Etag", "\"" + sha256 + "\"");
    };
  };
  server.Get("/hashed", hashed("/file"));
  server.Get("/paced/hashed", hashed("/paced/file"));
  // The system picks a free port, so it has to be bound before the number can be reported to the
  // parent.
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0 || ::write(out, &port, sizeof port) != sizeof port) fail("cannot start the server");
  ::close(out);
  server.listen_after_bind();
  ::_exit(0);
}

double run_curl(const std::string& url, const fs::path& out) {
  std::string path = out.string();
  char* argv[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"), path.data(),
                  const_cast<char*>(url.c_str()), nullptr};
  auto t0 = Wall::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) fail("cannot run curl");
  int status = 0;
  waitpid(pid, &status, 0);
  double took = seconds(Wall::now() - t0);
  // The size check also catches a curl that exits with 0 after writing a different number of
  // bytes. The time was taken before it, and covers starting the process as well as the transfer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out) != kFileSize) fail("curl download failed");
  fs::remove(out);
  return took;
}

std::size_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// Each report becomes its event payload, as in the program; the event goes nowhere.
void drop_progress(const zentaro::DownloadProgress& progress) { (void)zentaro::to_json(progress).dump(); }

struct Download {
  double seconds;
  double rss_growth_mib;
};

Download run_store(zentaro::ModelStore& store, const std::string& url) {
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  const std::size_t before = rss_kib();
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes the peak, so a separate load and store lose no update.
      peak = std::max(peak.load(), rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto t0 = Wall::now();
  auto result = store.download_blocking("bench", url);
  double took = seconds(Wall::now() - t0);
  done = true;
  // Joined before the peak is read below, so no sample is still on its way.
  sampler.join();
  if (!result.ok()) fail("model download failed: " + result.error());
  // The same id is used in every run, so the model must be gone before the next download.
  if (auto removed = store.remove_blocking("bench"); !removed.ok() || removed.value() != true) fail("cannot remove the model");
  std::size_t top = std::max(peak.load(), rss_kib());
  // The comparison keeps the unsigned subtraction from wrapping when memory shrank. From 20,480
  // KiB to 28,672 KiB gives 8 MiB.
  return {took, static_cast<double>(top > before ? top - before : 0) / 1024.0};
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "zentaro-bench-download-XXXXXX").string();
  // mkdtemp replaces the X's inside the string, so the path is taken from it only afterwards.
  if (!::mkdtemp(pattern.data())) fail("cannot create a temporary folder");
  const fs::path root = pattern;
  const fs::path served = root / "served.bin";
  {
    std::ofstream create(served, std::ios::binary);
  }
  // Extending the empty file leaves a hole that reads as zeros, so 1 GiB is served without being
  // written.
  if (::truncate(served.c_str(), static_cast<off_t>(kFileSize)) != 0) fail("cannot size the served file");

  // The served file is all zeros.
  std::string sha256;
  {
    zentaro::Sha256 sum;
    const std::string zeros(std::size_t(1) << 20, '\0');
    // 1,024 updates of 1 MiB make exactly the file size; another size must stay a multiple of the
    // block for the digest to match.
    for (std::size_t at = 0; at < kFileSize; at += zeros.size()) sum.update(zeros);
    sha256 = sum.hex();
  }

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) fail("pipe");
  // Forked before the store and the sampler threads exist, so the child starts without them.
  pid_t server = fork();
  if (server < 0) fail("fork");
  if (server == 0) {
    ::close(pipe_fds[0]);
    serve(served, sha256, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  int port = 0;
  // Blocks until the port arrives. The parent has closed its own write end, so a child that exits
  // early gives end of file here and not an endless wait.
  if (::read(pipe_fds[0], &port, sizeof port) != sizeof port) fail("the server did not start");
  ::close(pipe_fds[0]);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file";
  const std::string hashed_url = "http://127.0.0.1:" + std::to_string(port) + "/hashed";
  const std::string paced_url = "http://127.0.0.1:" + std::to_string(port) + "/paced/file";
  const std::string paced_hashed_url = "http://127.0.0.1:" + std::to_string(port) + "/paced/hashed";

  zentaro::SteadyClock clock;
  zentaro::ModelStore store({.data_dir = [&]() -> zentaro::Result<fs::path> { return root / "data"; },
                             .clock = &clock,
                             .on_progress = drop_progress});

  double best_curl = 1e9, best_store = 1e9, least_rss = 1e9, best_hashed = 1e9;
  // Curl and the store take turns within a round, so a slow spell of the machine tends to touch
  // both.
  for (int i = 0; i < kRuns; ++i) {
    best_curl = std::min(best_curl, run_curl(url, root / "curl.out"));
    Download d = run_store(store, url);
    best_store = std::min(best_store, d.seconds);
    least_rss = std::min(least_rss, d.rss_growth_mib);
    best_hashed = std::min(best_hashed, run_store(store, hashed_url).seconds);
  }
  double best_paced = 1e9, best_paced_hashed = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    best_paced = std::min(best_paced, run_store(store, paced_url).seconds);
    best_paced_hashed = std::min(best_paced_hashed, run_store(store, paced_hashed_url).seconds);
  }

  kill(server, SIGTERM);
  // Reaped before the folder with the served file is removed.
  waitpid(server, nullptr, 0);
  fs::remove_all(root);

  // Time of curl over time of the store: 0.50 s against 0.40 s gives 1.25, above 1 when the store
  // is faster.
  row("model download 1 GiB: throughput vs curl -o", best_curl / best_store, "x", ">= 0.9");
  row("model download 1 GiB: peak RSS growth", least_rss, "MiB", "<= 16");
  row("model download 1 GiB: without a hash announced", static_cast<double>(kFileSize) / 1e6 / best_store, "MB/s", "-");
  row("model download 1 GiB: with the SHA-256 check", static_cast<double>(kFileSize) / 1e6 / best_hashed, "MB/s", "-");
  row("model download 1 GiB: with the SHA-256 check, throughput vs without", best_store / best_hashed, "x", ">= 0.9");
  row("model download 1 GiB at about 256 MB/s: without a hash announced", static_cast<double>(kFileSize) / 1e6 / best_paced, "MB/s", "-");
  row("model download 1 GiB at about 256 MB/s: with the SHA-256 check, throughput vs without", best_paced / best_paced_hashed, "x", ">= 0.9");
  return 0;
}
