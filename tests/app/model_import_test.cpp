// Importing a model file of this machine through the real core: the tiny
// GGUF placed in a real models folder (a hard link, or a copy from another
// file system), stored in its own table, listed, selected, run with its own
// chat template, removed again; and everything a refusal must leave alone.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/core_harness.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

class ModelImportTest : public testing::CoreHarness {
 protected:
  void SetUp() override {
    CoreHarness::SetUp();
    mine = root / "mine";
    fs::create_directories(mine);
    fs::copy_file(TINY_TEST_MODEL, mine / "tiny.gguf");
    original = read(mine / "tiny.gguf");
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::vector<std::string> model_ids() {
    std::vector<std::string> ids;
    const json s = state();
    for (const auto& m : s["models"]) ids.push_back(m["id"]);
    return ids;
  }
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    if (fs::exists(models))
      for (const auto& e : fs::directory_iterator(models)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<ImportedModel> stored_imports() {
    return with_store([](CoreLoop& loop, RecordStore& store) {
      return testing::await_on(loop, store.get_imported_models()).value();
    });
  }

  fs::path mine;
  std::string original;
};

TEST_F(ModelImportTest, AnImportedFileIsListedWithItsFactsStoredAndActive) {
  start();
  const std::string path = (mine / "tiny.gguf").string();
  auto imported = call("importModel", {{"path", path}});
  ASSERT_TRUE(imported.ok()) << imported.error();
  const std::string id = imported.value();
  EXPECT_TRUE(id.starts_with("imported-") && id.size() == 9 + 12) << id;

  const json card = model(id);
  EXPECT_EQ(card["downloaded"], 1);
  EXPECT_EQ(card["download_progress"], 100);
  EXPECT_EQ(card["url"], "");
  EXPECT_EQ(card["local_path"], (models / (id + ".gguf")).string());
  EXPECT_EQ(card["description"], "Imported from " + path);
  EXPECT_EQ(card["imported"]["architecture"], "llama");
  EXPECT_EQ(card["imported"]["source_path"], path);
  EXPECT_EQ(card["imported"]["file_size"], original.size());
  EXPECT_EQ(card["size"], file_size_text(static_cast<std::int64_t>(original.size())));
  EXPECT_EQ(model_ids().back(), id) << "listed after the catalog";
  EXPECT_EQ(state()["activeModelId"], id);
  // Placed by a hard link: no second copy, and the user's file is as it was.
  EXPECT_TRUE(fs::equivalent(models / (id + ".gguf"), path));
  EXPECT_EQ(read(path), original);

  // The same content again, under another name: the entry is selected, nothing is placed.
  fs::copy_file(path, mine / "again.gguf");
  ASSERT_TRUE(call("selectModel", {{"id", "zentarogpt"}}).ok());
  auto again = call("importModel", {{"path", (mine / "again.gguf").string()}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), id);
  EXPECT_EQ(state()["activeModelId"], id);
  const auto ids = model_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1);
  EXPECT_EQ(folder(), std::vector<std::string>{id + ".gguf"});

  // The next start lists it from the store and starts the server on it with
  // the file's own chat template.
  core.reset();
  ASSERT_EQ(stored_imports().size(), 1u);
  EXPECT_EQ(stored_imports()[0].sha256.substr(0, 12), id.substr(9));
  start();
  EXPECT_EQ(model(id)["imported"]["architecture"], "llama");
  EXPECT_EQ(state()["activeModelId"], id);
  ASSERT_TRUE(eventually([&] { return !launches().empty(); }));
  const json argv = launches().back()["argv"];
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--jinja"), argv.end()) << argv;
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--chat-template"), argv.end()) << argv;
}

TEST_F(ModelImportTest, ACopyFromAnotherFileSystemShowsItsProgressOnTheCard) {
  const fs::path shm = "/dev/shm";
  struct stat a{}, b{};
  if (::stat(shm.c_str(), &a) != 0 || ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system to copy from";
  const fs::path elsewhere = testing::fresh_temp_dir("import-shm");
  const fs::path far = shm / elsewhere.filename() / "far.gguf";
  fs::create_directories(far.parent_path());
  fs::copy_file(mine / "tiny.gguf", far);
  start();

  auto imported = call("importModel", {{"path", far.string()}});
  fs::remove_all(far.parent_path());
  fs::remove_all(elsewhere);
  ASSERT_TRUE(imported.ok()) << imported.error();
  const std::string id = imported.value();
  EXPECT_FALSE(fs::equivalent(models / (id + ".gguf"), mine / "tiny.gguf"));
  EXPECT_EQ(read(models / (id + ".gguf")), original);
  EXPECT_EQ(folder(), std::vector<std::string>{id + ".gguf"});

  // The card came while the copy ran, as a download's does: importing, then done.
  std::vector<std::pair<int, int>> seen;  // downloaded, progress
  for (const auto& op : patches.ops())
    if (op["path"].size() == 2 && op["path"][0] == "models" && op["value"].is_object() && op["value"]["id"] == id)
      seen.emplace_back(op["value"]["downloaded"], op["value"]["download_progress"]);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), std::make_pair(0, 1));
  EXPECT_EQ(seen.back(), std::make_pair(1, 100));
}

