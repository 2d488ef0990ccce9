/*
 * Keeps conversations, messages, model records, imported models and document chunks in one SQLite
 * file. The public methods are coroutines that hand a job to the store's own thread, where it
 * calls the synchronous database class and its result travels back to the awaiting caller. The
 * connection and the cache of chunks are used inside those jobs, so they need no lock.
 * `init_database` opens the file, checks it, creates the tables, brings both full-text indexes up
 * to date and rewrites the model rows from the catalog; it has to succeed before records can be
 * read or written. After that, triggers stored in the database keep the indexes in step with their
 * tables.
 */
#include "data/record_store.hpp"

#include <algorithm>
#include <limits>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <chrono>
#include <cmath>
#include <map>
#include <system_error>

#include "base/event_loop.hpp"
#include "data/sqlite.hpp"

namespace zentaro {

namespace {

// Run at each opening. Because of IF NOT EXISTS a table that is already there keeps its old
// columns, so changing a column list here does not reach an existing database. ON DELETE CASCADE
// takes effect only on a connection that has switched foreign keys on, as `init` does.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS conversations (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, model TEXT NOT "
    "NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY NOT NULL, conversation_id TEXT NOT NULL, role TEXT "
    "NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL, FOREIGN KEY (conversation_id) REFERENCES "
    "conversations(id) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS models (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, description TEXT NOT "
    "NULL, size TEXT NOT NULL, url TEXT NOT NULL, local_path TEXT, downloaded INTEGER DEFAULT 0, download_progress "
    "INTEGER DEFAULT 0, created_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS document_chunks (id TEXT PRIMARY KEY NOT NULL, conversation_id TEXT NOT NULL, "
    "file_name TEXT NOT NULL, chunk_text TEXT NOT NULL, embedding TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE)",
    // Model files the user imported, beside the catalog's rows.
    "CREATE TABLE IF NOT EXISTS imported_models (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, architecture "
    "TEXT NOT NULL, size_label TEXT NOT NULL, quantization TEXT NOT NULL, context_length INTEGER NOT NULL, "
    "file_size INTEGER NOT NULL, sha256 TEXT NOT NULL, source_path TEXT NOT NULL, local_path TEXT NOT NULL, "
    "created_at INTEGER NOT NULL)",
    // Not needed for any result; they keep large conversations fast.
    "CREATE INDEX IF NOT EXISTS messages_conversation_id ON messages(conversation_id, created_at, id)",
    "CREATE INDEX IF NOT EXISTS document_chunks_conversation_id ON document_chunks(conversation_id, created_at, id)",
};

// A full-text index of one table, with the triggers that keep it, exactly as
// stored in the schema: a database whose index differs (or has none, or lost
// count of the rows) gets it anew, filled by `fill`.
struct FullTextIndex {
  // Also the name of the first entry in `objects`, by which `ensure_index` tells the index table
  // from the triggers, and the stem of the `_docsize` table it counts.
  std::string table;  // the index
  // The two tables are tied by rowid. The ids here are text, so the rowids are implicit and VACUUM
  // may renumber them; after a VACUUM the index would have to be filled anew, and the comparison
  // of row counts would not notice.
  std::string rows;   // the table it indexes
  // The sql is compared byte for byte with what SQLite has stored, so changing even a space makes
  // the next opening rebuild the index. A statement that SQLite stores in another form, such as
  // one with IF NOT EXISTS, would not match and would be rebuilt at each opening.
  std::vector<std::pair<std::string, std::string>> objects;  // name, sql; the index first, then its triggers
  std::string fill;
};

// The chunks' index reads its text from the chunks table itself.
const FullTextIndex& chunk_index() {
  // With `content=` FTS5 keeps no copy of the text. By the time an AFTER trigger runs the old text
  // is gone from the table, so the triggers must pass it with the 'delete' command; otherwise its
  // words would stay in the index. The fill command 'rebuild' reads the chunks table again.
  static const FullTextIndex index = {
      "document_chunks_fts",
      "document_chunks",
      {{"document_chunks_fts",
        "CREATE VIRTUAL TABLE document_chunks_fts USING fts5(chunk_text, content='document_chunks', "
        "tokenize='unicode61 remove_diacritics 2')"},
       {"document_chunks_fts_after_insert",
        "CREATE TRIGGER document_chunks_fts_after_insert AFTER INSERT ON document_chunks BEGIN "
        "INSERT INTO document_chunks_fts(rowid, chunk_text) VALUES (new.rowid, new.chunk_text); END"},
       {"document_chunks_fts_after_delete",
        "CREATE TRIGGER document_chunks_fts_after_delete AFTER DELETE ON document_chunks BEGIN "
        "INSERT INTO document_chunks_fts(document_chunks_fts, rowid, chunk_text) VALUES ('delete', old.rowid, "
        "old.chunk_text); END"},
       {"document_chunks_fts_after_update",
        "CREATE TRIGGER document_chunks_fts_after_update AFTER UPDATE ON document_chunks BEGIN "
        "INSERT INTO document_chunks_fts(document_chunks_fts, rowid, chunk_text) VALUES ('delete', old.rowid, "
        "old.chunk_text); "
        "INSERT INTO document_chunks_fts(rowid, chunk_text) VALUES (new.rowid, new.chunk_text); END"}},
      "INSERT INTO document_chunks_fts(document_chunks_fts) VALUES ('rebuild')"};
  return index;
}

// A message's visible text in SQL, from its `role` and `content` columns
// (with the row's prefix, "new." in a trigger): a reply without the sources
// block at its start, without the diagram block at its end, and without the
// word joiners that break markers the model wrote. Plain SQL, so any program
// may still write the messages table.
constexpr std::string_view kVisibleTextTemplate =
    "CASE WHEN ROW.role <> 'assistant' THEN ROW.content ELSE replace(CASE WHEN instr(BODY, '[DIAGRAM_START]') > 0 "
    "THEN rtrim(substr(BODY, 1, instr(BODY, '[DIAGRAM_START]') - 1), char(10)) ELSE BODY END, char(8288) || ']', "
    "']') END";
// The numbers are marker lengths: '[SOURCES_START]' has 15 characters and '[SOURCES_END]' has 13.
// For '[SOURCES_START]x[SOURCES_END]Hi' the end marker stands at position 17, so the body starts
// at 17 + 13 = 30, which is 'Hi'. A reply whose end marker has not been written is kept whole.
constexpr std::string_view kReplyBodyTemplate =
    "(CASE WHEN substr(ROW.content, 1, 15) = '[SOURCES_START]' AND instr(ROW.content, '[SOURCES_END]') > 0 "
    "THEN substr(ROW.content, instr(ROW.content, '[SOURCES_END]') + 13) ELSE ROW.content END)";

// `from` must not be empty, as an empty one is found again at each step and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// `row` is "new." in a trigger and empty in a plain SELECT, where the bare column names remain.
// The body expression is filled in first and then pasted into the four places where the outer
// template says BODY.
std::string visible_text_sql(std::string_view row) {
  const std::string body = replace_all(std::string(kReplyBodyTemplate), "ROW.", row);
  return replace_all(replace_all(std::string(kVisibleTextTemplate), "ROW.", row), "BODY", body);
}

// The message index holds its own copy of each message's visible text (which
// differs from the stored content), under the message's rowid.
const FullTextIndex& message_index() {
  // Since this index owns its text, a row is removed by rowid alone, without the old text.
  // `prefix='1 2 3'` keeps extra indexes for beginnings of one to three characters, which serve
  // the last, half-typed term of `message_search_query`. A change to the visible-text templates
  // changes the trigger sql too, so it leads to a rebuild at the next opening.
  static const FullTextIndex index = {
      "messages_fts",
      "messages",
      {{"messages_fts",
        "CREATE VIRTUAL TABLE messages_fts USING fts5(visible_text, tokenize='unicode61 remove_diacritics 2', "
        "prefix='1 2 3')"},
       {"messages_fts_after_insert", "CREATE TRIGGER messages_fts_after_insert AFTER INSERT ON messages BEGIN "
                                     "INSERT INTO messages_fts(rowid, visible_text) VALUES (new.rowid, " +
                                         visible_text_sql("new.") + "); END"},
       {"messages_fts_after_delete",
        "CREATE TRIGGER messages_fts_after_delete AFTER DELETE ON messages BEGIN "
        "DELETE FROM messages_fts WHERE rowid = old.rowid; END"},
       {"messages_fts_after_update", "CREATE TRIGGER messages_fts_after_update AFTER UPDATE ON messages BEGIN "
                                     "DELETE FROM messages_fts WHERE rowid = old.rowid; "
                                     "INSERT INTO messages_fts(rowid, visible_text) VALUES (new.rowid, " +
                                         visible_text_sql("new.") + "); END"}},
      "INSERT INTO messages_fts(rowid, visible_text) SELECT rowid, " + visible_text_sql("") + " FROM messages"};
  return index;
}
// Terms beyond this count are ignored. Since all terms must match, dropping some can only widen
// the result.
constexpr std::size_t kMaxSearchTerms = 32;
// Counted back by rowid, that is by the order of insertion and not by `created_at`: a conversation
// inserted with old times still counts as new here.
constexpr std::int64_t kRankedMatches = 2000;

// Words that say nothing about which passage holds an answer.
constexpr std::string_view kCommonWords[] = {
    "a",     "about", "after", "all",   "also",  "am",    "an",    "and",   "any",   "are",   "as",    "at",
    "be",    "been",  "being", "but",   "by",    "can",   "could", "did",   "do",    "does",  "doing", "done",
    "each",  "for",   "from",  "get",   "gets",  "got",   "had",   "has",   "have",  "having", "he",   "her",
    "here",  "him",   "his",   "how",   "i",     "if",    "in",    "into",  "is",    "it",    "its",   "just",
    "me",    "might", "more",  "most",  "much",  "must",  "my",    "of",    "on",    "or",    "our",   "out",
    "over",  "please", "shall", "she",  "should", "so",   "some",  "such",  "tell",  "than",  "that",  "the",
    "their", "them",  "then",  "there", "these", "they",  "this",  "those", "to",    "us",    "was",   "we",
    "were",  "what",  "when",  "where", "which", "who",   "why",   "will",  "with",  "would", "you",   "your",
};
// Counts the words that are kept; common words and bare punctuation do not use it up.
constexpr std::size_t kMaxQueryWords = 32;

// Ignores case for ASCII letters only, so "The" is found as "the". The word has to match whole:
// "it's" is not in the list and stays in the query.
bool is_common_word(std::string_view word) {
  // Six is the length of the longest words in the list ("having", "please", "should"), so a longer
  // word is answered without a copy. Adding a longer word to the list means raising this number.
  if (word.size() > 6) return false;
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(std::begin(kCommonWords), std::end(kCommonWords), lower) != std::end(kCommonWords);
}

// Whether the tokenizer finds anything in the word: an ASCII letter or
// digit, or any character beyond ASCII.
bool has_word_character(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char ch) {
    // `char` may be signed, and then bytes from 0x80 up would be negative and fail the comparison
    // below.
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Turns a prepared and bound query into a vector by stepping it to its end. A query that failed to
// prepare may be passed in as it is, since its error is returned first; a step that fails later
// drops the rows read so far. `row` is a plain function pointer, so a lambda needs a leading + for
// `T` to be deduced.
template <class T>
Result<std::vector<T>> collect(Result<sql::Query> query, T (*row)(const sql::Query&)) {
  if (!query) return make_error(query.error());
  std::vector<T> out;
  while (true) {
    auto next = query->step();
    if (!next) return make_error(next.error());
    if (!next.value()) return out;
    out.push_back(row(query.value()));
  }
}

// These row functions read columns by position, so the SELECT lists passed along with them must
// keep the same order of columns.
Conversation conversation_row(const sql::Query& q) {
  return {q.text(0), q.text(1), q.text(2), q.integer(3), q.integer(4)};
}
Message message_row(const sql::Query& q) { return {q.text(0), q.text(1), q.text(2), q.text(3), q.integer(4)}; }
// `local_path` may be NULL, which the optional keeps apart from an empty text.
ModelRecord model_row(const sql::Query& q) {
  return {q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.optional_text(5), q.integer(6), q.integer(7),
          q.integer(8)};
}
// The positions follow the SELECT in `imported_models()`, not the struct: column 7 is the hash and
// column 8 the source path, although the source path is filled in earlier, with the other facts.
ImportedModel imported_row(const sql::Query& q) {
  return {.id = q.text(0),
          .name = q.text(1),
          .facts = {.architecture = q.text(2),
                    .size_label = q.text(3),
                    .quantization = q.text(4),
                    .context_length = q.integer(5),
                    .file_size = q.integer(6),
                    .source_path = q.text(8)},
          .sha256 = q.text(7),
          .local_path = q.text(9),
          .created_at = q.integer(10)};
}
// The embedding stays the JSON text that `serialise_embedding` made; nothing is parsed here.
DocumentChunk chunk_row(const sql::Query& q) {
  return {q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.integer(5)};
}

}  // namespace

// This clock follows the system time and can jump back when that is set, so two calls need not
// give rising values.
std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Gives a JSON array: {0.5, NaN, 1} becomes "[0.5,null,1]" and an empty span "[]". A null holds
// the place of a non-finite number, so the positions of the others do not shift.
std::string serialise_embedding(std::span<const float> vector) {
  std::string out = "[";
  char buf[32];
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i) out.push_back(',');
    if (!std::isfinite(vector[i])) {
      out += "null";  // as JSON.stringify writes a non-finite number
      continue;
    }
    // `to_chars` writes the shortest text that reads back as the same float and ignores the
    // locale, so no decimal comma can break the JSON. The shortest form of a float fits the 32
    // bytes easily, which is why `ec` is not looked at.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, vector[i]);
    out.append(buf, end);
  }
  out.push_back(']');
  return out;
}

