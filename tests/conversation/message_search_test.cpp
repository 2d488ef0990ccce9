// Searching the stored messages: the record store's full-text index over
// what each bubble shows as text, on a real SQLite file.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "conversation/request_kinds.hpp"
#include "data/model_catalog.hpp"
#include "data/record_store.hpp"
#include "support/await.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

void exec(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string one_value(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
  std::string value = q && sqlite3_step(q) == SQLITE_ROW && sqlite3_column_text(q, 0)
                          ? reinterpret_cast<const char*>(sqlite3_column_text(q, 0))
                          : "?";
  sqlite3_finalize(q);
  sqlite3_close(db);
  return value;
}

class MessageSearchTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zentaro-search-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "nimbral.db";
  }
  void TearDown() override {
    store.reset();
    fs::remove_all(dir);
  }
  void open() {
    store.reset();
    store = std::make_unique<RecordStore>(file, model_catalog(), [this] { return ++now; });
    auto opened = testing::await_on(loop, store->init_database());
    ASSERT_TRUE(opened.ok()) << opened.error();
  }
  void ok(asio::awaitable<Result<void>> work) {
    auto r = testing::await_on(loop, std::move(work));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::vector<MessageHit> hits(const std::string& typed) {
    auto found = testing::await_on(loop, store->search_messages(typed));
    EXPECT_TRUE(found.ok()) << typed << ": " << found.error();
    return found.ok() ? found.value() : std::vector<MessageHit>{};
  }
  Ids ids(const std::string& typed) {
    Ids out;
    for (const auto& h : hits(typed)) out.push_back(h.message_id);
    return out;
  }

  fs::path dir, file;
  std::int64_t now = 1000;
  CoreLoop loop;
  std::unique_ptr<RecordStore> store;
};

// A reply as the core stores it: a sources block, the reply text, a diagram block.
const std::string kReplyWithBlocks =
    "[SOURCES_START]{\"sources\":[{\"title\":\"Kestrel falcon facts\",\"url\":\"https://birds.example/kestrel\","
    "\"snippet\":\"hovering\"}],\"images\":[]}[SOURCES_END]The osprey dives for fish."
    "\n\n[DIAGRAM_START]\n{\"nodes\":[{\"id\":\"1\",\"label\":\"Heron\"}],\"edges\":[]}\n[DIAGRAM_END]";

TEST(MessageSearchQuery, EveryTermQuotedAndTheLastAPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"kestrel", "\"kestrel\"*"},
      {"  osprey   dives ", "\"osprey\" \"dives\"*"},
      {"say \"hi", "\"say\" \"\"\"hi\"*"},
      {"a AND OR NOT b", "\"a\" \"AND\" \"OR\" \"NOT\" \"b\"*"},
      {"NEAR(x y) col:z ^w", "\"NEAR(x\" \"y)\" \"col:z\" \"^w\"*"},
      {"- * \" ( )", ""},
      {"café -- ümlaut", "\"café\" \"ümlaut\"*"},
      {"", ""},
  };
  for (const auto& [typed, query] : cases) EXPECT_EQ(message_search_query(typed), query) << typed;
}