TEST_F(ModelImportTest, ARefusedImportChangesNothing) {
  start();
  ASSERT_TRUE(call("selectModel", {{"id", "zentarogpt"}}).ok());
  const json before = state()["models"];
  std::ofstream(mine / "notes.gguf") << "my notes";
  const std::string tiny = original;
  std::ofstream(mine / "cut.gguf", std::ios::binary) << tiny.substr(0, tiny.size() / 2);
  fs::create_directories(mine / "folder.gguf");
  fs::copy_file(mine / "tiny.gguf", mine / "tiny.bin");

  struct Case {
    json path;
    std::string reason;
  } cases[] = {
      {(mine / "gone.gguf").string(), "there is no file at"},
      {(mine / "folder.gguf").string(), "is a folder, not a model file"},
      {(mine / "notes.gguf").string(), "it is not a GGUF model file"},
      {(mine / "cut.gguf").string(), "it is cut short"},
      {(mine / "tiny.bin").string(), "is not a .gguf file"},
      {"models/tiny.gguf", "is not a full path"},
      {std::string("/tmp/a\0b.gguf", 13), "holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.dump());
    auto refused = call("importModel", {{"path", c.path}});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find(c.reason), std::string::npos) << refused.error();
  }
  EXPECT_EQ(state()["models"], before);
  EXPECT_EQ(state()["activeModelId"], "zentarogpt");
  EXPECT_EQ(folder(), std::vector<std::string>{});
  EXPECT_TRUE(stored_imports().empty());
  EXPECT_EQ(read(mine / "notes.gguf"), "my notes");
}

TEST_F(ModelImportTest, RemovalDeletesOnlyTheImportedCopyAndAGoneFileIsForgottenAtStart) {
  start();
  auto first = call("importModel", {{"path", (mine / "tiny.gguf").string()}});
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string id = first.value();
  ASSERT_TRUE(call("selectModel", {{"id", "zentarogpt"}}).ok());

  ASSERT_TRUE(call("removeModel", {{"id", id}}).ok());
  EXPECT_EQ(model(id), nullptr);
  EXPECT_EQ(folder(), std::vector<std::string>{});
  EXPECT_EQ(read(mine / "tiny.gguf"), original);
  EXPECT_TRUE(stored_imports().empty());

  // Imported again, then its file taken from the models folder by hand while
  // the program is closed: the next start no longer lists it.
  ASSERT_TRUE(call("importModel", {{"path", (mine / "tiny.gguf").string()}}).ok());
  core.reset();
  fs::remove(models / (id + ".gguf"));
  start();
  EXPECT_EQ(model(id), nullptr);
  EXPECT_EQ(state()["activeModelId"], nullptr);
  EXPECT_TRUE(stored_imports().empty());
  EXPECT_EQ(read(mine / "tiny.gguf"), original);
}

}  // namespace
}  // namespace zentaro