std::string chunk_search_query(std::string_view question) {
  // Punctuation that ends or opens a sentence or a quotation rather than
  // belonging to the word; a leading "-" stays (`--name`).
  constexpr std::string_view kOpening = "\"'([{<*`";
  // Opening brackets are here too, so "print()" and "print(" both become "print". A dot is cut at
  // the end of a word but not at its start: ".env" keeps it.
  constexpr std::string_view kClosing = "\"'()[]{}<>?!.,;:*`";
  std::string query;
  std::size_t words = 0;
  std::size_t i = 0;
  while (i < question.size() && words < kMaxQueryWords) {
    while (i < question.size() && (question[i] == ' ' || question[i] == '\t' || question[i] == '\n' ||
                                   question[i] == '\r' || question[i] == '\f' || question[i] == '\v'))
      ++i;
    std::size_t end = i;
    while (end < question.size() && question[end] != ' ' && question[end] != '\t' && question[end] != '\n' &&
           question[end] != '\r' && question[end] != '\f' && question[end] != '\v')
      ++end;
    std::string_view word = question.substr(i, end - i);
    // Moved on before the word is trimmed, so that the `continue` below cannot meet the same word
    // again.
    i = end;
    while (!word.empty() && kOpening.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kClosing.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    // Tested after trimming, so that "what?" is recognised as the common word "what". White space
    // at the end of the question yields an empty word, which is dropped here as well.
    if (word.empty() || !has_word_character(word) || is_common_word(word)) continue;
    if (!query.empty()) query += " OR ";
    query.push_back('"');
    for (char c : word) {
      // Inside an FTS5 string a quotation mark is written twice: 5"x becomes "5""x".
      if (c == '"') query.push_back('"');
      query.push_back(c);
    }
    query.push_back('"');
    ++words;
  }
  return query;
}


// Builds a query for search while typing: all terms must occur, in whatever order, and the last
// one may be only the beginning of a word. `red ap` becomes `"red" "ap"*`, which finds "red
// apple". Unlike `chunk_search_query` it keeps common words and leaves punctuation to the
// tokenizer.
std::string message_search_query(std::string_view typed) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::vector<std::string_view> terms;
  std::size_t i = 0;
  while (i < typed.size() && terms.size() < kMaxSearchTerms) {
    while (i < typed.size() && is_space(typed[i])) ++i;
    std::size_t end = i;
    while (end < typed.size() && !is_space(typed[end])) ++end;
    const std::string_view term = typed.substr(i, end - i);
    i = end;
    // A term of bare ASCII punctuation is left out here, before the last term is determined: for
    // "C ++" the star goes to "C".
    if (!term.empty() && has_word_character(term)) terms.push_back(term);
  }
  std::string query;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (t) query.push_back(' ');
    query.push_back('"');
    for (char c : terms[t]) {
      if (c == '"') query.push_back('"');
      query.push_back(c);
    }
    query.push_back('"');
    // The star has to stand outside the quotes; inside them it would be part of the text and not a
    // prefix mark.
    if (t + 1 == terms.size()) query.push_back('*');
  }
  return query;
}

