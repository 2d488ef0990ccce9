// Streaming from a remote inference server: tokens per second as the page
// receives them through the program, against the curl program reading the
// same server's stream (curl -N), on a real llama-server with an API key
// serving the small real model on loopback.
//   bench_remote ZENTAROGPT_WEB FAKE_LLAMA_SERVER LLAMA_SERVER MODEL
// The server counts the tokens it predicted (/metrics); each client's rate is
// those tokens over the time from its first streamed piece to its last, so
// prompt processing is left out of both. The small model rarely stops by
// itself: both replies run to the end of a 1,024-token context, so both are
// generated over the same lengths of context. Clients take turns, 5 rounds of
// one run each; the median of the rounds' ratios counts. Prints tab-separated rows: name, value,
// unit, target.

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "web_program.hpp"

namespace {

using namespace zentaro::bench;
using Wall = std::chrono::steady_clock;

constexpr char kKey[] = "sk-bench-remote";
constexpr char kAlias[] = "smol";
constexpr int kRuns = 5;
constexpr char kQuestion[] = "Write a long story about a lighthouse keeper and the ships that passed his light.";

struct Remote {
  pid_t pid = -1;
  int port = 0;
  ~Remote() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

Remote start_remote(const char* server, const char* model) {
  Remote r;
  r.port = zentaro::testing::free_port();
  r.pid = zentaro::testing::spawn_quiet({server, "--model", model, "--host", "127.0.0.1", "--port",
                                         std::to_string(r.port), "--api-key", kKey, "--alias", kAlias,
                                         "--ctx-size", "1024", "--metrics", "--threads", "4"});
  if (r.pid < 0) fail("llama-server");
  httplib::Client health("127.0.0.1", r.port);
  for (int i = 0; i < 600; ++i) {
    auto res = health.Get("/health");
    if (res && res->status == 200) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fail("the remote llama-server never became healthy");
}

// The tokens the server has predicted so far.
double predicted(const Remote& r) {
  httplib::Client c("127.0.0.1", r.port);
  auto res = c.Get("/metrics", {{"Authorization", std::string("Bearer ") + kKey}});
  if (!res || res->status != 200) fail("/metrics");
  const std::string name = "\nllamacpp:tokens_predicted_total ";
  const auto at = res->body.find(name);
  if (at == std::string::npos) fail("no tokens_predicted_total in /metrics");
  return std::stod(res->body.substr(at + name.size()));
}

struct Run {
  double tokens = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? tokens / seconds : 0; }
};

// curl -N on the same server, with the body the program sends (its own prompt aside).
Run run_curl(const Remote& r, const fs::path& body_file) {
  const double before = predicted(r);
  const std::string url = "http://127.0.0.1:" + std::to_string(r.port) + "/v1/chat/completions";
  const std::string auth = std::string("Authorization: Bearer ") + kKey;
  std::vector<std::string> args{"curl", "-sN", "-H", auth, "-H", "Content-Type: application/json",
                                "--data-binary", "@" + body_file.string(), url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) != 0) fail("curl");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::optional<Wall::time_point> first, last;
  std::string pending;
  char buffer[65536];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    const auto now = Wall::now();
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      if (pending.compare(0, nl, "data: [DONE]") == 0 || pending.find("\"content\"") >= nl) continue;
      if (!first) first = now;
      last = now;
    }
  }
  close(out[0]);
  waitpid(pid, nullptr, 0);
  if (!first) fail("curl saw no piece");
  return {predicted(r) - before, std::chrono::duration<double>(*last - *first).count()};
}

