// Browser-mode figures: exec to first page served, and bridge round trips.
//   bench_web ZENTAROGPT_WEB
// Prints tab-separated rows: name, value, unit, target.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

Program start(const char* path, Clock::time_point* spawned = nullptr) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(path), nullptr};
  Program p;
  if (spawned) *spawned = Clock::now();
  if (posix_spawn(&p.pid, path, &actions, nullptr, argv, environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=(\w+))"))) {
    std::fprintf(stderr, "unexpected first line: %s\n", line.c_str());
    std::exit(1);
  }
  p.port = std::stoi(m[1]);
  p.token = m[2];
  return p;
}

void stop(const Program& p) {
  kill(p.pid, SIGTERM);
  int status;
  waitpid(p.pid, &status, 0);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void row(const char* name, double value, const char* unit, const char* target) {
  std::printf("%s\t%.3f\t%s\t%s\n", name, value, unit, target);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_web ZENTAROGPT_WEB\n");
    return 2;
  }
  const char* path = argv[1];

  std::vector<double> startups;
  for (int i = 0; i < 5; ++i) {
    Clock::time_point t0;
    Program p = start(path, &t0);
    httplib::Client cli("127.0.0.1", p.port);
    while (true) {
      auto res = cli.Get("/");
      if (res && res->status == 200) break;
    }
    startups.push_back(ms(Clock::now() - t0));
    stop(p);
  }
  row("browser mode: exec to first page served (median of 5)", percentile(startups, 0.5), "ms", "<= 200");

  Program p = start(path);
  httplib::Client cli("127.0.0.1", p.port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);  // as browsers do
  const httplib::Headers auth{{"Authorization", "Bearer " + p.token}};
  for (const char* command : {"get_server_status", "getState"}) {
    const std::string body = std::string(R"({"cmd":")") + command + R"(","args":{}})";
    for (int i = 0; i < 200; ++i) cli.Post("/api/invoke", auth, body, "application/json");
    std::vector<double> trips;
    trips.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
      const auto t0 = Clock::now();
      auto res = cli.Post("/api/invoke", auth, body, "application/json");
      trips.push_back(ms(Clock::now() - t0));
      if (!res || res->status != 200) {
        std::fprintf(stderr, "call failed\n");
        return 1;
      }
    }
    const std::string name = std::string("bridge round trip, ") + command + ", 10000 calls";
    row((name + ": p50").c_str(), percentile(trips, 0.5), "ms", "");
    row((name + ": p99").c_str(), percentile(trips, 0.99), "ms",
        std::string(command) == "get_server_status" ? "<= 2" : "");
  }
  stop(p);
  return 0;
}