// The synchronous store; used only on the store's own thread.
class RecordDatabase {
 public:
  // Touches no file, so it may run on another thread than the one that later calls `init`.
  RecordDatabase(std::filesystem::path file, std::vector<ModelInfo> catalog, WallClock now)
      : file_(std::move(file)), catalog_(std::move(catalog)), now_(std::move(now)) {}

  // Does nothing when the store is already open. A failure leaves `db_` empty, so it can be called
  // again, for instance after the damaged file has been moved away. Up to the end of the schema
  // statements the connection is a local variable, and an early return simply drops it.
  Result<void> init() {
    if (db_) return {};
    if (file_.empty()) return make_error("the local data folder is unknown");
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) return make_error(ec.message());
    auto opened = sql::Database::open(file_);
    if (!opened) return make_error(opened.error());
    // Until the store has proved sound, a log beside it is not SQLite's to
    // remove: a store that does not open is kept whole, companions included.
    opened->keep_log_files(true);
    // WAL keeps every committed write across a crash of the program; the
    // foreign keys hold what the schema declares.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
                               "PRAGMA mmap_size=268435456", "PRAGMA cache_size=-32768"}) {
      // `foreign_keys` holds for one connection, not for the file, so it must be set at each
      // opening. The map size is 256 MiB; a negative cache size counts in KiB, here 32 MiB.
      if (auto r = opened->exec(pragma); !r) return make_error(r.error());
    }
    // Checked before the schema statements, so that no tables are created in a file that turns out
    // to be damaged.
    if (auto checked = quick_check(*opened); !checked) return checked;
    for (const char* statement : kSchema) {
      if (auto r = opened->exec(statement); !r) return make_error(r.error());
    }
    opened->keep_log_files(false);
    // Set before the three steps below, because they work through `db_`. Each of them runs only if
    // the one before succeeded, and `synced` carries the first error out.
    db_ = std::make_unique<sql::Database>(std::move(opened).value());
    auto synced = ensure_index(chunk_index());
    if (synced) synced = ensure_index(message_index());
    if (synced) synced = sync_catalog();
    if (!synced) db_.reset();  // a store that could not be seeded is not open
    return synced;
  }

  // The time a new chunk row is stamped with: the clock's, but always after
  // the last chunk's, so chunks read back by time come in the order they
  // were written even when many are written within one millisecond.
  std::int64_t chunk_time() {
    // If the clock reads 1000 for three chunks in a row, they get 1000, 1001 and 1002. After the
    // clock is set back, the times go on counting from the last one. That last time lives in
    // memory and starts afresh with each object.
    last_chunk_time_ = std::max(now_(), last_chunk_time_ + 1);
    return last_chunk_time_;
  }

  // Closes the connection, if any, so the file can be moved.
  void close() { db_.reset(); }

  // SQLite answers with the single row "ok" or with one row for each problem. It is static and
  // takes the connection as an argument because `init` calls it before `db_` is set.
  static Result<void> quick_check(sql::Database& db) {
    auto q = db.query("PRAGMA quick_check");
    if (!q) return make_error(q.error());
    std::vector<std::string> problems;
    while (true) {
      auto row = q->step();
      if (!row) return make_error(row.error());
      if (!row.value()) break;
      std::string text = q->text(0);
      // Three problems are enough for the message; the remaining rows are read but dropped, so the
      // text stays short for a badly damaged file.
      if (text != "ok" && problems.size() < 3) problems.push_back(std::move(text));
    }
    if (problems.empty()) return {};
    std::string reason = "the database failed its integrity check:";
    for (const auto& p : problems) reason += " " + p;
    return make_error(reason);
  }

  // Creates `index` once, from the stored rows, in one transaction, when the
  // database has none, another one, or one that lost count of the rows. The
  // names are the store's own constants.
  Result<void> ensure_index(const FullTextIndex& index) {
    std::string names;
    // Gives a list such as 'a', 'b' for the IN clause.
    for (const auto& [name, sql] : index.objects) names += (names.empty() ? "'" : ", '") + name + "'";
    std::map<std::string, std::string> stored;
    auto read = db_->query(("SELECT name, sql FROM sqlite_master WHERE name IN (" + names + ")").c_str());
    if (!read) return make_error(read.error());
    while (true) {
      auto row = read->step();
      if (!row) return make_error(row.error());
      if (!row.value()) break;
      stored[read->text(0)] = read->text(1);
    }
    // Objects that are absent and objects with other sql are treated alike: one mismatch has the
    // whole index built anew.
    const bool same = std::all_of(index.objects.begin(), index.objects.end(), [&](const auto& object) {
      auto it = stored.find(object.first);
      return it != stored.end() && it->second == object.second;
    });
    if (same) {
      // FTS5 keeps one row for each indexed document in its `_docsize` table. Counting the index
      // itself would not do for the chunks, because an index with external content reads its rows
      // from the very table it is compared with. Only the numbers are compared, not the text.
      auto counts = db_->query(("SELECT (SELECT count(*) FROM " + index.rows + ") = (SELECT count(*) FROM " +
                                index.table + "_docsize)")
                                   .c_str());
      if (!counts) return make_error(counts.error());
      auto row = counts->step();
      if (!row) return make_error(row.error());
      if (row.value() && counts->integer(0) == 1) return {};
    }
    return db_->transaction([&]() -> Result<void> {
      for (const auto& [name, sql] : index.objects) {
        // The table is dropped separately below. The triggers belong to the indexed table, so
        // dropping the index alone would leave them behind, and creating them again would fail.
        if (name == index.table) continue;
        if (auto r = db_->exec(("DROP TRIGGER IF EXISTS " + name).c_str()); !r) return r;
      }
      if (auto r = db_->exec(("DROP TABLE IF EXISTS " + index.table).c_str()); !r) return r;
      for (const auto& [name, sql] : index.objects) {
        if (auto r = db_->exec(sql.c_str()); !r) return r;
      }
      // The new triggers see only later writes, so the rows already stored are put in here. It is
      // part of the same transaction, so no row can be written between the two steps.
      return db_->exec(index.fill.c_str());
    });
  }

  // Replaces the model rows with the catalog's, carrying over by id what is known about each
  // download. A new name, description or address in the catalog thus reaches an existing database,
  // and a model that has left the catalog disappears. The ids in the catalog must be unique, or
  // the second insert breaks the primary key and `init` fails.
  Result<void> sync_catalog() {
    return db_->transaction([&]() -> Result<void> {
      struct Kept {
        std::optional<std::string> local_path;
        std::int64_t downloaded, progress;
      };
      std::map<std::string, Kept> kept;
      auto read = db_->query("SELECT id, local_path, downloaded, download_progress FROM models");
      if (!read) return make_error(read.error());
      while (true) {
        auto row = read->step();
        if (!row) return make_error(row.error());
        if (!row.value()) break;
        kept[read->text(0)] = {read->optional_text(1), read->integer(2), read->integer(3)};
      }
      // The old state is already in `kept`, so the rows can go. Emptying the table first lets
      // plain INSERTs follow without meeting an existing id.
      if (auto r = run("DELETE FROM models", [](sql::Query&) {}); !r) return r;
      for (const auto& m : catalog_) {
        auto it = kept.find(m.id);
        // A model stored with a path, downloaded 1 and progress 100 keeps these values; one that
        // is new to the database starts with no path, 0 and 0.
        const Kept state = it != kept.end() ? it->second : Kept{std::nullopt, 0, 0};
        auto r = run(
            "INSERT INTO models (id, name, description, size, url, local_path, downloaded, download_progress, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            [&](sql::Query& q) {
              q.bind(1, m.id).bind(2, m.name).bind(3, m.description).bind(4, m.size).bind(5, m.url);
              q.bind(6, state.local_path).bind(7, state.downloaded).bind(8, state.progress).bind(9, now_());
            });
        if (!r) return r;
      }
      return {};
    });
  }

  // The conversation changed last comes first; the id settles ties, so the order is the same at
  // each call.
  Result<std::vector<Conversation>> conversations() {
    if (auto open = require_open(); !open) return make_error(open.error());
    return collect(db_->query("SELECT id, title, model, created_at, updated_at FROM conversations ORDER BY "
                              "updated_at DESC, id ASC"),
                   conversation_row);
  }

  // The clock is read once, so both times of a new conversation are equal.
  Result<void> create_conversation(const std::string& id, const std::string& title, const std::string& model) {
    const auto now = now_();
    return run("INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
               [&](sql::Query& q) { q.bind(1, id).bind(2, title).bind(3, model).bind(4, now).bind(5, now); });
  }

  // Renaming counts as a change: it renews `updated_at`, which moves the conversation up in the
  // list.
  Result<void> update_conversation_title(const std::string& id, const std::string& title) {
    return run("UPDATE conversations SET title = ?2, updated_at = ?3 WHERE id = ?1",
               [&](sql::Query& q) { q.bind(1, id).bind(2, title).bind(3, now_()); });
  }

  Result<void> delete_conversation(const std::string& id) {
    // Tested here although `run` tests it too, because `db_` is used for the transaction before
    // `run` is reached.
    if (auto open = require_open(); !open) return open;
    return db_->transaction([&]() -> Result<void> {
      // The rows that refer to the conversation go before the conversation itself, so the foreign
      // keys hold after each statement. The delete triggers take the same rows out of both
      // full-text indexes.
      for (const char* statement : {"DELETE FROM document_chunks WHERE conversation_id = ?1",
                                    "DELETE FROM messages WHERE conversation_id = ?1",
                                    "DELETE FROM conversations WHERE id = ?1"}) {
        if (auto r = run(statement, [&](sql::Query& q) { q.bind(1, id); }); !r) return r;
      }
      return {};
    });
  }

  Result<std::vector<Message>> messages(const std::string& conversation_id) {
    if (auto open = require_open(); !open) return make_error(open.error());
    auto q = db_->query("SELECT id, conversation_id, role, content, created_at FROM messages WHERE conversation_id "
                        "= ?1 ORDER BY created_at ASC, id ASC");
    // A query that failed to prepare is not bound but handed on, and `collect` returns its error.
    if (q) q->bind(1, conversation_id);
    return collect(std::move(q), message_row);
  }

  // Stores the message and marks its conversation as changed at the same moment, in one
  // transaction. The conversation must exist already, or the foreign key makes the insert fail.
  Result<void> save_message(const std::string& id, const std::string& conversation_id, const std::string& role,
                            const std::string& content) {
    if (auto open = require_open(); !open) return open;
    const auto now = now_();
    return db_->transaction([&]() -> Result<void> {
      auto r = run("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                   [&](sql::Query& q) {
                     q.bind(1, id).bind(2, conversation_id).bind(3, role).bind(4, content).bind(5, now);
                   });
      if (!r) return r;
      return run("UPDATE conversations SET updated_at = ?2 WHERE id = ?1",
                 [&](sql::Query& q) { q.bind(1, conversation_id).bind(2, now); });
    });
  }

  // Leaves the times of the message and of its conversation alone, so neither changes its place.
  // The update trigger indexes the new text.
  Result<void> update_message_content(const std::string& id, const std::string& content) {
    return run("UPDATE messages SET content = ?2 WHERE id = ?1",
               [&](sql::Query& q) { q.bind(1, id).bind(2, content); });
  }

  // Stores a complete conversation with the times it brings along instead of the clock's. An id
  // that is already taken, of the conversation or of a message, ends the work with an error.
  Result<void> insert_conversation(const Conversation& c, const std::vector<Message>& messages) {
    if (auto open = require_open(); !open) return open;
    return db_->transaction([&]() -> Result<void> {
      auto r = run("INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                   [&](sql::Query& q) {
                     q.bind(1, c.id).bind(2, c.title).bind(3, c.model).bind(4, c.created_at).bind(5, c.updated_at);
                   });
      if (!r) return r;
      for (const auto& m : messages) {
        r = run("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                [&](sql::Query& q) {
                  // The conversation's own id is bound, so whatever `conversation_id` the message
                  // carries has no effect.
                  q.bind(1, m.id).bind(2, c.id).bind(3, m.role).bind(4, m.content).bind(5, m.created_at);
                });
        if (!r) return r;
      }
      return {};
    });
  }

  // Gives each file name once, ordered by its earliest chunk, so the files appear in the order in
  // which they were added.
  Result<std::vector<std::string>> document_names(const std::string& conversation_id) {
    if (auto open = require_open(); !open) return make_error(open.error());
    auto q = db_->query("SELECT file_name FROM document_chunks WHERE conversation_id = ?1 GROUP BY file_name "
                        "ORDER BY min(created_at), file_name");
    if (q) q->bind(1, conversation_id);
    return collect(std::move(q), +[](const sql::Query& row) { return row.text(0); });
  }

  Result<void> delete_message(const std::string& id) {
    return run("DELETE FROM messages WHERE id = ?1", [&](sql::Query& q) { q.bind(1, id); });
  }

  Result<std::vector<ModelRecord>> models() {
    if (auto open = require_open(); !open) return make_error(open.error());
    return collect(db_->query("SELECT id, name, description, size, url, local_path, downloaded, download_progress, "
                              "created_at FROM models ORDER BY created_at ASC, id ASC"),
                   model_row);
  }

  // Sets flag, path and progress in one statement, so a reader does not find a model marked as
  // downloaded without its path.
  Result<void> mark_model_downloaded(const std::string& id, const std::string& path) {
    return run("UPDATE models SET downloaded = 1, local_path = ?2, download_progress = 100 WHERE id = ?1",
               [&](sql::Query& q) { q.bind(1, id).bind(2, path); });
  }

  // Changes the number alone: reaching 100 does not mark the model as downloaded, and the value is
  // stored without a range check.
  Result<void> update_model_progress(const std::string& id, std::int64_t progress) {
    return run("UPDATE models SET download_progress = ?2 WHERE id = ?1",
               [&](sql::Query& q) { q.bind(1, id).bind(2, progress); });
  }

  // The row stays, as it is the catalog's entry; only the state of the download is cleared.
  Result<void> mark_model_deleted(const std::string& id) {
    return run("UPDATE models SET downloaded = 0, local_path = NULL, download_progress = 0 WHERE id = ?1",
               [&](sql::Query& q) { q.bind(1, id); });
  }

  Result<std::vector<ImportedModel>> imported_models() {
    if (auto open = require_open(); !open) return make_error(open.error());
    return collect(db_->query("SELECT id, name, architecture, size_label, quantization, context_length, file_size, "
                              "sha256, source_path, local_path, created_at FROM imported_models ORDER BY created_at "
                              "ASC, id ASC"),
                   imported_row);
  }

  // The `created_at` that comes in is overwritten, and the record is returned so that the caller
  // learns the stored time. Saving an id again replaces its row and renews the time, which moves
  // the model to the end of `imported_models()`.
  Result<ImportedModel> save_imported_model(ImportedModel m) {
    m.created_at = now_();
    auto saved = run(
        "INSERT OR REPLACE INTO imported_models (id, name, architecture, size_label, quantization, context_length, "
        "file_size, sha256, source_path, local_path, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11)",
        [&](sql::Query& q) {
          q.bind(1, m.id).bind(2, m.name).bind(3, m.facts.architecture).bind(4, m.facts.size_label);
          q.bind(5, m.facts.quantization).bind(6, m.facts.context_length).bind(7, m.facts.file_size);
          q.bind(8, m.sha256).bind(9, m.facts.source_path).bind(10, m.local_path).bind(11, m.created_at);
        });
    if (!saved) return make_error(saved.error());
    return m;
  }

  // Removes the row only; the file at `local_path` is not touched here.
  Result<void> delete_imported_model(const std::string& id) {
    return run("DELETE FROM imported_models WHERE id = ?1", [&](sql::Query& q) { q.bind(1, id); });
  }

  Result<std::vector<DocumentChunk>> chunks(const std::string& conversation_id) {
    if (auto open = require_open(); !open) return make_error(open.error());
    auto q = db_->query("SELECT id, conversation_id, file_name, chunk_text, embedding, created_at FROM "
                        "document_chunks WHERE conversation_id = ?1 ORDER BY created_at ASC, id ASC");
    if (q) q->bind(1, conversation_id);
    return collect(std::move(q), chunk_row);
  }

  Result<void> save_chunk(const std::string& id, const std::string& conversation_id, const std::string& file_name,
                          const std::string& text, const std::string& embedding) {
    return run(
        "INSERT INTO document_chunks (id, conversation_id, file_name, chunk_text, embedding, created_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6)",
        [&](sql::Query& q) {
          q.bind(1, id).bind(2, conversation_id).bind(3, file_name).bind(4, text).bind(5, embedding).bind(6,
                                                                                                       chunk_time());
        });
  }

  // The rows of one file in one transaction, each with its vector as JSON.
  Result<void> save_chunks(const std::string& conversation_id, const std::string& file_name,
                           const std::vector<std::pair<const NewChunk*, std::string>>& rows) {
    // `save_chunk` gives each row a later time than the one before, so the chunks of the file read
    // back in the order of `rows`. The pointers must stay valid until this returns; the calling
    // job owns the chunks they point to.
    return db_->transaction([&]() -> Result<void> {
      for (const auto& [chunk, embedding] : rows) {
        if (auto r = save_chunk(chunk->id, conversation_id, file_name, chunk->text, embedding); !r) return r;
      }
      return {};
    });
  }

  Result<void> delete_chunks_by_file(const std::string& conversation_id, const std::string& file_name) {
    return run("DELETE FROM document_chunks WHERE conversation_id = ?1 AND file_name = ?2",
               [&](sql::Query& q) { q.bind(1, conversation_id).bind(2, file_name); });
  }

  Result<void> delete_chunks(const std::string& conversation_id) {
    return run("DELETE FROM document_chunks WHERE conversation_id = ?1",
               [&](sql::Query& q) { q.bind(1, conversation_id); });
  }

  // Gives the ids of the best matching chunks of one conversation, best first. The index covers
  // the chunks of all conversations, so the conversation is filtered in the same statement and the
  // limit counts its own chunks only.
  Result<std::vector<std::string>> search_chunks(const std::string& conversation_id, const std::string& question,
                                                 std::size_t limit) {
    if (auto open = require_open(); !open) return make_error(open.error());
    const std::string match = chunk_search_query(question);
    // A question made up of common words or punctuation finds nothing and is not an error.
    if (match.empty() || limit == 0) return std::vector<std::string>{};
    // FTS5's rank is its bm25(), best first; ordering by it lets FTS5 sort
    // the matches itself.
    auto q = db_->query(
        "SELECT document_chunks.id FROM document_chunks_fts JOIN document_chunks ON document_chunks.rowid = "
        "document_chunks_fts.rowid WHERE document_chunks_fts MATCH ?1 AND document_chunks.conversation_id = ?2 "
        "ORDER BY rank LIMIT ?3");
    // A limit too large for a signed 64-bit number would turn negative here, which SQLite takes as
    // no limit.
    if (q) q->bind(1, match).bind(2, conversation_id).bind(3, static_cast<std::int64_t>(limit));
    return collect(std::move(q), +[](const sql::Query& row) { return row.text(0); });
  }

  // Works in two passes: the first picks and orders the hits, the second makes a snippet for each
  // of them. Equal scores are settled by the later time and then by the id.
  Result<std::vector<MessageHit>> search_messages(const std::string& typed) {
    if (auto open = require_open(); !open) return make_error(open.error());
    const std::string match = message_search_query(typed);
    if (match.empty()) return std::vector<MessageHit>{};
    // bm25(), smaller is better, over the newest kRankedMatches messages that
    // match: a query that matches more (a word in most messages, the first
    // letter typed) is ranked among those, so its cost stays bounded however
    // large the store grows. The snippets are made afterwards, for the hits
    // kept only.
    auto q = db_->query(
        "SELECT messages.rowid, messages.conversation_id, messages.id, conversations.title, messages.role, "
        "messages.created_at FROM (SELECT rowid AS hit, bm25(messages_fts) AS score FROM messages_fts "
        "WHERE messages_fts MATCH ?1 ORDER BY rowid DESC LIMIT ?3) AS hits "
        "JOIN messages ON messages.rowid = hits.hit JOIN conversations ON conversations.id = messages.conversation_id "
        "ORDER BY hits.score, messages.created_at DESC, messages.id ASC LIMIT ?2");
    if (!q) return make_error(q.error());
    // Mind the numbering: ?2 is the outer limit on the hits returned and ?3 the inner limit on the
    // matches that are ranked.
    q->bind(1, match).bind(2, static_cast<std::int64_t>(kMaxSearchHits)).bind(3, kRankedMatches);
    // Runs parallel to `hits`: the rowid at position i belongs to the hit at i. It is needed for
    // the snippets and is not part of the result.
    std::vector<std::int64_t> rowids;
    std::vector<MessageHit> hits;
    while (true) {
      auto row = q->step();
      if (!row) return make_error(row.error());
      if (!row.value()) break;
      rowids.push_back(q->integer(0));
      hits.push_back({q->text(1), q->text(2), q->text(3), q->text(4), q->integer(5), {}});
    }
    // A snippet: up to 16 tokens of the visible text around the matched terms.
    for (std::size_t i = 0; i < hits.size(); ++i) {
      // `snippet()` needs a full-text query to know which terms matched, so MATCH is repeated and
      // the rowid narrows it to one message. char(2) and char(3) enclose each matched term; as
      // control characters they are unlikely to be confused with message text, as visible marks
      // could be.
      auto s = db_->query(
          "SELECT snippet(messages_fts, 0, char(2), char(3), '\xE2\x80\xA6', 16) FROM messages_fts "
          "WHERE messages_fts MATCH ?1 AND rowid = ?2");
      if (!s) return make_error(s.error());
      s->bind(1, match).bind(2, rowids[i]);
      auto row = s->step();
      if (!row) return make_error(row.error());
      // If the row is not found, the hit stays in the result with an empty snippet.
      if (row.value()) hits[i].snippet = s->text(0);
    }
    return hits;
  }

 private:
  Result<void> require_open() {
    if (!db_) return make_error("The record store is not open");
    return {};
  }

  // The common path of the single statements that return no rows: test that the store is open,
  // prepare, bind, execute. `bind` is called before this returns, so the lambdas may capture the
  // caller's arguments by reference.
  template <class Bind>
  Result<void> run(const char* statement, Bind bind) {
    if (auto open = require_open(); !open) return open;
    auto q = db_->query(statement);
    if (!q) return make_error(q.error());
    bind(q.value());
    return q->run();
  }

  std::filesystem::path file_;
  // Kept after the first `init`, because a new file opened after `close` has to be seeded from it
  // again.
  std::vector<ModelInfo> catalog_;
  WallClock now_;
  // Empty until `init` has opened the file and again after `close`; `require_open` goes by this.
  std::unique_ptr<sql::Database> db_;
  // So low that the first chunk takes the clock's time unchanged.
  std::int64_t last_chunk_time_ = std::numeric_limits<std::int64_t>::min() + 1;
};

