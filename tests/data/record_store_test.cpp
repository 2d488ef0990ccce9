// The record store on a real SQLite file.

#include "data/record_store.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "data/model_catalog.hpp"
#include "support/await.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;

// Reads the file directly with SQLite, as a second program would.
std::vector<std::vector<std::string>> query(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::vector<std::vector<std::string>> rows;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** values, char**) {
        auto& rows = *static_cast<std::vector<std::vector<std::string>>*>(out);
        rows.emplace_back();
        for (int i = 0; i < n; ++i) rows.back().push_back(values[i] ? values[i] : "NULL");
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

class RecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zentaro-records-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    file = dir / "nimbral.db";
    open();
  }
  void TearDown() override {
    store.reset();
    fs::remove_all(dir);
  }
  void open(std::vector<ModelInfo> catalog = model_catalog()) {
    store.reset();
    store = std::make_unique<RecordStore>(file, std::move(catalog), [this] { return now; });
  }
  template <class T>
  T await(asio::awaitable<T> work) {
    return testing::await_on(loop, std::move(work));
  }
  void ok(asio::awaitable<Result<void>> work) {
    auto r = await(std::move(work));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::vector<std::string> conversation_ids() {
    std::vector<std::string> ids;
    for (const auto& c : await(store->get_conversations()).value()) ids.push_back(c.id);
    return ids;
  }

  fs::path dir, file;
  std::int64_t now = 1000;
  CoreLoop loop;
  std::unique_ptr<RecordStore> store;
};

