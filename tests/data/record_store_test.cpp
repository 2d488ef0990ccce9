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
  // The file is opened read-only, so a check made through this helper can neither create the file
  // nor change it. A statement that fails leaves the rows empty, which then shows as a mismatch in
  // the caller's comparison.
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::vector<std::vector<std::string>> rows;
  // The callback must convert to a plain function pointer, so it captures nothing and gets the
  // rows through the void pointer. Returning 0 lets SQLite go on to the next row; any other value
  // would stop the statement.
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** values, char**) {
        auto& rows = *static_cast<std::vector<std::vector<std::string>>*>(out);
        rows.emplace_back();
        // SQL NULL arrives as a null pointer, which a std::string cannot be built from; it is
        // written as the word NULL, so a stored text "NULL" looks the same here.
        for (int i = 0; i < n; ++i) rows.back().push_back(values[i] ? values[i] : "NULL");
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

// Gives each test a store on a file of its own, with a clock that moves when the test sets it. The
// store is constructed but not initialised: tests call init_database themselves, which lets them
// prepare the file first or look at the failure before it.
class RecordStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zentaro-records-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left. The directory is not made
    // again here, so a plain init_database also covers a first start in which the folder does not
    // exist yet; tests that write the file themselves make it first.
    fs::remove_all(dir);
    file = dir / "nimbral.db";
    open();
  }
  void TearDown() override {
    // The store has to go before its directory, so that nothing still holds the database file when
    // it is removed.
    store.reset();
    fs::remove_all(dir);
  }
  // Stands for a restart of the program: the same file, a new store, and perhaps another catalog.
  // It does not call init_database, so a test that reopens has to do that next.
  void open(std::vector<ModelInfo> catalog = model_catalog()) {
    // Without this the new store would be constructed while the old one still exists, because the
    // assignment below destroys the old one last.
    store.reset();
    // The clock reads the member at each call instead of keeping a copy, so setting now in the
    // middle of a test changes the time of the writes that follow.
    store = std::make_unique<RecordStore>(file, std::move(catalog), [this] { return now; });
  }
  template <class T>
  T await(asio::awaitable<T> work) {
    return testing::await_on(loop, std::move(work));
  }
  void ok(asio::awaitable<Result<void>> work) {
    auto r = await(std::move(work));
    // A fatal assertion returns from this helper, not from the test that called it: the test is
    // marked as failed but runs on with its next line.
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
  // Declared last and so destroyed first: the store's clock refers to this fixture, and its work
  // is driven by the loop above.
  std::unique_ptr<RecordStore> store;
};