// `file_` and `now_` are copies, and the parameters are then moved into the database object.
// Members are initialised in the order of their declaration, so both must be declared before
// `db_`, or they would copy values already moved from.
RecordStore::RecordStore(std::filesystem::path file, std::vector<ModelInfo> catalog, WallClock now)
    : file_(file), now_(now), db_(std::make_unique<RecordDatabase>(std::move(file), std::move(catalog), std::move(now))) {}

// The thread is joined before the members go, so no job can still be using the database or the
// cache.
RecordStore::~RecordStore() { stop(); }

// The destructor calls this as well, so after an explicit stop it runs a second time.
void RecordStore::stop() {
  thread_.stop();
  thread_.join();
}

// Runs `f` with the database on the store's thread and gives its result to the awaiting coroutine.
// An awaitable starts only when it is awaited, by which time the public method that made it has
// returned. Its lambda must therefore own its arguments, by copy or move; a reference to a
// parameter would dangle.
template <class F>
auto RecordStore::on_store_thread(F f) -> asio::awaitable<std::invoke_result_t<F&, RecordDatabase&>> {
  auto job = [db = db_.get(), f = std::move(f)]() mutable { return f(*db); };
  auto result = co_await run_blocking(thread_.get_executor(), std::move(job));
  co_return result;
}

