// A writer process killed with SIGKILL in the middle of a stream of saves:
// the file stays sound and every save it reported is there.

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "data/record_store.hpp"
#include "support/await.hpp"

namespace zentaro {
namespace {

TEST(RecordStoreCrash, SigkillMidStreamLosesNothingThatCompleted) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and the removal below clears what an earlier run
  // with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("zentaro-crash-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const fs::path file = dir / "nimbral.db";

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string file_arg = file.string();
  char* argv[] = {const_cast<char*>(RECORD_STORE_WRITER), file_arg.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, RECORD_STORE_WRITER, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its own write end. Otherwise the reading after the kill would never
  // meet the end of the pipe and the test would hang.
  close(out[1]);

  FILE* lines = fdopen(out[0], "r");
  std::set<std::string> reported;
  char line[64];
  while (reported.size() < 300 && fgets(line, sizeof line, lines)) reported.insert(std::string(line, strcspn(line, "\n")));
  // Fewer lines mean the writer stopped by itself, and the kill would not hit a running stream.
  ASSERT_EQ(reported.size(), 300u);
  kill(pid, SIGKILL);
  // Whatever it completed while we stopped reading counts too.
  while (fgets(line, sizeof line, lines)) reported.insert(std::string(line, strcspn(line, "\n")));
  fclose(lines);
  int status = 0;
  waitpid(pid, &status, 0);
  // Shows that the writer died of the signal and had not simply finished.
  ASSERT_TRUE(WIFSIGNALED(status));

  // The file is checked with SQLite alone before the store opens it, so the verdict cannot depend
  // on anything init_database does.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string integrity;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0];
        return 0;
      },
      &integrity, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(integrity, "ok");

  CoreLoop loop;
  RecordStore store(file, model_catalog());
  ASSERT_TRUE(testing::await_on(loop, store.init_database()).ok());
  std::set<std::string> stored;
  for (const auto& m : testing::await_on(loop, store.get_messages("c")).value()) stored.insert(m.id);
  // Checked in this direction only: a save may complete just before the kill without its line
  // being written, so the store may hold more than was reported.
  for (const auto& id : reported) EXPECT_TRUE(stored.contains(id)) << id;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zentaro