TEST_F(MessageSearchTest, OnlyWhatTheBubbleShowsIsFound) {
  open();
  ok(store->create_conversation("c1", "Birds of prey", "m"));
  ok(store->save_message("q1", "c1", "user", "Which birds dive? [SOURCES_START] heron"));
  ok(store->save_message("r1", "c1", "assistant", kReplyWithBlocks));
  // A marker the model wrote, broken by the core with a word joiner: plain text.
  ok(store->save_message("r2", "c1", "assistant", "Write [DIAGRAM_START\u2060] to draw a pelican."));

  const std::pair<std::string, Ids> cases[] = {
      {"osprey", {"r1"}},
      {"kestrel", {}},        // only in the sources block
      {"falcon", {}},         // the source's title
      {"heron", {"q1"}},      // the question shows its whole text; the diagram is not text
      {"birds", {"q1"}},      // the sources block's address is not text either
      {"pelican", {"r2"}},    // text after a marker the model wrote
      {"DIAGRAM_START", {"r2"}},  // the phrase "diagram start"
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(ids(typed), expected) << typed;
  const auto found = hits("osprey");
  ASSERT_EQ(found.size(), 1u);
  // Nine model rows are written at the start, one tick each.
  EXPECT_EQ(found[0], (MessageHit{"c1", "r1", "Birds of prey", "assistant", 1012, "The \x02osprey\x03 dives for fish."}));
}

TEST_F(MessageSearchTest, DiacriticsPrefixesAndMalformedQueries) {
  open();
  ok(store->create_conversation("c", "Words", "m"));
  ok(store->save_message("cafe", "c", "user", "Meet me at the Café near the station"));
  ok(store->save_message("naive", "c", "assistant", "A naïve approach to architecture and design"));
  ok(store->save_message("quote", "c", "user", "He said \"hello\" and left (quietly)"));

  const std::pair<std::string, Ids> cases[] = {
      {"cafe", {"cafe"}},
      {"CAFÉ station", {"cafe"}},
      {"naive", {"naive"}},
      {"archi", {"naive"}},            // the last term is a prefix
      {"archi design", {}},            // an earlier one is not
      {"sta", {"cafe"}},
      {"\"hello", {"quote"}},          // unbalanced quote
      {"hello\"", {"quote"}},
      {"and", {"naive", "quote"}},     // an operator's word is a word
      {"AND", {"naive", "quote"}},
      {"OR", {}},
      {"-", {}},                       // a lone operator finds nothing, without failing
      {"*", {}},
      {"(quietly", {"quote"}},
      {"NEAR(hello", {}},
      {"left)", {"quote"}},
      {"visible_text:hello", {}},      // no column filter: the phrase "visible text hello"
      {"   ", {}},
  };
  for (const auto& [typed, expected] : cases) {
    auto got = ids(typed);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << typed;
  }
}

TEST_F(MessageSearchTest, BetterMatchesFirstAndANewerMessageWinsATie) {
  open();
  ok(store->create_conversation("a", "First", "m"));
  ok(store->create_conversation("b", "Second", "m"));
  ok(store->save_message("once", "a", "user", "lantern in a long sentence about many other things entirely"));
  ok(store->save_message("twice", "a", "user", "lantern lantern"));
  ok(store->save_message("old-same", "a", "user", "copper lantern"));
  ok(store->save_message("new-same", "b", "user", "copper lantern"));
  ok(store->save_message("newest-same", "b", "assistant", "copper lantern"));

  EXPECT_EQ(ids("lantern"), (Ids{"twice", "newest-same", "new-same", "old-same", "once"}));
  EXPECT_EQ(ids("copper"), (Ids{"newest-same", "new-same", "old-same"}));
}

TEST_F(MessageSearchTest, TheIndexFollowsEveryWriteAndKeepsFiftyHits) {
  open();
  ok(store->create_conversation("c", "Edits", "m"));
  ok(store->create_conversation("d", "Other", "m"));
  ok(store->save_message("r", "c", "assistant", ""));
  ok(store->update_message_content("r", "[SOURCES_START][][SOURCES_END]glacier melt"));
  EXPECT_EQ(ids("glacier"), Ids{"r"});
  ok(store->update_message_content("r", "tundra only"));
  EXPECT_EQ(ids("glacier"), Ids{});
  EXPECT_EQ(ids("tundra"), Ids{"r"});
  ok(store->save_message("d1", "d", "user", "tundra too"));
  ok(store->delete_conversation("c"));
  EXPECT_EQ(ids("tundra"), Ids{"d1"});
  EXPECT_EQ(one_value(file, "SELECT count(*) FROM messages_fts"), "1");

  for (int i = 0; i < 60; ++i) ok(store->save_message("m" + std::to_string(i), "d", "user", "meadow " + std::to_string(i)));
  const auto found = ids("meadow");
  ASSERT_EQ(found.size(), kMaxSearchHits);
  EXPECT_EQ(found.front(), "m59");  // equal scores: newest first
  EXPECT_EQ(found.back(), "m10");
}

TEST_F(MessageSearchTest, AnExistingStoreGetsItsIndexOnceAtStart) {
  // A store of an earlier version: the tables with messages, no message index.
  exec(file,
       "CREATE TABLE conversations (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, model TEXT NOT NULL, "
       "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
       "CREATE TABLE messages (id TEXT PRIMARY KEY NOT NULL, conversation_id TEXT NOT NULL, role TEXT NOT NULL, "
       "content TEXT NOT NULL, created_at INTEGER NOT NULL, FOREIGN KEY (conversation_id) REFERENCES "
       "conversations(id) ON DELETE CASCADE);"
       "INSERT INTO conversations VALUES ('c', 'Old chat', 'm', 1, 1);"
       "INSERT INTO messages VALUES ('q', 'c', 'user', 'tell me about ospreys', 1);"
       "INSERT INTO messages VALUES ('r', 'c', 'assistant', '" +
           kReplyWithBlocks + "', 2);");
  open();
  EXPECT_EQ(ids("osprey dives"), Ids{"r"});
  EXPECT_EQ(ids("kestrel"), Ids{});
  EXPECT_EQ(ids("ospreys"), Ids{"q"});

  // Opened again, it is kept as it is; one that lost count is built anew.
  const std::string root = "SELECT rootpage FROM sqlite_master WHERE name = 'messages_fts_data'";
  const auto before = one_value(file, root);
  open();
  EXPECT_EQ(one_value(file, root), before);
  store.reset();
  exec(file, "DROP TRIGGER messages_fts_after_insert; INSERT INTO messages VALUES ('late', 'c', 'user', 'heron', 3)");
  open();
  EXPECT_EQ(ids("heron"), Ids{"late"});
  EXPECT_EQ(one_value(file, "SELECT count(*) FROM messages_fts"), "3");
  // Another program writing messages needs nothing of ours: the index follows
  // its inserts and updates, blocks left out as the store itself does.
  store.reset();
  exec(file, "INSERT INTO messages VALUES ('outside', 'c', 'assistant', '" + kReplyWithBlocks +
                 "', 4); UPDATE messages SET content = 'a grebe on the lake' WHERE id = 'late'");
  open();
  EXPECT_EQ(ids("osprey dives"), (Ids{"outside", "r"}));
  EXPECT_EQ(ids("kestrel"), Ids{});
  EXPECT_EQ(ids("grebe"), Ids{"late"});
  EXPECT_EQ(ids("heron"), Ids{});
  // Another program deleting a conversation: the cascade keeps the index too.
  store.reset();
  exec(file, "PRAGMA foreign_keys=ON; DELETE FROM conversations WHERE id = 'c'");
  EXPECT_EQ(one_value(file, "SELECT count(*) FROM messages_fts"), "0");
}

}  // namespace
}  // namespace zentaro