// Pins the schema column by column, so a change to a table has to be made here as well. In the
// table list messages_fts has a _content table and document_chunks_fts has none: FTS5 makes one
// when an index keeps its own copy of the text, and the chunk index reads its text from
// document_chunks instead.
TEST_F(RecordStoreTest, FreshStoreHasTheSchemaAndNineUndownloadedModels) {
  ok(store->init_database());
  EXPECT_TRUE(await(store->get_conversations()).value().empty());

  auto models = await(store->get_models()).value();
  const auto catalog = model_catalog();
  ASSERT_EQ(models.size(), 9u);
  // Written within one millisecond: equal times, so ascending id order.
  for (std::size_t i = 1; i < models.size(); ++i) EXPECT_LT(models[i - 1].id, models[i].id);
  // The rows come in id order and the catalog in its own, so each row is matched by id. The last
  // four values expected are no local path, not downloaded, progress 0 and the clock's 1000.
  for (const auto& m : models) {
    auto it = std::find_if(catalog.begin(), catalog.end(), [&](const ModelInfo& c) { return c.id == m.id; });
    ASSERT_NE(it, catalog.end()) << m.id;
    EXPECT_EQ(m, (ModelRecord{it->id, it->name, it->description, it->size, it->url, std::nullopt, 0, 0, 1000}));
  }

  using Rows = std::vector<std::vector<std::string>>;
  // One row for each column: name, type, whether NULL is refused, the default and the place in the
  // primary key. The name notnull is quoted because it is also an SQLite keyword, and a missing
  // default is spelled as query() spells NULL.
  auto columns = [&](const std::string& table) {
    return query(file, "SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info('" +
                           table + "')");
  };
  // The four record tables and the imported model files, then the
  // full-text indexes of the chunks and of the messages (FTS5 keeps its data
  // in tables of its own).
  EXPECT_EQ(query(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (Rows{{"conversations"},
                  {"messages"},
                  {"models"},
                  {"document_chunks"},
                  {"imported_models"},
                  {"document_chunks_fts"},
                  {"document_chunks_fts_data"},
                  {"document_chunks_fts_idx"},
                  {"document_chunks_fts_docsize"},
                  {"document_chunks_fts_config"},
                  {"messages_fts"},
                  {"messages_fts_data"},
                  {"messages_fts_idx"},
                  {"messages_fts_content"},
                  {"messages_fts_docsize"},
                  {"messages_fts_config"}}));
  // Triggers in the file, one each for insert, update and delete, keep both indexes in step with
  // their tables. That is why rows changed by another program, or removed by a cascade, reach the
  // index too.
  EXPECT_EQ(query(file, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (Rows{{"document_chunks_fts_after_delete"},
                  {"document_chunks_fts_after_insert"},
                  {"document_chunks_fts_after_update"},
                  {"messages_fts_after_delete"},
                  {"messages_fts_after_insert"},
                  {"messages_fts_after_update"}}));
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
  // The three columns of download state are the ones that accept NULL; the flag and the progress
  // start at 0 when an insert does not name them.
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
  // Both child tables must declare the cascade, since deleting a conversation relies on it to take
  // the messages and chunks along. The quoted column names are SQL keywords.
  for (const char* table : {"messages", "document_chunks"})
    EXPECT_EQ(query(file, std::string("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('") +
                              table + "')"),
              (Rows{{"conversations", "conversation_id", "id", "CASCADE"}}))
        << table;
}

// Sets up three download states, a finished one, one at 40 percent and one finished and then
// deleted, and starts again with a changed catalog. Names, descriptions, sizes and addresses must
// come from the new catalog, while path, flag and progress must come from the old rows.
TEST_F(RecordStoreTest, RestartKeepsDownloadStateWhileTextsFollowTheCatalog) {
  ok(store->init_database());
  ok(store->mark_model_downloaded("zentarogpt", "/data/models/zentarogpt.gguf"));
  ok(store->update_model_progress("llama-3.2-1b", 40));
  ok(store->mark_model_downloaded("gemma-2-2b", "/g.gguf"));
  // Deleting takes back all that the line above recorded: path, flag and progress are expected to
  // be empty and 0 after the restart.
  ok(store->mark_model_deleted("gemma-2-2b"));
  store.reset();
  {
    // A row whose id has left the catalog.
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The row is marked as downloaded and has a path, so its removal below shows that download
    // state does not keep a model whose id the catalog no longer has.
    sqlite3_exec(db,
                 "INSERT INTO models (id, name, description, size, url, local_path, downloaded, download_progress, "
                 "created_at) VALUES ('old-model', 'Old', 'd', '1 GB', 'https://x/y', '/old.gguf', 1, 100, 5)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  auto catalog = model_catalog("http://mirror.example:9000/");
  // Entry 1 is the one with the id zentarogpt, as the expected row below shows. Its new name and
  // the other base address are the texts that have to reach the existing row.
  catalog[1].name = "Renamed";
  // The expected row carries 2000 although it was first written at 1000: seeding again also renews
  // created_at.
  now = 2000;
  open(catalog);
  ok(store->init_database());
  std::map<std::string, ModelRecord> rows;
  for (auto& m : await(store->get_models()).value()) rows[m.id] = m;
  // Still nine: the catalog's rows were updated in place rather than added a second time, and the
  // extra row is gone.
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_FALSE(rows.contains("old-model"));
  EXPECT_EQ(rows["zentarogpt"], (ModelRecord{"zentarogpt", "Renamed", catalog[1].description, "1.0 GB",
                                             "http://mirror.example:9000/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/"
                                             "qwen2.5-1.5b-instruct-q4_k_m.gguf",
                                             "/data/models/zentarogpt.gguf", 1, 100, 2000}));
  // An unfinished download keeps its progress over the restart without counting as downloaded or
  // having a path.
  EXPECT_EQ(rows["llama-3.2-1b"].download_progress, 40);
  EXPECT_EQ(rows["llama-3.2-1b"].downloaded, 0);
  EXPECT_EQ(rows["llama-3.2-1b"].local_path, std::nullopt);
  EXPECT_EQ(rows["gemma-2-2b"].downloaded, 0);
  EXPECT_EQ(rows["gemma-2-2b"].download_progress, 0);
  EXPECT_EQ(rows["gemma-2-2b"].local_path, std::nullopt);
}

// Imported model files keep a table of their own: the catalog's rows and
// their re-seeding never see them, and they outlive a restart.
TEST_F(RecordStoreTest, ImportedModelsLiveBesideTheCatalog) {
  ok(store->init_database());
  // The source path holds both kinds of quotation marks and a space, so it also checks that the
  // facts are stored as values and not pasted into SQL.
  const ImportedModel smol{.id = "imported-0123456789ab",
                           .name = "SmolLM2 135M Instruct",
                           .facts = {.architecture = "llama",
                                     .size_label = "135M",
                                     .quantization = "Q4_1",
                                     .context_length = 8192,
                                     .file_size = 98424544,
                                     .source_path = "/home/ada/It's \"mine\".gguf"},
                           .sha256 = std::string(64, 'c'),
                           .local_path = "/data/models/imported-0123456789ab.gguf"};
  now = 7000;
  auto saved = await(store->save_imported_model(smol));
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The caller leaves created_at unset; the store fills it from its clock and hands back the
  // completed record.
  EXPECT_EQ(saved->created_at, 7000);
  now = 8000;
  auto renamed = smol;
  renamed.name = "Smol";
  ASSERT_TRUE(await(store->save_imported_model(renamed)).ok());  // the same id: replaced

  open();  // a new start re-seeds the catalog
  ok(store->init_database());
  auto imported = await(store->get_imported_models());
  ASSERT_TRUE(imported.ok()) << imported.error();
  // The time of the second save, not the 7000 of the first: replacing an import renews its time
  // along with its name.
  renamed.created_at = 8000;
  EXPECT_EQ(imported.value(), std::vector<ImportedModel>{renamed});
  EXPECT_EQ(await(store->get_models()).value().size(), 9u);
  // Read from the file itself, to show that the import was not put among the catalog's rows, where
  // the next seeding would remove it as an unknown id.
  EXPECT_EQ(query(file, "SELECT count(*) FROM models WHERE id LIKE 'imported-%'"),
            (std::vector<std::vector<std::string>>{{"0"}}));

  ok(store->delete_imported_model(smol.id));
  EXPECT_TRUE(await(store->get_imported_models()).value().empty());
}

// The list is ordered by updated_at, newest first. Saving a message moves that time and so does a
// new title, as the end of the test shows; changing the text of a stored message does not.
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
  // c1 was touched at 3500 and c2 has stood at 2000 since it was created, so c1 now leads although
  // it is the older conversation.
  EXPECT_EQ(conversation_ids(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(await(store->get_conversations()).value()[0].updated_at, 3500);

  now = 4000;
  ok(store->update_message_content("m1", "hello again"));
  // Changing a message that does not exist succeeds and does nothing, so a caller cannot tell from
  // the result whether a row was changed.
  ok(store->update_message_content("missing", "nothing happens"));
  EXPECT_EQ(conversation_ids(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(await(store->get_conversations()).value()[0].updated_at, 3500);
  // The edited message keeps its created_at of 3000 and with it its place before m2.
  EXPECT_EQ(await(store->get_messages("c1")).value(),
            (std::vector<Message>{{"m1", "c1", "user", "hello again", 3000}, {"m2", "c1", "assistant", "hi", 3500}}));

  now = 5000;
  ok(store->update_conversation_title("c2", "Renamed"));
  auto list = await(store->get_conversations()).value();
  // The rename at 5000 puts c2 ahead of c1 with its 3500, while its created_at stays 2000.
  EXPECT_EQ(list[0], (Conversation{"c2", "Renamed", "zentarogpt", 2000, 5000}));
}

// The clock stands still at 1000, so all times are equal and the id alone decides. The ids are
// written out of order, so that insertion order would give a different result.
TEST_F(RecordStoreTest, EqualTimestampsComeBackById) {
  ok(store->init_database());
  for (const char* id : {"c", "a", "b"}) ok(store->create_conversation(id, id, "m"));
  EXPECT_EQ(conversation_ids(), (std::vector<std::string>{"a", "b", "c"}));
  for (const char* id : {"z", "x", "y"}) ok(store->save_message(id, "a", "user", id));
  std::vector<std::string> ids;
  for (const auto& m : await(store->get_messages("a")).value()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "z"}));
}

// Two conversations with the same contents, differing only in their names: whatever is missing
// from "keep" afterwards was deleted too widely.
TEST_F(RecordStoreTest, DeletingAConversationTakesItsMessagesAndChunksOnly) {
  ok(store->init_database());
  for (const char* c : {"keep", "drop"}) {
    ok(store->create_conversation(c, c, "m"));
    ok(store->save_message(std::string(c) + "-m", c, "user", "text"));
    ok(store->save_document_chunk(std::string(c) + "-k", c, "a.pdf", "chunk", {0.5f}));
  }
  ok(store->delete_conversation("drop"));
  EXPECT_EQ(conversation_ids(), (std::vector<std::string>{"keep"}));
  // Asking for the messages or chunks of a conversation that is gone is no error; it gives an
  // empty list.
  EXPECT_TRUE(await(store->get_messages("drop")).value().empty());
  EXPECT_TRUE(await(store->get_document_chunks("drop")).value().empty());
  EXPECT_EQ(await(store->get_messages("keep")).value().size(), 1u);
  EXPECT_EQ(await(store->get_document_chunks("keep")).value().size(), 1u);
  // The store's own reading goes by conversation, so this looks into the file to see that the rows
  // themselves are gone and not just out of reach.
  EXPECT_EQ(query(file, "SELECT count(*) FROM messages WHERE conversation_id = 'drop'")[0][0], "0");
}

TEST_F(RecordStoreTest, ChunksAreRemovedByExactFileName) {
  std::vector<std::string> told;  // what the deletion listener heard
  // The listener gets the conversation and, when a single file's chunks go, the file name. No name
  // means all chunks of the conversation, written here as "*". It can be set before the database
  // is opened.
  store->on_chunks_deleted([&](const std::string& conversation, const std::optional<std::string>& file) {
    told.push_back(conversation + "/" + file.value_or("*"));
  });
  ok(store->init_database());
  ok(store->create_conversation("c", "c", "m"));
  ok(store->save_document_chunk("1", "c", "Report.pdf", "a", {1.0f, -0.25f}));
  ok(store->save_document_chunk("2", "c", "report.pdf", "b", {}));
  ok(store->save_document_chunk("3", "c", "notes.txt", "c", {0.125f}));
  // "Report.pdf" and "report.pdf" are two files: the comparison respects case, so chunk 2 goes and
  // chunk 1 stays.
  ok(store->delete_document_chunks_by_file("c", "report.pdf"));
  auto chunks = await(store->get_document_chunks("c")).value();
  ASSERT_EQ(chunks.size(), 2u);
  // The embedding is kept as JSON text with the shortest digits, so 1.0f is read back as 1.
  EXPECT_EQ(chunks[0], (DocumentChunk{"1", "c", "Report.pdf", "a", "[1,-0.25]", 1000}));
  EXPECT_EQ(chunks[1].file_name, "notes.txt");

  // A chunk without an embedding is still stored, with an empty array in place of NULL, which the
  // column refuses.
  ok(store->save_document_chunk("4", "c", "failed.png", "text", {}));
  auto failed = await(store->get_document_chunks("c")).value();
  EXPECT_EQ(failed.back().embedding, "[]");

  ok(store->delete_document_chunks("c"));
  EXPECT_TRUE(await(store->get_document_chunks("c")).value().empty());
  ok(store->delete_conversation("c"));
  // Three deletions, three calls. The last comes from deleting the conversation, and it is made
  // although the chunks had already been removed by the call before.
  EXPECT_EQ(told, (std::vector<std::string>{"c/report.pdf", "c/*", "c/*"}));
}

// Many chunks written within one millisecond (the clock stands still here)
// come back in the order they were written, not in the order of their ids.
TEST_F(RecordStoreTest, ChunksSavedTogetherComeBackInTheirOrderAndAllOrNone) {
  ok(store->init_database());
  ok(store->create_conversation("c", "c", "m"));
  // The ids run backwards from z to v, so an order by id would return the chunks exactly reversed.
  ok(store->save_document_chunk("z", "c", "a.txt", "first", {}));
  ok(store->save_document_chunks("c", "b.pdf", {{"y", "second", {0.5f}}, {"x", "third", {}}, {"w", "fourth", {-1.0f}}}));
  ok(store->save_document_chunk("v", "c", "a.txt", "fifth", {}));
  std::vector<std::string> read;
  for (const auto& chunk : await(store->get_document_chunks("c")).value())
    read.push_back(chunk.chunk_text + "|" + chunk.file_name + "|" + chunk.embedding);
  EXPECT_EQ(read, (std::vector<std::string>{"first|a.txt|[]", "second|b.pdf|[0.5]", "third|b.pdf|[]",
                                            "fourth|b.pdf|[-1]", "fifth|a.txt|[]"}));
  // All five were written at clock time 1000, yet they have five different times starting at 1000.
  // The store spreads equal times apart, which is how the order of writing survives in created_at.
  EXPECT_EQ(query(file, "SELECT min(created_at), count(DISTINCT created_at) FROM document_chunks"),
            (std::vector<std::vector<std::string>>{{"1000", "5"}}));

  // A row that cannot be written (its id is taken) keeps the whole call out.
  EXPECT_FALSE(await(store->save_document_chunks("c", "d.txt", {{"u", "new", {}}, {"y", "taken", {}}})).ok());
  // "u" was free and came first in the call, so a count of 0 shows that its row was taken back
  // when "y" failed.
  EXPECT_EQ(query(file, "SELECT count(*) FROM document_chunks WHERE file_name = 'd.txt'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

// Each text goes through every free-text column the store writes here: title, message content,
// file name and chunk text. Two of them are SQL that would do damage if it were ever pasted into a
// statement.
TEST_F(RecordStoreTest, AwkwardTextRoundTripsUnchanged) {
  ok(store->init_database());
  std::string binary;
  // All byte values but zero. From 128 upwards this sequence is not valid UTF-8, so the store has
  // to pass text on byte for byte, without checking or converting it.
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
    // All conversations share one timestamp, so the one just made is looked up by id and not by
    // its position.
    auto it = std::find_if(conversation.begin(), conversation.end(), [&](auto& c) { return c.id == id; });
    ASSERT_NE(it, conversation.end());
    EXPECT_EQ(it->title, text);
    EXPECT_EQ(await(store->get_messages(id)).value().at(0).content, text);
    auto chunk = await(store->get_document_chunks(id)).value().at(0);
    EXPECT_EQ(chunk.file_name, text);
    EXPECT_EQ(chunk.chunk_text, text);
  }
  // One conversation for each text is still there, so none of the SQL among them was carried out.
  EXPECT_EQ(await(store->get_conversations()).value().size(), std::size(texts));
}

TEST_F(RecordStoreTest, BackendErrorsBecomeFailures) {
  // The store exists but init_database has not run: a call must then come back as a failed result,
  // not crash or hang.
  auto before = await(store->get_conversations());
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "The record store is not open");

  ok(store->init_database());
  ok(store->create_conversation("c", "t", "m"));
  auto duplicate = await(store->create_conversation("c", "t", "m"));
  ASSERT_FALSE(duplicate.ok());
  // The text is SQLite's own message, handed on unchanged. A new wording in the store would have
  // to be changed here too.
  EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: conversations.id");
  // A message for no conversation breaks the declared foreign key, and the
  // half-done save leaves nothing behind.
  auto orphan = await(store->save_message("m", "nobody", "user", "x"));
  ASSERT_FALSE(orphan.ok());
  // SQLite leaves foreign keys unchecked unless a connection turns them on, so this error also
  // shows that the store does so.
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(query(file, "SELECT count(*) FROM messages")[0][0], "0");
}

// Opening must fail and leave the file alone. Starting over with an empty database would destroy
// whatever the user had put there.
TEST_F(RecordStoreTest, AFileThatIsNotADatabaseIsNeverReset) {
  fs::create_directories(dir);
  const std::string garbage = "this is a letter to grandma, not a database\n";
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before the store opens it.
  std::ofstream(file) << garbage;
  auto r = await(store->init_database());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "file is not a database");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);

  fs::remove(file);
  fs::create_directories(file);  // a folder where the file should be
  // The same store is asked again after its first failure, so a failed start must not keep it from
  // trying once more.
  auto folder = await(store->init_database());
  ASSERT_FALSE(folder.ok());
  // Here the words of the error are left open; it just has to say something.
  EXPECT_FALSE(folder.error().empty());
}

// Starts 200 renames without waiting for any of them. The title left at the end shows whether the
// store applied them in the order in which they were issued.
TEST_F(RecordStoreTest, WritesIssuedInOrderApplyInOrder) {
  ok(store->init_database());
  ok(store->create_conversation("c", "t0", "m"));
  std::promise<void> last;
  for (int i = 1; i <= 200; ++i) {
    // Each call queues a coroutine on the loop and returns at once, so many renames can be pending
    // together. The index is captured by value because the for loop has moved on by the time the
    // coroutine runs.
    asio::co_spawn(
        loop.executor(),
        [this, i, &last]() -> asio::awaitable<void> {
          auto r = co_await store->update_conversation_title("c", "t" + std::to_string(i));
          if (i == 200) last.set_value();
        },
        asio::detached);
  }
  // Blocks the test's thread until the 200th rename has come back, which works because the loop
  // runs on a thread of its own. It also keeps the promise alive for the coroutine that refers to
  // it.
  last.get_future().get();
  EXPECT_EQ(await(store->get_conversations()).value().at(0).title, "t200");
}

// The chunks' full-text index.

std::vector<std::string> search(RecordStoreTest& t, const std::string& conversation, const std::string& question) {
  // Asks for at most ten hits and returns the ids of the chunks, best first. The fixture's members
  // are public so that free functions like this one can use them.
  auto hits = t.await(t.store->search_document_chunks(conversation, question, 10));
  EXPECT_TRUE(hits.ok()) << question << ": " << hits.error();
  return hits.ok() ? hits.value() : std::vector<std::string>{};
}

// Index rows, as FTS5 itself counts them: the documents it holds and the
// distinct terms of its vocabulary.
std::pair<std::string, std::string> index_rows(const fs::path& file) {
  // Opened for writing, unlike in query(): making the vocabulary table and running the integrity
  // check are both writes to SQLite.
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  // A view of the index with one row for each distinct term. It lives in the temp schema, so it
  // vanishes with this connection and leaves no trace in the file's schema.
  sqlite3_exec(db, "CREATE VIRTUAL TABLE temp.vocabulary USING fts5vocab(main, document_chunks_fts, 'row')", nullptr,
               nullptr, nullptr);
  std::pair<std::string, std::string> counts;
  auto one = [&](const char* sql) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
    std::string value = sqlite3_step(q) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(q, 0)) : "?";
    sqlite3_finalize(q);
    return value;
  };
  // Counting document_chunks_fts itself would read the rows of document_chunks, where its text is
  // kept, and so could not reveal a stale index. The docsize table has one row for each document
  // really indexed.
  counts.first = one("SELECT count(*) FROM document_chunks_fts_docsize");
  counts.second = one("SELECT count(*) FROM temp.vocabulary");
  // FTS5's own check that the index matches the chunk rows.
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO document_chunks_fts(document_chunks_fts) VALUES ('integrity-check')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  return counts;
}

// An identifier counts as a phrase: its parts must stand next to each other in order. That is why
// ASN1_MAX_TAG_SIZE finds nothing below although "max", "size" and "tag" each occur in some chunk.
TEST_F(RecordStoreTest, IdentifiersOptionsAndVersionsAreFoundByTheirWords) {
  ok(store->init_database());
  ok(store->create_conversation("c", "c", "m"));
  ok(store->create_conversation("other", "other", "m"));
  const std::pair<const char*, const char*> chunks[] = {
      {"tl", "tl should have space for at least ASN1_MAX_TL_SIZE bytes."},
      // A PDF's line break inside an identifier.
      {"length", "The maximum length this function will encode is ASN1_\nMAX_LENGTH_SIZE ."},
      {"name", "-n, --name=NAME array name"},
      {"x680", "ASN.1, as specified by the X.680 ITU-T recommendation"},
      {"x690", "DER, as per X.690"},
      {"v37", "Noteworthy changes in v3.7: startEnd takes a decoded element."},
      {"v36", "Noteworthy changes in v3.6: a new decoder for BER strings."},
      {"prose", "The size of a name and the length of a tag are limited; see the tables of this manual."},
  };
  for (const auto& [id, text] : chunks) ok(store->save_document_chunk(id, "c", "manual.pdf", text, {}));
  // Holds the same identifier as "tl", so a search that forgot to limit itself to the conversation
  // would return it as well.
  ok(store->save_document_chunk("elsewhere", "other", "other.pdf", "ASN1_MAX_TL_SIZE in another conversation", {}));

  struct Case {
    const char* question;
    std::vector<std::string> best;  // the first hits, in order
  };
  // In "length" a line break splits the identifier, yet the phrase still matches, since the break
  // merely separates two words. For v3.7 the phrase is v3 followed by 7, so the otherwise similar
  // chunk on v3.6 is not confused with it.
  const Case cases[] = {
      {"How big is ASN1_MAX_TL_SIZE?", {"tl"}},
      {"What is ASN1_MAX_LENGTH_SIZE?", {"length"}},
      {"asn1_max_tl_size", {"tl"}},
      {"What does --name do?", {"name", "prose"}},
      {"Which part is X.680?", {"x680"}},
      {"x.690", {"x690"}},
      {"What changed in v3.7?", {"v37"}},
      {"what's new in V3.6", {"v36"}},
      {"The size of a name and the length of a tag", {"prose"}},
  };
  for (const auto& c : cases) {
    auto hits = search(*this, "c", c.question);
    // Hits beyond the expected ones are cut off, since common words may bring in more chunks
    // further down. A list that is too short stays short and fails the comparison.
    hits.resize(std::min(hits.size(), c.best.size()));
    EXPECT_EQ(hits, c.best) << c.question;
  }
  // Only the words that stand in a chunk find it; nothing of another conversation.
  EXPECT_TRUE(search(*this, "c", "What is ASN1_MAX_TAG_SIZE?").empty());
  // "v3" does occur in the chunks but "v4" does not, and neither does "zebra"; with no word found
  // the result is empty and not an error.
  EXPECT_TRUE(search(*this, "c", "v4.0 zebra").empty());
  EXPECT_TRUE(search(*this, "nobody", "ASN1_MAX_TL_SIZE").empty());
  EXPECT_EQ(search(*this, "other", "ASN1_MAX_TL_SIZE"), (std::vector<std::string>{"elsewhere"}));
  // Words that say nothing about a passage search for nothing.
  EXPECT_TRUE(search(*this, "c", "What is the one that has it?").empty());
}

// The terms are joined with OR, so a chunk needs just one of them and the ranking sorts out the
// rest. Quoting turns FTS5's operators into ordinary words, and a question with nothing but common
// words or punctuation gives an empty query.
TEST(ChunkSearchQuery, EveryWordAQuotedStringAndCommonWordsLeftOut) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "w" + std::to_string(i) + " ";
  std::string first32;
  // Builds "w0" OR "w1" and so on up to "w31". The question has 40 words, so the last eight are
  // expected to be dropped, which bounds the length of the query.
  for (int i = 0; i < 32; ++i) first32 += (i ? " OR \"w" : "\"w") + std::to_string(i) + "\"";
  // Punctuation around a word is trimmed, so "c*" becomes c and cannot act as a prefix search,
  // while dashes in front stay, as in --name. A quotation mark inside a word is doubled, as FTS5
  // strings require. AND and OR drop out as common words, but NOT is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"What is ASN1_MAX_TL_SIZE?", R"("ASN1_MAX_TL_SIZE")"},
      {"What does --name do?", R"("--name")"},
      {"Which part is X.680, and v3.7?", R"("part" OR "X.680" OR "v3.7")"},
      {"say \"hello\" (loudly)", R"("say" OR "hello" OR "loudly")"},
      {"it's a \"quote\"inside", R"("it's" OR "quote""inside")"},
      {"NEAR(a b) AND c* OR NOT d", R"("NEAR(a" OR "b" OR "c" OR "NOT" OR "d")"},
      {"col:value ^start {x y}: z + -", R"("col:value" OR "^start" OR "x" OR "y" OR "z")"},
      {"été naïve 中文", R"("été" OR "naïve" OR "中文")"},
      {"The, the THE; what? Which!", ""},
      {"", ""},
      {"  \t\n ", ""},
      {"?!. -- ** \"\"", ""},
      {many, first32},
  };
  for (const auto& [question, query] : cases) EXPECT_EQ(chunk_search_query(question), query) << question;
}

// Feeds the search pieces of FTS5 syntax, SQL, raw bytes and one very long word. A question is
// whatever a user types, so none of them may come back as a syntax error.
TEST_F(RecordStoreTest, HostileQuestionsNeverFailASearch) {
  ok(store->init_database());
  ok(store->create_conversation("c", "c", "m"));
  // Written so that the questions further down have something to find. "NEAR(start table, 2)"
  // reaches it through "table": the phrase "near start" does not match, because "the" stands
  // between the two words here.
  ok(store->save_document_chunk("a", "c", "a.txt", "near the start of the table, a quoted \"word\" and AND OR NOT", {}));
  ok(store->save_document_chunk("b", "c", "b.txt", "nothing to see", {}));
  std::string binary;
  for (int b = 1; b < 256; ++b) binary.push_back(static_cast<char>(b));
  const std::string questions[] = {
      "\"unbalanced quote",
      "unbalanced quote\"",
      "'single",
      "NEAR(",
      "NEAR(start table, 2)",
      "*",
      "start*",
      "table AND",
      "OR",
      "NOT table",
      "(table",
      "table)",
      "^start",
      "word:table",
      "{chunk_text}: table",
      "chunk_text:table",
      "+",
      "-table",
      "\"\"\"",
      "'); DROP TABLE document_chunks; --",
      "\" OR 1=1 --",
      "document_chunks_fts MATCH 'x'",
      binary,
      std::string(100000, 'a'),
      "emoji 😀👩‍💻 and ☃ table",
  };
  for (const auto& q : questions) {
    auto hits = await(store->search_document_chunks("c", q, 10));
    EXPECT_TRUE(hits.ok()) << q << ": " << (hits.ok() ? "" : hits.error());
  }
  // The words of such questions still find their chunks.
  EXPECT_EQ(search(*this, "c", "NEAR(start table, 2)"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(search(*this, "c", "\"word"), (std::vector<std::string>{"a"}));
  // AND and OR are left out as common words, so the query is just the quoted "NOT", a word that
  // chunk a contains.
  EXPECT_EQ(search(*this, "c", "NOT AND OR"), (std::vector<std::string>{"a"}));  // words here, not operators
  // Both chunks and their table are still there, so the DROP TABLE among the questions was treated
  // as words to look for.
  EXPECT_EQ(await(store->get_document_chunks("c")).value().size(), 2u);
  EXPECT_EQ(query(file, "SELECT count(*) FROM sqlite_master WHERE name = 'document_chunks'")[0][0], "1");
}

TEST_F(RecordStoreTest, DeletedChunksLeaveNoIndexRows) {
  ok(store->init_database());
  for (const char* c : {"c", "d"}) ok(store->create_conversation(c, c, "m"));
  ok(store->save_document_chunk("1", "c", "manual.pdf", "alpha bravo charlie", {0.5f}));
  ok(store->save_document_chunk("2", "c", "manual.pdf", "delta echo", {}));
  ok(store->save_document_chunk("3", "c", "notes.txt", "foxtrot golf", {}));
  ok(store->save_document_chunk("4", "d", "other.txt", "hotel india", {}));
  // Four chunks with no word in common: 3 + 2 + 2 + 2 makes nine terms. Because nothing is shared,
  // each deletion below must lower both counts by exactly what its chunks held.
  EXPECT_EQ(index_rows(file), (std::pair<std::string, std::string>{"4", "9"}));

  ok(store->delete_document_chunks_by_file("c", "manual.pdf"));
  EXPECT_TRUE(search(*this, "c", "alpha delta").empty());
  EXPECT_EQ(search(*this, "c", "foxtrot"), (std::vector<std::string>{"3"}));
  // Removing manual.pdf takes two chunks and their five terms, leaving "foxtrot golf" and "hotel
  // india".
  EXPECT_EQ(index_rows(file), (std::pair<std::string, std::string>{"2", "4"}));

  ok(store->delete_document_chunks("c"));
  EXPECT_TRUE(search(*this, "c", "foxtrot").empty());
  EXPECT_EQ(index_rows(file), (std::pair<std::string, std::string>{"1", "2"}));

  // No chunk is deleted directly here; chunk 4 goes through the cascade, and its two terms must
  // leave the index as well.
  ok(store->delete_conversation("d"));
  EXPECT_EQ(index_rows(file), (std::pair<std::string, std::string>{"0", "0"}));

  // A conversation deleted by another program: the foreign key's cascade
  // runs the same triggers.
  ok(store->create_conversation("e", "e", "m"));
  ok(store->save_document_chunk("5", "e", "x.txt", "juliet kilo", {}));
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "PRAGMA foreign_keys=ON; DELETE FROM conversations WHERE id = 'e'", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  EXPECT_EQ(query(file, "SELECT count(*) FROM document_chunks")[0][0], "0");
  EXPECT_EQ(index_rows(file), (std::pair<std::string, std::string>{"0", "0"}));
}

TEST_F(RecordStoreTest, TheIndexIsBuiltOnceForADatabaseWrittenWithoutIt) {
  // A database of an earlier version: the four tables and stored chunks, no index.
  fs::create_directories(dir);
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // Makes just the two tables that chunks need, with two chunks in them; the other tables are
    // left to init_database.
    sqlite3_exec(db,
                 "CREATE TABLE conversations (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, model TEXT NOT "
                 "NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                 "CREATE TABLE document_chunks (id TEXT PRIMARY KEY NOT NULL, conversation_id TEXT NOT NULL, "
                 "file_name TEXT NOT NULL, chunk_text TEXT NOT NULL, embedding TEXT NOT NULL, created_at INTEGER NOT "
                 "NULL, FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE);"
                 "INSERT INTO conversations VALUES ('c', 'c', 'm', 1, 1);"
                 "INSERT INTO document_chunks VALUES ('old1', 'c', 'a.pdf', 'stored before the index', '[]', 1);"
                 "INSERT INTO document_chunks VALUES ('old2', 'c', 'a.pdf', 'another old passage', '[]', 2);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ok(store->init_database());
  // Neither word is in old1, so old2 is the single hit. It was stored before the index existed and
  // can be found only if the start indexed the rows already there.
  EXPECT_EQ(search(*this, "c", "old passage"), (std::vector<std::string>{"old2"}));
  EXPECT_EQ(search(*this, "c", "index"), (std::vector<std::string>{"old1"}));
  ok(store->save_document_chunk("new", "c", "b.pdf", "a new passage", {}));
  // Just the first hit is compared, because old2 also contains "passage"; the new chunk has both
  // words and ranks above it.
  EXPECT_EQ(search(*this, "c", "new passage").front(), "new");

  // Opened again, the index is kept as it is, not built anew.
  const auto root = [&] { return query(file, "SELECT rootpage FROM sqlite_master WHERE name = 'document_chunks_fts_data'"); };
  const auto before = root();
  open();
  ok(store->init_database());
  EXPECT_EQ(root(), before);
  EXPECT_EQ(index_rows(file).first, "3");

  // An index of another making (another tokenizer), or one that lost count
  // of the chunks, is made anew from the chunks.
  store.reset();
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The replacement index has the right name but is empty and splits text into pieces of three
    // characters. Finding a table of that name is therefore not enough; its definition has to be
    // compared as well.
    sqlite3_exec(db,
                 "DROP TABLE document_chunks_fts; CREATE VIRTUAL TABLE document_chunks_fts USING "
                 "fts5(chunk_text, content='document_chunks', tokenize='trigram');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  open();
  ok(store->init_database());
  EXPECT_EQ(search(*this, "c", "old passage").front(), "old2");
  // All three chunks are indexed again, though none was written since the index was replaced:
  // their text came from document_chunks.
  EXPECT_EQ(index_rows(file).first, "3");
  store.reset();
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // With the insert trigger gone the new row never reaches the index, which leaves four chunks
    // and three indexed documents. That difference is what the next start has to notice.
    sqlite3_exec(db, "DROP TRIGGER document_chunks_fts_after_insert; INSERT INTO document_chunks VALUES ('unseen', 'c', "
                     "'c.pdf', 'written while the index was not kept', '[]', 3)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  open();
  ok(store->init_database());
  EXPECT_EQ(search(*this, "c", "written while not kept"), (std::vector<std::string>{"unseen"}));
  EXPECT_EQ(index_rows(file).first, "4");
}

TEST(EmbeddingText, ShortestNumbersAsJson) {
  // JSON has no way to write NaN as a number, so it is expected as null, which keeps the array
  // valid and the other numbers in their places.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each number gets the fewest digits that still give the same float: 0.1f is written as 0.1 and
  // not as the longer decimal of its stored value, and 0.0f as a plain 0.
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
