// A bounded soak of the browser-mode program against the fake llama-server:
// 500 questions, 50 uploads, 50 conversation deletions and 20 model switches
// in one seeded random order, through the bridge as the page makes them. The
// program's resident memory and open descriptors are read after a warm-up
// and at the end; every failure is counted and named.
//   bench_soak WEB_PROGRAM FAKE_LLAMA_SERVER
// Prints tab-separated rows: name, value, unit, target.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/free_port.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kSeed = 20260307;
constexpr int kQuestions = 500, kUploads = 50, kDeletions = 50, kSwitches = 20;
constexpr int kWarmUp = 60;  // operations before the first reading
const std::vector<std::string> kModels = {"zentarogpt", "llama-3.2-1b", "gemma-2-2b"};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_soak: %s\n", what.c_str());
  std::exit(1);
}

void row(const char* name, double value, const char* unit, const char* target) {
  std::printf("%s\t%.1f\t%s\t%s\n", name, value, unit, target);
  std::fflush(stdout);
}

struct Program {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

// The program's log goes to `log`, out of the table's way.
Program start(const std::string& path, const std::string& log) {
  int out[2];
  if (pipe(out) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  Program p;
  if (posix_spawn(&p.pid, path.c_str(), &actions, nullptr, argv, environ) != 0) fail("spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=(\w+))"))) fail("first line: " + line);
  p.port = std::stoi(m[1]);
  p.token = m[2];
  return p;
}

class Bridge {
 public:
  explicit Bridge(const Program& p) : p_(p), client_("127.0.0.1", p.port) { client_.set_read_timeout(120s); }

