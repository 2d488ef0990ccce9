#pragma once
// The real zentarogpt-web program for tests: a folder laid out like an
// installed program's, started with its own variables, called over its
// bridge, ended like a closed window.
// program_folder() needs ZENTAROGPT_WEB_PATH and FAKE_LLAMA_SERVER_PATH defined.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace zentaro::testing {

using json = nlohmann::json;

struct RunningProgram {
  pid_t pid = -1;
  int port = 0;
  std::string token;
  FILE* stdout_stream = nullptr;
};

// Starts zentarogpt-web from `program` and reads its URL line; its standard
// error goes to `stderr_file` when one is named.
inline RunningProgram start_web_program(const std::string& program, const std::string& stderr_file = "") {
  RunningProgram p;
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (!stderr_file.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  EXPECT_EQ(posix_spawn(&p.pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  p.stdout_stream = fdopen(out[0], "r");
  char line[512] = {};
  if (!fgets(line, sizeof line, p.stdout_stream)) return p;
  std::cmatch m;
  EXPECT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n)"))) << line;
  if (m.empty()) return p;
  p.port = std::stoi(m[1]);
  p.token = m[2];
  return p;
}

// Starts the program with these variables set for it alone.
inline RunningProgram start_web_program_with(const std::string& program,
                                      const std::vector<std::pair<std::string, std::string>>& variables,
                                      const std::string& stderr_file = "") {
  for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
  RunningProgram p = start_web_program(program, stderr_file);
  for (const auto& [name, value] : variables) unsetenv(name.c_str());
  return p;
}

// One bridge call to a running program; null when it does not answer.
inline json invoke_program(httplib::Client& client, const RunningProgram& p, const json& body) {
  auto res = client.Post("/api/invoke", {{"Authorization", "Bearer " + p.token}}, body.dump(), "application/json");
  return res ? json::parse(res->body) : json();
}

inline int end_web_program(RunningProgram& p) {
  kill(p.pid, SIGTERM);
  int wstatus = 0;
  waitpid(p.pid, &wstatus, 0);
  fclose(p.stdout_stream);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// Rows of a query on an SQLite file, read as a second program would.
inline std::vector<std::string> sqlite_rows(const std::filesystem::path& file, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int n, char** values, char**) {
          std::string row;
          for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(out)->push_back(row);
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(db);
  return rows;
}

#ifdef ZENTAROGPT_WEB_PATH
// A folder laid out like an installed program's: zentarogpt-web with
// `server` (by default the fake) beside it as llama-server, and bin/.
inline std::filesystem::path program_folder(const std::string& name,
                                            const std::filesystem::path& server = FAKE_LLAMA_SERVER_PATH) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("zentaro-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "app/bin");
  fs::copy_file(ZENTAROGPT_WEB_PATH, root / "app/zentarogpt-web");
  fs::create_symlink(server, root / "app/llama-server");
  return root;
}
#endif

}  // namespace zentaro::testing
