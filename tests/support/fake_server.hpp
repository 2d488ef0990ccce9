#pragma once
// The fake llama-server as a real child process on a free loopback port,
// scripted and recording what it receives.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/free_port.hpp"

extern char** environ;

namespace zentaro::testing {

class FakeServer {
 public:
  // Starts the fake with `script` and waits until it listens.
  explicit FakeServer(const nlohmann::json& script, int context_size = 8192) {
    dir_ = std::filesystem::temp_directory_path() /
           ("zentaro-fake-" + std::to_string(getpid()) + "-" + std::to_string(++count()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "script.json") << script.dump();
    port_ = free_port();
    std::vector<std::string> args{FAKE_LLAMA_SERVER_PATH, "--model", "/m.gguf", "--host", "127.0.0.1",
                                  "--port", std::to_string(port_), "--ctx-size", std::to_string(context_size), "--batch-size", "512",
                                  "--threads", "1", "--n-gpu-layers", "0"};
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.push_back("FAKE_LLAMA_SCRIPT=" + (dir_ / "script.json").string());
    env_store.push_back("FAKE_LLAMA_RECORD=" + (dir_ / "record.jsonl").string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn(&pid_, FAKE_LLAMA_SERVER_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
    char line[256];
    if (!fgets(line, sizeof line, stdout_)) std::abort();  // "... listening on ..."
  }
  ~FakeServer() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    fclose(stdout_);
    std::filesystem::remove_all(dir_);
  }

  int port() const { return port_; }
  // Ends the process at once, as a crash would.
  void kill_now() { kill(pid_, SIGKILL); }

  // The requests received so far (the start line left out).
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("method")) out.push_back(j);
    }
    return out;
  }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
};

}  // namespace zentaro::testing