// May be called again after `move_aside_damaged`, and then creates and fills a new file.
asio::awaitable<Result<void>> RecordStore::init_database() {
  return on_store_thread([](RecordDatabase& db) { return db.init(); });
}
namespace {

// YYYY-MM-DD of the local day of a time in ms since the Unix epoch.
std::string local_date(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm day{};
  // The `_r` form writes into the caller's struct instead of one shared by the whole process, so
  // other threads cannot overwrite the result.
  localtime_r(&seconds, &day);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &day);
  return text;
}

// Looks at the name itself and does not follow a link, so a link that leads nowhere also counts as
// taken. So does a name whose state cannot be read.
bool path_taken(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

// += adds to the file name itself, giving "store.db-wal" from "store.db"; /= would make it an
// entry in a folder.
std::filesystem::path with_suffix(std::filesystem::path p, std::string_view suffix) {
  p += std::string(suffix);
  return p;
}

}  // namespace

asio::awaitable<Result<std::filesystem::path>> RecordStore::move_aside_damaged() {
  // The date is worked out at the call, on the caller's thread, and not when the job runs. The job
  // gives back the new path of the main file and leaves the store closed until `init_database` is
  // called again.
  return on_store_thread([file = file_, date = local_date(now_())](RecordDatabase& db)
                             -> Result<std::filesystem::path> {
    if (file.empty()) return make_error("the local data folder is unknown");
    // The connection has to be gone before its files are moved, or SQLite would go on working with
    // them under their new names.
    db.close();
    // A name not taken by the file or its companions: nothing is replaced.
    std::filesystem::path aside;
    // The first try has no number, the next ones end in -2, -3 and so on. A name is accepted only
    // if its companions' names are free too, because `rename` below replaces an existing file
    // without a word.
    for (int n = 1;; ++n) {
      aside = with_suffix(file, ".damaged-" + date + (n > 1 ? "-" + std::to_string(n) : ""));
      if (!path_taken(aside) && !path_taken(with_suffix(aside, "-wal")) && !path_taken(with_suffix(aside, "-shm")) &&
          !path_taken(with_suffix(aside, "-journal")))
        break;
    }
    // A rollback journal left beside the file is part of it too: beside a
    // new file it would be played into it.
    for (const std::string_view part : {"", "-wal", "-shm", "-journal"}) {
      const auto from = with_suffix(file, part);
      // A companion that does not exist is normal and is passed over.
      if (!path_taken(from)) continue;
      if (::rename(from.c_str(), with_suffix(aside, part).c_str()) != 0)
        return make_error("Could not move " + from.filename().string() + " aside: " + std::strerror(errno));
    }
    return aside;
  });
}