  // The answer's "ok" value; a failure text is kept and null returned.
  json call(const std::string& cmd, const json& args = json::object()) {
    auto res = client_.Post("/api/invoke", {{"Authorization", "Bearer " + p_.token}},
                            json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    if (!res) return failed(cmd + ": no answer");
    const json answer = json::parse(res->body, nullptr, false);
    if (!answer.is_object() || !answer.contains("ok")) return failed(cmd + ": " + res->body.substr(0, 200));
    return answer["ok"];
  }
  json state() { return call("getState")["state"]; }
  bool post_bytes(const std::string& path, const std::string& bytes) {
    auto res = client_.Post(path, {{"Authorization", "Bearer " + p_.token}}, bytes, "application/octet-stream");
    if (res && res->status == 200) return true;
    failed("upload bytes: " + (res ? res->body : std::string("no answer")));
    return false;
  }
  json failed(const std::string& what) {
    failures.push_back(what);
    return nullptr;
  }

  std::vector<std::string> failures;

 private:
  const Program& p_;
  httplib::Client client_;
};

double resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

int open_descriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

enum class Op { ask, upload, remove, switch_model };

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_soak WEB_PROGRAM FAKE_LLAMA_SERVER\n");
    return 2;
  }
  const fs::path root = fs::temp_directory_path() / ("zentaro-bench-soak-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "app/bin");
  fs::copy_file(argv[1], root / "app/zentarogpt-web");
  fs::create_symlink(fs::absolute(argv[2]), root / "app/llama-server");
  const fs::path models = root / "data/com.zentarogpt.app/models";
  fs::create_directories(models);
  for (const auto& id : kModels) std::ofstream(models / (id + ".gguf")) << "gguf";
  std::ofstream(root / "script.json")
      << R"({"default_reply": {"pieces": ["The ", "harbour ", "keeps ", "its ", "light ", "burning ", "all ", "night."]}})";

  const std::string closed = "http://127.0.0.1:1";
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"FAKE_LLAMA_SCRIPT", (root / "script.json").string()},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CACHE_HOME", (root / "cache").string()},
           {"ZENTAROGPT_MODEL_HOST", closed},
           {"ZENTAROGPT_SEARCH_HOST", closed},
           {"ZENTAROGPT_ANSWERS_HOST", closed},
           {"ZENTAROGPT_IMAGES_HOST", closed},
           {"ZENTAROGPT_SEARCH_HOME", closed},
           {"ZENTAROGPT_PROXY1_HOST", closed},
           {"ZENTAROGPT_PROXY2_HOST", closed},
           {"ZENTAROGPT_SERVER_PORT", std::to_string(zentaro::testing::free_port())}})
    setenv(name.c_str(), value.c_str(), 1);
  const Program program = start((root / "app/zentarogpt-web").string(), (root / "program.log").string());
  Bridge bridge(program);
  const auto started = Clock::now();
  while (!bridge.state()["activeModelId"].is_string()) {
    if (Clock::now() - started > 30s) fail("the program did not start");
    std::this_thread::sleep_for(20ms);
  }
  if (bridge.state()["webSearchEnabled"] == true) bridge.call("toggleWebSearch");

  std::vector<Op> plan;
  plan.insert(plan.end(), kQuestions, Op::ask);
  plan.insert(plan.end(), kUploads, Op::upload);
  plan.insert(plan.end(), kDeletions, Op::remove);
  plan.insert(plan.end(), kSwitches, Op::switch_model);
  std::mt19937 rng(kSeed);
  std::shuffle(plan.begin(), plan.end(), rng);

  std::string note;
  while (note.size() < 6000) note += "The harbour office records the ships, their cargo and the weather of each day. ";

  double warm_mb = 0;
  int warm_fds = 0;
  int asked = 0, uploaded = 0, removed = 0, switched = 0;
  const auto soak_start = Clock::now();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    switch (plan[i]) {
      case Op::ask: {
        if (rng() % 6 == 0) bridge.call("startNewChat");
        const std::string question = "Question " + std::to_string(++asked) + ": what does the harbour keep?";
        bridge.call("sendMessage", {{"text", question}});
        const json messages = bridge.state()["messages"];
        const std::string reply = messages.empty() ? "" : messages.back().value("content", "");
        if (reply != "The harbour keeps its light burning all night.")
          bridge.failed("question " + std::to_string(asked) + " got: " + reply.substr(0, 200));
        break;
      }
      case Op::upload: {
        const std::string name = "note-" + std::to_string(++uploaded) + ".txt";
        const json tickets = bridge.call("handleFileUpload", {{"files", {{{"name", name}, {"size", note.size()}}}}});
        if (!tickets.is_array() || tickets.empty() || tickets[0]["accepted"] != true) {
          bridge.failed("upload " + name + " not accepted");
          break;
        }
        if (!bridge.post_bytes(tickets[0]["upload"], note)) break;
        const auto until = Clock::now() + 60s;
        for (;;) {
          const json s = bridge.state();
          std::string status;
          for (const auto& d : s["uploadedDocuments"])
            if (d["id"] == tickets[0]["id"]) status = d["status"];
          if (status == "ready" && s["isProcessingFile"] == false) break;
          if (status == "error" || status.empty() || Clock::now() > until) {
            bridge.failed("upload " + name + " ended as \"" + status + "\"");
            break;
          }
          std::this_thread::sleep_for(10ms);
        }
        break;
      }
      case Op::remove: {
        ++removed;
        const json s = bridge.state();
        const json& conversations = s["conversations"];
        if (conversations.empty()) break;  // nothing to delete yet
        const auto& victim = conversations[rng() % conversations.size()];
        bridge.call("removeConversation", {{"id", victim["id"]}});
        break;
      }
      case Op::switch_model:
        bridge.call("selectModel", {{"id", kModels[static_cast<std::size_t>(++switched) % kModels.size()]}});
        break;
    }
    if (static_cast<int>(i) + 1 == kWarmUp) {
      std::this_thread::sleep_for(300ms);
      warm_mb = resident_mb(program.pid);
      warm_fds = open_descriptors(program.pid);
    }
  }
  const double soak_seconds = std::chrono::duration<double>(Clock::now() - soak_start).count();
  std::this_thread::sleep_for(300ms);
  const double end_mb = resident_mb(program.pid);
  const int end_fds = open_descriptors(program.pid);

  kill(program.pid, SIGTERM);
  int status = 0;
  waitpid(program.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bridge.failed("the program did not end cleanly");
  for (const auto& f : bridge.failures) std::fprintf(stderr, "bench_soak: failure: %s\n", f.c_str());
  if (bridge.failures.empty()) fs::remove_all(root);
  else std::fprintf(stderr, "bench_soak: the program's log is %s\n", (root / "program.log").c_str());
  row("soak_ops", static_cast<double>(plan.size()), "operations",
      "500 questions, 50 uploads, 50 deletions, 20 model switches");
  row("soak_duration", soak_seconds, "s", "-");
  row("soak_rss_after_warmup", warm_mb, "MB", "-");
  row("soak_rss_at_end", end_mb, "MB", "growth <= 10 MB");
  row("soak_rss_growth", end_mb - warm_mb, "MB", "<= 10");
  row("soak_fds_after_warmup", warm_fds, "descriptors", "-");
  row("soak_fds_at_end", end_fds, "descriptors", "no growth");
  row("soak_failures", static_cast<double>(bridge.failures.size()), "failures", "0");
  return 0;
}
