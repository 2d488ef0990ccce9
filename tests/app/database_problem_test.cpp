// A database that will not open: the state says why and where, and the two
// ways out: quitting, or keeping the old file aside and starting afresh.
// Nothing is ever deleted.

#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "support/core_harness.hpp"
#include "support/eventually.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

constexpr std::int64_t kNow = 1772884800000;  // 7 March 2026, noon UTC

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

class DatabaseProblemTest : public testing::CoreHarness {
 protected:
  void TearDown() override {
    if (other_) sqlite3_close(other_);
    core.reset();
    if (mounted_) umount2(data.c_str(), MNT_DETACH);
    CoreHarness::TearDown();
  }
  void SetUp() override {
    CoreHarness::SetUp();
    fs::create_directories(data);
  }
  void adjust(CoreOptions& options) override { options.now = [] { return kNow; }; }

  // The core on the data folder as the test left it; waits until it has
  // tried to open the store.
  void start_on_damage() {
    auto options = testing::isolated_core(data);
    options.dialogs = &dialogs;
    options.model_host = model_host();
    adjust(options);
    core = std::make_unique<Core>(std::move(options));
    core->attach_events(&patches);
  }
  json problem() { return state()["databaseProblem"]; }
  fs::path db() const { return data / kDatabaseFileName; }
  fs::path aside(const std::string& suffix = "") const {
    return data / (std::string(kDatabaseFileName) + ".damaged-2026-03-07" + suffix);
  }

  // A store with some rows, closed (its log folded into the file).
  void make_store_with_rows() {
    with_store([](CoreLoop& loop, RecordStore& store) {
      EXPECT_TRUE(testing::await_on(loop, store.create_conversation("c1", "Kept", "zentarogpt")).ok());
      for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(testing::await_on(loop, store.save_message("m" + std::to_string(i), "c1", "user",
                                                                 std::string(2000, 'a' + i % 26)))
                        .ok());
      return 0;
    });
  }

  sqlite3* other_ = nullptr;
  bool mounted_ = false;
};

TEST_F(DatabaseProblemTest, ADamagedOrLockedFileIsNamedAndKeptAsideForANewOne) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string reason;  // what the state gives as the reason
  } cases[] = {
      {"a truncated file",
       [&] {
         make_store_with_rows();
         fs::resize_file(db(), fs::file_size(db()) / 2);
       },
       "malformed"},
      {"random bytes", [&] { std::ofstream(db(), std::ios::binary) << random_bytes(65536, 7); },
       "file is not a database"},
      {"a file another writer has locked",
       [&] {
         ASSERT_EQ(sqlite3_open(db().c_str(), &other_), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(other_,
                                "CREATE TABLE notes (text TEXT); BEGIN EXCLUSIVE; INSERT INTO notes VALUES ('mine');",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
       },
       "database is locked"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    core.reset();
    fs::remove_all(data);
    fs::create_directories(data);
    c.damage();
    // Companions of the file go with it.
    std::ofstream(data / (std::string(kDatabaseFileName) + "-wal"), std::ios::binary) << random_bytes(512, 1);
    std::ofstream(data / (std::string(kDatabaseFileName) + "-shm"), std::ios::binary) << random_bytes(512, 2);
    const std::string damaged = read_bytes(db());

    start_on_damage();
    ASSERT_TRUE(eventually([&] { return !problem().is_null(); }, std::chrono::seconds(20))) << state();
    EXPECT_NE(problem()["reason"].get<std::string>().find(c.reason), std::string::npos) << problem();
    EXPECT_EQ(problem()["path"], db().string());
    EXPECT_EQ(state()["dbReady"], false);

    auto started = call("startWithNewDatabase");
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(state()["dbReady"], true);
    EXPECT_TRUE(problem().is_null());
    EXPECT_EQ(state()["models"].size(), 9u);
    // The old file is kept under its new name, byte for byte, its companions
    // beside it (as SQLite left them: it rewrites a log that is not one).
    EXPECT_EQ(read_bytes(aside()), damaged);
    EXPECT_TRUE(fs::exists(aside("-wal")));
    EXPECT_TRUE(fs::exists(aside("-shm")));
    // The new store works.
    ASSERT_TRUE(call("sendMessage", {{"text", "Hello again"}}).ok());
    EXPECT_EQ(state()["messages"].size(), 2u);
    if (other_) {
      // The other writer still has its file, under the new name, with its journal.
      EXPECT_TRUE(fs::exists(aside("-journal")));
      sqlite3_exec(other_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(other_);
      other_ = nullptr;
      sqlite3* kept = nullptr;
      ASSERT_EQ(sqlite3_open(aside().c_str(), &kept), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(kept, "SELECT count(*) FROM notes", nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(kept);
      sqlite3_close(kept);
    }
  }
}

TEST_F(DatabaseProblemTest, AsideNamesAreNeverReused) {
  std::ofstream(db(), std::ios::binary) << random_bytes(4096, 3);
  std::ofstream(aside(), std::ios::binary) << "an earlier damaged file";
  start_on_damage();
  ASSERT_TRUE(eventually([&] { return !problem().is_null(); }));
  ASSERT_TRUE(call("startWithNewDatabase").ok());
  EXPECT_EQ(read_bytes(aside()), "an earlier damaged file");
  EXPECT_EQ(read_bytes(aside("-2")), random_bytes(4096, 3));
  // An open store is not moved.
  EXPECT_FALSE(call("startWithNewDatabase").ok());
  EXPECT_TRUE(fs::exists(db()));
}

// A folder that cannot be written: nothing can be moved, and the loading
// screen keeps saying why. (A read-only mount, since root writes anywhere.)
TEST_F(DatabaseProblemTest, AFolderThatCannotBeWrittenKeepsTheProblemAndTheFile) {
  std::ofstream(db(), std::ios::binary) << random_bytes(4096, 4);
  if (geteuid() == 0) {
    if (mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "cannot bind-mount the data folder: " << std::strerror(errno);
    mounted_ = true;
    ASSERT_EQ(mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  } else {
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
  }
  start_on_damage();
  ASSERT_TRUE(eventually([&] { return !problem().is_null(); }));
  const auto refused = call("startWithNewDatabase");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(state()["dbReady"], false);
  EXPECT_EQ(problem()["reason"], refused.error());
  EXPECT_NE(refused.error().find("Could not move nimbral.db aside: "), std::string::npos) << refused.error();
  EXPECT_EQ(read_bytes(db()), random_bytes(4096, 4));
  if (geteuid() != 0) fs::permissions(data, fs::perms::owner_all);
}

// Quit goes to whatever the shell set up to end the program.
TEST_F(DatabaseProblemTest, QuitEndsTheProgramThroughItsShell) {
  std::ofstream(db(), std::ios::binary) << random_bytes(4096, 5);
  start_on_damage();
  ASSERT_TRUE(eventually([&] { return !problem().is_null(); }));
  EXPECT_FALSE(call("quit").ok());  // no shell, nothing to end
  std::atomic<int> quits{0};
  core->on_quit([&] { ++quits; });
  ASSERT_TRUE(call("quit").ok());
  EXPECT_EQ(quits, 1);
  core->on_quit(nullptr);
}

}  // namespace
}  // namespace zentaro