// The same question through the program, timed as the page hears the pieces.
Run run_program(const Program& p, Bridge& bridge, const Remote& r) {
  std::mutex mutex;
  std::optional<Wall::time_point> first, last;
  std::atomic<bool> stop{false};
  httplib::Client events("127.0.0.1", p.port);
  events.set_read_timeout(std::chrono::seconds(300));
  std::thread listening([&] {
    events.Get("/api/events?token=" + p.token, [&](const char* data, std::size_t size) {
      const auto now = Wall::now();
      const std::string_view text(data, size);
      // A streamed piece reaches the page as an append to the reply's text.
      if (text.find("\"streamingContent\"") != std::string_view::npos &&
          text.find("\"append\"") != std::string_view::npos) {
        std::lock_guard lock(mutex);
        if (!first) first = now;
        last = now;
      }
      return !stop.load();
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stream is open
  bridge.call("startNewChat");
  const double before = predicted(r);
  bridge.call("sendMessage", {{"text", kQuestion}});
  const double tokens = predicted(r) - before;
  stop = true;
  bridge.call("getState");  // one more event ends the stream's wait
  events.stop();
  listening.join();
  std::lock_guard lock(mutex);
  if (!first) fail("the page heard no piece");
  return {tokens, std::chrono::duration<double>(*last - *first).count()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) fail("usage: bench_remote ZENTAROGPT_WEB FAKE_LLAMA_SERVER LLAMA_SERVER MODEL");
  const Remote remote = start_remote(argv[3], argv[4]);
  const fs::path root = program_folder("remote", argv[1], argv[2], {}, json::object());
  Program program = start_program(root);
  Bridge bridge(program);
  for (int i = 0; i < 100 && !bridge.state()["dbReady"].get<bool>(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The question alone: no web results in the program's prompt.
  if (bridge.state()["webSearchEnabled"] == true) bridge.call("toggleWebSearch");
  bridge.call("setInferenceSettings", {{"mode", "remote"},
                                       {"url", "http://127.0.0.1:" + std::to_string(remote.port)},
                                       {"model", kAlias},
                                       {"apiKey", kKey}});
  // The program's own system text, as near as a client outside it can tell.
  const std::time_t today = std::time(nullptr);
  std::tm day{};
  localtime_r(&today, &day);
  const std::string date =
      std::to_string(day.tm_mon + 1) + "/" + std::to_string(day.tm_mday) + "/" + std::to_string(day.tm_year + 1900);
  const std::string system = "You are ZentaroGPT, a helpful AI assistant. Be concise and friendly. Today: " + date + ".";
  const json body{{"messages", {{{"role", "system"}, {"content", system}},
                                {{"role", "user"}, {"content", kQuestion}}}},
                  {"temperature", 0.3},
                  // The program asks for what the context leaves; so does curl, and both
                  // replies run to the end of the context at the same lengths.
                  {"max_tokens", 1024 - 40},
                  {"top_p", 0.85},
                  {"stream", true},
                  {"model", kAlias}};
  std::ofstream(root / "body.json") << body.dump();

  run_program(program, bridge, remote);  // warm: the model's weights are paged in
  // Rounds of one run each, the order turned every round; a round's ratio
  // compares runs made a few seconds apart, so a busy machine's drift
  // weighs little. The median of the rounds is the figure.
  Run best_curl, best_program;
  std::vector<double> ratios;
  for (int i = 0; i < kRuns; ++i) {
    Run c, p;
    if (i % 2 == 0) {
      c = run_curl(remote, root / "body.json");
      p = run_program(program, bridge, remote);
    } else {
      p = run_program(program, bridge, remote);
      c = run_curl(remote, root / "body.json");
    }
    if (c.rate() > best_curl.rate()) best_curl = c;
    if (p.rate() > best_program.rate()) best_program = p;
    ratios.push_back(p.rate() / c.rate());
  }
  if (!bridge.failures.empty()) fail(bridge.failures.front());
  std::sort(ratios.begin(), ratios.end());
  row("remote server stream: curl -N (best run)", best_curl.rate(), "tokens/s", "-");
  row("remote server stream: through the program to the page (best run)", best_program.rate(), "tokens/s", "-");
  std::printf("remote server stream: through the program vs curl -N (median of %d rounds)\t%.3f\tx\t>= 0.95\n",
              kRuns, ratios[ratios.size() / 2]);
  program.end();
  fs::remove_all(root);
  return 0;
}
