// The upload inbox: the bytes of a file go to disk on the worker pool, never
// on the thread that hands them over; what a crash left behind goes at the
// next start.

#include "host/upload_inbox.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/event_loop.hpp"
#include "support/await.hpp"
#include "support/eventually.hpp"
#include "support/isolated_core.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes uploads through open, receive, write, finish, arrival and close, with a lambda that names
// the folder and a WorkerPool that does the disk work. The first test compares thread ids to show
// where the folder lambda and the end callback run. The second sets file times around a start
// moment to see what the leftover sweep takes. The third blocks the folder lambda on a future,
// which holds the single worker until the sender is told to wait.
TEST(UploadInbox, TheFileIsMadeWrittenAndRemovedOnTheWorkerPool) {
  const fs::path dir = testing::fresh_temp_dir("inbox");
  WorkerPool pool(2);
  CoreLoop loop;
  std::mutex mutex;
  std::set<std::thread::id> made_on;
  UploadInbox inbox(
      [&]() -> Result<fs::path> {
        std::lock_guard lock(mutex);
        made_on.insert(std::this_thread::get_id());
        return dir;
      },
      pool.executor());
  const std::string path = inbox.open(11);
  auto receiver = inbox.receive(path);
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->write("hello ", [] {}), UploadFlow::more);
  EXPECT_EQ(receiver->write("world", [] {}), UploadFlow::more);
  std::promise<std::thread::id> finished_on;
  receiver->finish([&](UploadEnd end) {
    EXPECT_EQ(end, UploadEnd::received);
    finished_on.set_value(std::this_thread::get_id());
  });
  EXPECT_NE(finished_on.get_future().get(), std::this_thread::get_id());
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(made_on.size(), 1u);
    EXPECT_NE(*made_on.begin(), std::this_thread::get_id());
  }
  auto file = testing::await_on(loop, inbox.arrival(path));
  ASSERT_TRUE(file.ok()) << file.error();
  std::ifstream in(*file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello world");
  EXPECT_EQ(file->extension(), ".part");
  inbox.close(path);
  // The test polls because the file need not be gone yet when close returns.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(*file); }));
  fs::remove_all(dir);
}

TEST(UploadInbox, WhatAnEarlierRunLeftIsRemovedAndNothingElse) {
  const fs::path dir = testing::fresh_temp_dir("inbox-leftovers");
  for (const char* name : {"old.part", "new.part", "notes.txt"}) std::ofstream(dir / name) << name;
  const auto start = fs::file_time_type::clock::now();
  // With start as the cut-off, old.part lies an hour before it and goes, while new.part lies a
  // second after it and stays. notes.txt is as old as old.part, so its survival shows that age
  // alone does not condemn a file.
  fs::last_write_time(dir / "old.part", start - 1h);
  fs::last_write_time(dir / "notes.txt", start - 1h);
  fs::last_write_time(dir / "new.part", start + 1s);  // written by this run
  WorkerPool pool(1);
  UploadInbox inbox([&]() -> Result<fs::path> { return dir; }, pool.executor());
  inbox.remove_leftovers_blocking(start);
  EXPECT_FALSE(fs::exists(dir / "old.part"));
  EXPECT_TRUE(fs::exists(dir / "new.part"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  fs::remove_all(dir);
}

// A disk slower than the sender: the shell is asked to wait, and told when to go on.
TEST(UploadInbox, ASenderAheadOfTheDiskWaitsAndIsCalledBack) {
  const fs::path dir = testing::fresh_temp_dir("inbox-flow");
  WorkerPool pool(1);
  std::promise<void> go;
  std::shared_future<void> disk = go.get_future().share();
  UploadInbox inbox(
      [&]() -> Result<fs::path> {
        disk.wait();  // the first write waits here, holding the queue
        return dir;
      },
      pool.executor());
  // 8u << 20 is 8,388,608 bytes, which is eight pieces of 1 << 20.
  const std::uint64_t size = 8u << 20;
  const std::string path = inbox.open(size);
  auto receiver = inbox.receive(path);
  const std::string piece(1 << 20, 'z');
  std::promise<void> resumed;
  UploadFlow flow = UploadFlow::more;
  std::uint64_t sent = 0;
  while (flow == UploadFlow::more && sent < size) {
    flow = receiver->write(piece, [&] { resumed.set_value(); });
    // The piece answered with later counts as sent too: it is not written again, and the upload
    // still ends as received.
    sent += piece.size();
  }
  EXPECT_EQ(flow, UploadFlow::later);
  // An answer of later to the eighth piece would leave sent equal to size, so it has to come by
  // the seventh.
  EXPECT_LT(sent, size);
  go.set_value();
  EXPECT_EQ(resumed.get_future().wait_for(10s), std::future_status::ready);
  while (sent < size) {
    receiver->write(piece, [] {});
    sent += piece.size();
  }
  std::promise<UploadEnd> ended;
  receiver->finish([&](UploadEnd end) { ended.set_value(end); });
  EXPECT_EQ(ended.get_future().get(), UploadEnd::received);
  inbox.close(path);
  pool.stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zentaro
