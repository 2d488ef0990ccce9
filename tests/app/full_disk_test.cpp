// A full disk under the program's data: a model download, an upload, a
// database write and a settings write each fail with a text that says so,
// what was there before stays intact, and everything works again once space
// is freed. The data folder is a small file system the test mounts (a
// size-limited tmpfs); where mounting is impossible (not root, no mount
// permission in the container), the test is skipped and says why.

#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "support/core_harness.hpp"
#include "support/eventually.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

class FullDiskTest : public testing::CoreHarness {
 protected:
  void SetUp() override {
    CoreHarness::SetUp();
    fs::create_directories(data);
    if (mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
      const int err = errno;
      // Not root, or a container without the right to mount: nothing to test on.
      if (err == EPERM || err == EACCES || err == ENODEV)
        GTEST_SKIP() << "cannot mount a small file system for the data folder: " << std::strerror(err);
      FAIL() << "mounting a small file system failed: " << std::strerror(err);
    }
    mounted_ = true;
    script_ = root / "script.json";
    std::ofstream(script_) << R"({"default_reply": {"pieces": ["Still ", "here."]}})";
    setenv("FAKE_LLAMA_SCRIPT", script_.c_str(), 1);
  }
  void TearDown() override {
    core.reset();
    unsetenv("FAKE_LLAMA_SCRIPT");
    if (mounted_) umount2(data.c_str(), MNT_DETACH);
    CoreHarness::TearDown();
  }

