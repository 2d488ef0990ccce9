#pragma once
// The browser-mode program for benchmarks: laid out in a folder of its own
// with the fake llama-server beside it, started with that folder's data and
// cache, and called over its bridge as the page calls it.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/free_port.hpp"
#include "support/processes.hpp"

extern char** environ;

namespace zentaro::bench {

namespace fs = std::filesystem;
using json = nlohmann::json;

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline void row(const std::string& name, double value, const char* unit, const char* target) {
  std::printf("%s\t%.1f\t%s\t%s\n", name.c_str(), value, unit, target);
  std::fflush(stdout);
}

// A folder laid out like an installed program's, with these models on disk
// and the fake server's script; the program started from it finds both.
inline fs::path program_folder(const std::string& name, const char* web_program, const char* fake_server,
                               const std::vector<std::string>& models, const json& script) {
  const fs::path root = fs::temp_directory_path() / ("zentaro-bench-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "app/bin");
  fs::copy_file(web_program, root / "app/zentarogpt-web");
  fs::create_symlink(fs::absolute(fake_server), root / "app/llama-server");
  const fs::path model_folder = root / "data/com.zentarogpt.app/models";
  fs::create_directories(model_folder);
  for (const auto& id : models) std::ofstream(model_folder / (id + ".gguf")) << "gguf";
  std::ofstream(root / "script.json") << script.dump();
  return root;
}

struct Program {
  pid_t pid = -1;
  int port = 0;
  std::string token;

  // SIGTERM, as a closed window ends it; true when it ended cleanly.
  bool end() {
    if (pid < 0) return true;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

// Starts the program of `root` (see program_folder) with no network
// services reachable; its log goes to root/program.log, out of the table's way.
inline Program start_program(const fs::path& root) {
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
           {"ZENTAROGPT_SERVER_PORT", std::to_string(testing::free_port())}})
    setenv(name.c_str(), value.c_str(), 1);
  const std::string path = (root / "app/zentarogpt-web").string();
  const std::string log = (root / "program.log").string();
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

// The program's bridge; every failed call is kept in `failures`.
class Bridge {
 public:
  explicit Bridge(const Program& p) : p_(p), client_("127.0.0.1", p.port) {
    client_.set_read_timeout(std::chrono::seconds(120));
  }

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

// The running children of a program by name, as the tests find them.
using testing::children_named;

}  // namespace zentaro::bench