asio::awaitable<Result<std::vector<Conversation>>> RecordStore::get_conversations() {
  return on_store_thread([](RecordDatabase& db) { return db.conversations(); });
}
asio::awaitable<Result<void>> RecordStore::create_conversation(std::string id, std::string title, std::string model) {
  return on_store_thread([=](RecordDatabase& db) { return db.create_conversation(id, title, model); });
}
asio::awaitable<Result<void>> RecordStore::update_conversation_title(std::string id, std::string title) {
  return on_store_thread([=](RecordDatabase& db) { return db.update_conversation_title(id, title); });
}
asio::awaitable<Result<void>> RecordStore::delete_conversation(std::string id) {
  return on_store_thread([=, this](RecordDatabase& db) {
    // Dropped before the delete. Jobs of this thread do not overlap, so no other job can fill the
    // entry again in between, and if the delete fails the only cost is reading the chunks once
    // more.
    chunk_cache_.erase(id);
    auto deleted = db.delete_conversation(id);
    // Told only after a successful delete; no file name means all chunks of the conversation. The
    // callback runs on the store's thread and holds up other jobs, so it must not wait for one of
    // them.
    if (deleted && chunks_deleted_) chunks_deleted_(id, std::nullopt);
    return deleted;
  });
}
asio::awaitable<Result<std::vector<Message>>> RecordStore::get_messages(std::string conversation_id) {
  return on_store_thread([=](RecordDatabase& db) { return db.messages(conversation_id); });
}
asio::awaitable<Result<void>> RecordStore::save_message(std::string id, std::string conversation_id, std::string role,
                                                       std::string content) {
  // Moved into the job rather than copied, as the content can be long.
  return on_store_thread([id = std::move(id), conversation_id = std::move(conversation_id), role = std::move(role),
                          content = std::move(content)](RecordDatabase& db) {
    return db.save_message(id, conversation_id, role, content);
  });
}
asio::awaitable<Result<void>> RecordStore::update_message_content(std::string id, std::string content) {
  return on_store_thread([id = std::move(id), content = std::move(content)](RecordDatabase& db) {
    return db.update_message_content(id, content);
  });
}
asio::awaitable<Result<void>> RecordStore::insert_conversation(Conversation conversation,
                                                             std::vector<Message> messages) {
  return on_store_thread([conversation = std::move(conversation), messages = std::move(messages)](RecordDatabase& db) {
    return db.insert_conversation(conversation, messages);
  });
}
asio::awaitable<Result<std::vector<std::string>>> RecordStore::get_document_names(std::string conversation_id) {
  return on_store_thread([conversation_id = std::move(conversation_id)](RecordDatabase& db) {
    return db.document_names(conversation_id);
  });
}
asio::awaitable<Result<void>> RecordStore::delete_message(std::string id) {
  return on_store_thread([id = std::move(id)](RecordDatabase& db) { return db.delete_message(id); });
}
asio::awaitable<Result<std::vector<ModelRecord>>> RecordStore::get_models() {
  return on_store_thread([](RecordDatabase& db) { return db.models(); });
}
asio::awaitable<Result<void>> RecordStore::mark_model_downloaded(std::string id, std::string local_path) {
  return on_store_thread([=](RecordDatabase& db) { return db.mark_model_downloaded(id, local_path); });
}
asio::awaitable<Result<void>> RecordStore::update_model_progress(std::string id, std::int64_t progress) {
  return on_store_thread([=](RecordDatabase& db) { return db.update_model_progress(id, progress); });
}
asio::awaitable<Result<void>> RecordStore::mark_model_deleted(std::string id) {
  return on_store_thread([=](RecordDatabase& db) { return db.mark_model_deleted(id); });
}
asio::awaitable<Result<std::vector<ImportedModel>>> RecordStore::get_imported_models() {
  return on_store_thread([](RecordDatabase& db) { return db.imported_models(); });
}
asio::awaitable<Result<ImportedModel>> RecordStore::save_imported_model(ImportedModel model) {
  return on_store_thread([model = std::move(model)](RecordDatabase& db) { return db.save_imported_model(model); });
}
asio::awaitable<Result<void>> RecordStore::delete_imported_model(std::string id) {
  return on_store_thread([=](RecordDatabase& db) { return db.delete_imported_model(id); });
}
// Reads the database each time and gives the caller a list of its own; the shared variant below
// goes through the cache.
asio::awaitable<Result<std::vector<DocumentChunk>>> RecordStore::get_document_chunks(std::string conversation_id) {
  return on_store_thread([=](RecordDatabase& db) { return db.chunks(conversation_id); });
}
asio::awaitable<Result<RecordStore::SharedChunks>> RecordStore::get_document_chunks_shared(
    std::string conversation_id) {
  // The first call for a conversation reads its chunks, and later ones share the same list until a
  // write or delete of its chunks drops the entry. A caller that still holds the old list keeps it
  // unchanged, since it is const and the pointer keeps it alive. An empty list is cached as well,
  // a failed read is not.
  return on_store_thread([this, conversation_id = std::move(conversation_id)](RecordDatabase& db) -> Result<SharedChunks> {
    if (auto it = chunk_cache_.find(conversation_id); it != chunk_cache_.end()) return it->second;
    auto chunks = db.chunks(conversation_id);
    if (!chunks) return make_error(chunks.error());
    auto shared = std::make_shared<const std::vector<DocumentChunk>>(std::move(chunks).value());
    chunk_cache_[conversation_id] = shared;
    return shared;
  });
}
asio::awaitable<Result<void>> RecordStore::save_document_chunk(std::string id, std::string conversation_id,
                                                             std::string file_name, std::string chunk_text,
                                                             std::vector<float> embedding) {
  return on_store_thread([this, id = std::move(id), conversation_id = std::move(conversation_id),
                          file_name = std::move(file_name), chunk_text = std::move(chunk_text),
                          embedding = std::move(embedding)](RecordDatabase& db) {
    // Without this, `get_document_chunks_shared` would go on giving out the list without the new
    // chunk.
    chunk_cache_.erase(conversation_id);
    return db.save_chunk(id, conversation_id, file_name, chunk_text, serialise_embedding(embedding));
  });
}
asio::awaitable<Result<void>> RecordStore::save_document_chunks(std::string conversation_id, std::string file_name,
                                                              std::vector<NewChunk> chunks) {
  return on_store_thread([this, conversation_id = std::move(conversation_id), file_name = std::move(file_name),
                          chunks = std::move(chunks)](RecordDatabase& db) {
    chunk_cache_.erase(conversation_id);
    std::vector<std::pair<const NewChunk*, std::string>> rows;
    rows.reserve(chunks.size());
    // The rows point into `chunks`, which the job owns and does not change, so the pointers hold
    // until the save is done. The vectors are turned into text here, before the transaction
    // begins, which keeps the transaction short.
    for (const auto& chunk : chunks) rows.emplace_back(&chunk, serialise_embedding(chunk.embedding));
    return db.save_chunks(conversation_id, file_name, rows);
  });
}
asio::awaitable<Result<void>> RecordStore::delete_document_chunks_by_file(std::string conversation_id,
                                                                      std::string file_name) {
  return on_store_thread([=, this](RecordDatabase& db) {
    chunk_cache_.erase(conversation_id);
    auto deleted = db.delete_chunks_by_file(conversation_id, file_name);
    // The file name is passed along, so the listener can tell this from the removal of a whole
    // conversation's chunks.
    if (deleted && chunks_deleted_) chunks_deleted_(conversation_id, file_name);
    return deleted;
  });
}
asio::awaitable<Result<void>> RecordStore::delete_document_chunks(std::string conversation_id) {
  return on_store_thread([=, this](RecordDatabase& db) {
    chunk_cache_.erase(conversation_id);
    auto deleted = db.delete_chunks(conversation_id);
    // The same notice as when a conversation is deleted: no file name, so all its chunks are gone.
    if (deleted && chunks_deleted_) chunks_deleted_(conversation_id, std::nullopt);
    return deleted;
  });
}

// Gives ids only; the caller looks the chunks up itself, for instance in the shared list.
asio::awaitable<Result<std::vector<std::string>>> RecordStore::search_document_chunks(std::string conversation_id,
                                                                                    std::string question,
                                                                                    std::size_t limit) {
  return on_store_thread([conversation_id = std::move(conversation_id), question = std::move(question),
                          limit](RecordDatabase& db) { return db.search_chunks(conversation_id, question, limit); });
}

// Takes the text as typed; the query is built from it inside the job.
asio::awaitable<Result<std::vector<MessageHit>>> RecordStore::search_messages(std::string typed) {
  return on_store_thread([typed = std::move(typed)](RecordDatabase& db) { return db.search_messages(typed); });
}

}  // namespace zentaro