  // Takes every byte left on the data folder's file system.
  void fill_disk() {
    std::ofstream out(data / "filler", std::ios::binary);
    const std::string block(64 << 10, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
    // What a block could not take, byte by byte.
    out.clear();
    for (int i = 0; i < (64 << 10) && out.put('f'); ++i) out.flush();
  }
  void free_disk() { fs::remove(data / "filler"); }

  // Bytes sent to an upload address as a shell would; how the upload ended.
  UploadEnd send_bytes(const std::string& path, const std::string& bytes) {
    auto receiver = core->uploads().receive(path);
    EXPECT_TRUE(receiver);
    if (!receiver) return UploadEnd::failed;
    receiver->write(bytes, [] {});
    std::promise<UploadEnd> ended;
    receiver->finish([&](UploadEnd end) { ended.set_value(end); });
    return ended.get_future().get();
  }

  json document(const std::string& id) {
    const json s = state();
    for (const auto& d : s["uploadedDocuments"])
      if (d["id"] == id) return d;
    return nullptr;
  }

  std::string quick_check() {
    sqlite3* db = nullptr;
    std::string result;
    if (sqlite3_open_v2((data / kDatabaseFileName).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_exec(
          db, "PRAGMA quick_check",
          [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "";
            return 0;
          },
          &result, nullptr);
    }
    sqlite3_close(db);
    return result;
  }

  fs::path script_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, AModelDownloadFailsClearlyAndResumesOnceThereIsSpace) {
  start();
  fill_disk();
  ASSERT_TRUE(call("downloadModel", {{"id", "zentarogpt"}}).ok());
  ASSERT_FALSE(dialogs.asked().empty());
  EXPECT_EQ(dialogs.asked().back(), "alert: Failed to download model: Failed to write to file: No space left on device");
  EXPECT_EQ(model("zentarogpt")["downloaded"], 0);
  EXPECT_EQ(model("zentarogpt")["download_progress"], 0);
  EXPECT_FALSE(fs::exists(models / "zentarogpt.gguf"));  // nothing truncated counts as downloaded

  free_disk();
  ASSERT_TRUE(call("downloadModel", {{"id", "zentarogpt"}}).ok());
  EXPECT_EQ(model("zentarogpt")["downloaded"], 1);
  EXPECT_EQ(fs::file_size(models / "zentarogpt.gguf"), 100000u);
  EXPECT_FALSE(fs::exists(models / "zentarogpt.gguf.part"));
}

TEST_F(FullDiskTest, AnUploadFailsClearlyAndTheNextOneIsReady) {
  start();
  std::string words;
  while (words.size() < (64 << 10)) words += "The harbour lighthouse keeps its light on through the winter nights. ";
  fill_disk();
  auto offered = call("handleFileUpload", {{"files", json::array({{{"name", "notes.txt"}, {"size", words.size()}}})}});
  ASSERT_TRUE(offered.ok()) << offered.error();
  const json ticket = offered.value()[0];
  EXPECT_EQ(send_bytes(ticket["upload"], words), UploadEnd::failed);
  ASSERT_TRUE(eventually([&] { return document(ticket["id"])["status"] == "error"; }));
  EXPECT_EQ(document(ticket["id"])["statusMessage"], "Upload failed: No space left on device");
  // Its temporary file goes too.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(data / "uploads"); }));

  free_disk();
  offered = call("handleFileUpload", {{"files", json::array({{{"name", "notes.txt"}, {"size", words.size()}}})}});
  ASSERT_TRUE(offered.ok());
  const json again = offered.value()[0];
  EXPECT_EQ(send_bytes(again["upload"], words), UploadEnd::received);
  EXPECT_TRUE(eventually([&] { return document(again["id"])["status"] == "ready"; }, std::chrono::seconds(60)))
      << document(again["id"]);
}

TEST_F(FullDiskTest, ADatabaseWriteFailsClearlyAndTheStoreStaysWhole) {
  plant("zentarogpt");
  start();
  ASSERT_TRUE(call("sendMessage", {{"text", "Before"}}).ok());
  const std::string conversation = state()["activeConversationId"];
  fill_disk();
  const auto refused = call("sendMessage", {{"text", "While full"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("disk is full"), std::string::npos) << refused.error();
  ASSERT_FALSE(dialogs.asked().empty());
  EXPECT_EQ(dialogs.asked().back(), "alert: Your message could not be saved: " + refused.error());
  EXPECT_EQ(state()["messages"].size(), 2u);
  EXPECT_EQ(quick_check(), "ok");

  free_disk();
  ASSERT_TRUE(call("sendMessage", {{"text", "After"}}).ok());
  EXPECT_EQ(state()["messages"].size(), 4u);
  EXPECT_EQ(state()["messages"][3]["content"], "Still here.");
  core.reset();
  EXPECT_EQ(quick_check(), "ok");
  std::vector<std::string> stored;
  with_store([&](CoreLoop& loop, RecordStore& store) {
    for (const auto& m : testing::await_on(loop, store.get_messages(conversation)).value()) stored.push_back(m.content);
    return 0;
  });
  EXPECT_EQ(stored, (std::vector<std::string>{"Before", "Still here.", "After", "Still here."}));
}

TEST_F(FullDiskTest, ASettingsWriteFailsClearlyAndTheOldFileStays) {
  start();
  const fs::path settings = data / kSettingsFileName;
  auto written = [&](bool enabled) {
    return eventually([&] {
      std::ifstream in(settings);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      return text.find(enabled ? "\"true\"" : "\"false\"") != std::string::npos;
    });
  };
  const bool first = !state()["webSearchEnabled"].get<bool>();
  ASSERT_TRUE(call("toggleWebSearch").ok());  // written
  ASSERT_TRUE(written(first));
  std::ifstream old(settings);
  const std::string before(std::istreambuf_iterator<char>(old), {});

  fill_disk();
  ASSERT_TRUE(call("toggleWebSearch").ok());  // not kept
  ASSERT_TRUE(eventually([&] { return !dialogs.asked().empty(); }));
  EXPECT_EQ(dialogs.asked().back(),
            "alert: The setting could not be saved. Failed to write the settings: No space left on device");
  std::ifstream kept(settings);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), before);
  EXPECT_FALSE(fs::exists(data / (std::string(kSettingsFileName) + ".tmp")));

  free_disk();
  ASSERT_TRUE(call("toggleWebSearch").ok());  // back to what the file says
  ASSERT_TRUE(call("toggleWebSearch").ok());  // and the other way: written now
  EXPECT_TRUE(written(!first));
  EXPECT_EQ(state()["webSearchEnabled"], !first);
}

}  // namespace
}  // namespace zentaro