TEST_F(RecordStoreTest, FreshStoreHasTheSchemaAndNineUndownloadedModels) {
  ok(store->init_database());
  EXPECT_TRUE(await(store->get_conversations()).value().empty());

  auto models = await(store->get_models()).value();
  const auto catalog = model_catalog();
  ASSERT_EQ(models.size(), 9u);
  // Written within one millisecond: equal times, so ascending id order.
  for (std::size_t i = 1; i < models.size(); ++i) EXPECT_LT(models[i - 1].id, models[i].id);
  for (const auto& m : models) {
    auto it = std::find_if(catalog.begin(), catalog.end(), [&](const ModelInfo& c) { return c.id == m.id; });
    ASSERT_NE(it, catalog.end()) << m.id;
    EXPECT_EQ(m, (ModelRecord{it->id, it->name, it->description, it->size, it->url, std::nullopt, 0, 0, 1000}));
  }

  using Rows = std::vector<std::vector<std::string>>;
  auto columns = [&](const std::string& table) {
    return query(file, "SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info('" +
                           table + "')");
  };
  EXPECT_EQ(query(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (Rows{{"conversations"}, {"messages"}, {"models"}, {"document_chunks"}}));
  EXPECT_EQ(columns("conversations"), (Rows{{"id", "TEXT", "1", "NULL", "1"},
                                           {"title", "TEXT", "1", "NULL", "0"},
                                           {"model", "TEXT", "1", "NULL", "0"},
                                           {"created_at", "INTEGER", "1", "NULL", "0"},
                                           {"updated_at", "INTEGER", "1", "NULL", "0"}}));
  EXPECT_EQ(columns("messages"), (Rows{{"id", "TEXT", "1", "NULL", "1"},
                                      {"conversation_id", "TEXT", "1", "NULL", "0"},
                                      {"role", "TEXT", "1", "NULL", "0"},
                                      {"content", "TEXT", "1", "NULL", "0"},
                                      {"created_at", "INTEGER", "1", "NULL", "0"}}));
  EXPECT_EQ(columns("models"), (Rows{{"id", "TEXT", "1", "NULL", "1"},
                                    {"name", "TEXT", "1", "NULL", "0"},
                                    {"description", "TEXT", "1", "NULL", "0"},
                                    {"size", "TEXT", "1", "NULL", "0"},
                                    {"url", "TEXT", "1", "NULL", "0"},
                                    {"local_path", "TEXT", "0", "NULL", "0"},
                                    {"downloaded", "INTEGER", "0", "0", "0"},
                                    {"download_progress", "INTEGER", "0", "0", "0"},
                                    {"created_at", "INTEGER", "1", "NULL", "0"}}));
  EXPECT_EQ(columns("document_chunks"), (Rows{{"id", "TEXT", "1", "NULL", "1"},
                                             {"conversation_id", "TEXT", "1", "NULL", "0"},
                                             {"file_name", "TEXT", "1", "NULL", "0"},
                                             {"chunk_text", "TEXT", "1", "NULL", "0"},
                                             {"embedding", "TEXT", "1", "NULL", "0"},
                                             {"created_at", "INTEGER", "1", "NULL", "0"}}));
  for (const char* table : {"messages", "document_chunks"})
    EXPECT_EQ(query(file, std::string("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('") +
                              table + "')"),
              (Rows{{"conversations", "conversation_id", "id", "CASCADE"}}))
        << table;
}

TEST_F(RecordStoreTest, RestartKeepsDownloadStateWhileTextsFollowTheCatalog) {
  ok(store->init_database());
  ok(store->mark_model_downloaded("zentarogpt", "/data/models/zentarogpt.gguf"));
  ok(store->update_model_progress("llama-3.2-1b", 40));
  ok(store->mark_model_downloaded("gemma-2-2b", "/g.gguf"));
  ok(store->mark_model_deleted("gemma-2-2b"));
  store.reset();
  {
    // A row whose id has left the catalog.
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "INSERT INTO models (id, name, description, size, url, local_path, downloaded, download_progress, "
                 "created_at) VALUES ('old-model', 'Old', 'd', '1 GB', 'https://x/y', '/old.gguf', 1, 100, 5)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  auto catalog = model_catalog("http://mirror.example:9000/");
  catalog[1].name = "Renamed";
  now = 2000;
  open(catalog);
  ok(store->init_database());
  std::map<std::string, ModelRecord> rows;
  for (auto& m : await(store->get_models()).value()) rows[m.id] = m;
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_FALSE(rows.contains("old-model"));
  EXPECT_EQ(rows["zentarogpt"], (ModelRecord{"zentarogpt", "Renamed", catalog[1].description, "1.0 GB",
                                             "http://mirror.example:9000/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/"
                                             "qwen2.5-1.5b-instruct-q4_k_m.gguf",
                                             "/data/models/zentarogpt.gguf", 1, 100, 2000}));
  EXPECT_EQ(rows["llama-3.2-1b"].download_progress, 40);
  EXPECT_EQ(rows["llama-3.2-1b"].downloaded, 0);
  EXPECT_EQ(rows["llama-3.2-1b"].local_path, std::nullopt);
  EXPECT_EQ(rows["gemma-2-2b"].downloaded, 0);
  EXPECT_EQ(rows["gemma-2-2b"].download_progress, 0);
  EXPECT_EQ(rows["gemma-2-2b"].local_path, std::nullopt);
}

TEST_F(RecordStoreTest, ConversationOrderFollowsSavedMessagesOnly) {
  ok(store->init_database());
  ok(store->create_conversation("c1", "First", "zentarogpt"));
  now = 2000;
  ok(store->create_conversation("c2", "Second", "zentarogpt"));
  EXPECT_EQ(conversation_ids(), (std::vector<std::string>{"c2", "c1"}));

  now = 3000;
  ok(store->save_message("m1", "c1", "user", "hello"));
  now = 3500;
  ok(store->save_message("m2", "c1", "assistant", "hi"));
  EXPECT_EQ(conversation_ids(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(await(store->get_conversations()).value()[0].updated_at, 3500);

  now = 4000;
  ok(store->update_message_content("m1", "hello again"));
  ok(store->update_message_content("missing", "nothing happens"));
  EXPECT_EQ(conversation_ids(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(await(store->get_conversations()).value()[0].updated_at, 3500);
  EXPECT_EQ(await(store->get_messages("c1")).value(),
            (std::vector<Message>{{"m1", "c1", "user", "hello again", 3000}, {"m2", "c1", "assistant", "hi", 3500}}));

  now = 5000;
  ok(store->update_conversation_title("c2", "Renamed"));
  auto list = await(store->get_conversations()).value();
  EXPECT_EQ(list[0], (Conversation{"c2", "Renamed", "zentarogpt", 2000, 5000}));
}

TEST_F(RecordStoreTest, EqualTimestampsComeBackById) {
  ok(store->init_database());
  for (const char* id : {"c", "a", "b"}) ok(store->create_conversation(id, id, "m"));
  EXPECT_EQ(conversation_ids(), (std::vector<std::string>{"a", "b", "c"}));
  for (const char* id : {"z", "x", "y"}) ok(store->save_message(id, "a", "user", id));
  std::vector<std::string> ids;
  for (const auto& m : await(store->get_messages("a")).value()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "z"}));
}

TEST_F(RecordStoreTest, DeletingAConversationTakesItsMessagesAndChunksOnly) {
  ok(store->init_database());
  for (const char* c : {"keep", "drop"}) {
    ok(store->create_conversation(c, c, "m"));
    ok(store->save_message(std::string(c) + "-m", c, "user", "text"));
    ok(store->save_document_chunk(std::string(c) + "-k", c, "a.pdf", "chunk", {0.5f}));
  }
  ok(store->delete_conversation("drop"));
  EXPECT_EQ(conversation_ids(), (std::vector<std::string>{"keep"}));
  EXPECT_TRUE(await(store->get_messages("drop")).value().empty());
  EXPECT_TRUE(await(store->get_document_chunks("drop")).value().empty());
  EXPECT_EQ(await(store->get_messages("keep")).value().size(), 1u);
  EXPECT_EQ(await(store->get_document_chunks("keep")).value().size(), 1u);
  EXPECT_EQ(query(file, "SELECT count(*) FROM messages WHERE conversation_id = 'drop'")[0][0], "0");
}

TEST_F(RecordStoreTest, ChunksAreRemovedByExactFileName) {
  std::vector<std::string> told;  // what the deletion listener heard
  store->on_chunks_deleted([&](const std::string& conversation, const std::optional<std::string>& file) {
    told.push_back(conversation + "/" + file.value_or("*"));
  });
  ok(store->init_database());
  ok(store->create_conversation("c", "c", "m"));
  ok(store->save_document_chunk("1", "c", "Report.pdf", "a", {1.0f, -0.25f}));
  ok(store->save_document_chunk("2", "c", "report.pdf", "b", {}));
  ok(store->save_document_chunk("3", "c", "notes.txt", "c", {0.125f}));
  ok(store->delete_document_chunks_by_file("c", "report.pdf"));
  auto chunks = await(store->get_document_chunks("c")).value();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (DocumentChunk{"1", "c", "Report.pdf", "a", "[1,-0.25]", 1000}));
  EXPECT_EQ(chunks[1].file_name, "notes.txt");

  ok(store->save_document_chunk("4", "c", "failed.png", "text", {}));
  auto failed = await(store->get_document_chunks("c")).value();
  EXPECT_EQ(failed.back().embedding, "[]");

  ok(store->delete_document_chunks("c"));
  EXPECT_TRUE(await(store->get_document_chunks("c")).value().empty());
  ok(store->delete_conversation("c"));
  EXPECT_EQ(told, (std::vector<std::string>{"c/report.pdf", "c/*", "c/*"}));
}

TEST_F(RecordStoreTest, AwkwardTextRoundTripsUnchanged) {
  ok(store->init_database());
  std::string binary;
  for (int b = 1; b < 256; ++b) binary.push_back(static_cast<char>(b));
  const std::string texts[] = {
      "it's \"quoted\"; DROP TABLE messages; --",
      "'); DELETE FROM conversations WHERE ('1'='1",
      binary,
      std::string(10 * 1024 * 1024, 'x') + "end",
      "emoji 😀👩‍💻 and 中文 and ☃",
  };
  int n = 0;
  for (const auto& text : texts) {
    const std::string id = "c" + std::to_string(n++);
    ok(store->create_conversation(id, text, text));
    ok(store->save_message(id + "m", id, "user", text));
    ok(store->save_document_chunk(id + "k", id, text, text, {}));
    auto conversation = await(store->get_conversations()).value();
    auto it = std::find_if(conversation.begin(), conversation.end(), [&](auto& c) { return c.id == id; });
    ASSERT_NE(it, conversation.end());
    EXPECT_EQ(it->title, text);
    EXPECT_EQ(await(store->get_messages(id)).value().at(0).content, text);
    auto chunk = await(store->get_document_chunks(id)).value().at(0);
    EXPECT_EQ(chunk.file_name, text);
    EXPECT_EQ(chunk.chunk_text, text);
  }
  EXPECT_EQ(await(store->get_conversations()).value().size(), std::size(texts));
}

TEST_F(RecordStoreTest, BackendErrorsBecomeFailures) {
  auto before = await(store->get_conversations());
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "The record store is not open");

  ok(store->init_database());
  ok(store->create_conversation("c", "t", "m"));
  auto duplicate = await(store->create_conversation("c", "t", "m"));
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: conversations.id");
  // A message for no conversation breaks the declared foreign key, and the
  // half-done save leaves nothing behind.
  auto orphan = await(store->save_message("m", "nobody", "user", "x"));
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(query(file, "SELECT count(*) FROM messages")[0][0], "0");
}

TEST_F(RecordStoreTest, AFileThatIsNotADatabaseIsNeverReset) {
  fs::create_directories(dir);
  const std::string garbage = "this is a letter to grandma, not a database\n";
  std::ofstream(file) << garbage;
  auto r = await(store->init_database());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "file is not a database");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);

  fs::remove(file);
  fs::create_directories(file);  // a folder where the file should be
  auto folder = await(store->init_database());
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.error().empty());
}

TEST_F(RecordStoreTest, WritesIssuedInOrderApplyInOrder) {
  ok(store->init_database());
  ok(store->create_conversation("c", "t0", "m"));
  std::promise<void> last;
  for (int i = 1; i <= 200; ++i) {
    asio::co_spawn(
        loop.executor(),
        [this, i, &last]() -> asio::awaitable<void> {
          auto r = co_await store->update_conversation_title("c", "t" + std::to_string(i));
          if (i == 200) last.set_value();
        },
        asio::detached);
  }
  last.get_future().get();
  EXPECT_EQ(await(store->get_conversations()).value().at(0).title, "t200");
}

TEST(EmbeddingText, ShortestNumbersAsJson) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<std::vector<float>, std::string> cases[] = {
      {{}, "[]"},
      {{0.5f, -1.25f, 0.0f}, "[0.5,-1.25,0]"},
      {{0.1f}, "[0.1]"},
      {{nan, 1.0f}, "[null,1]"},
  };
  for (const auto& [vector, text] : cases) EXPECT_EQ(serialise_embedding(vector), text);
}

}  // namespace
}  // namespace zentaro
