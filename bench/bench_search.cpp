// Searching across conversations: the message index built at the first
// start of a store written without it, and searchConversations through the
// core's command dispatcher (arguments decoded, the reply as JSON), on a store
// of 1,000 conversations and 20,000 messages.
// Prints tab-separated rows: name, value, unit, target.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "conversation/request_kinds.hpp"
#include "data/model_catalog.hpp"
#include "data/record_store.hpp"
#include "support/await.hpp"
#include "support/isolated_core.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zentaro::json;

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_search: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes the value at index p * size of a sorted copy: with 400 samples, p = 0.5 reads index 200.
// The cap matters for p = 1, where 400 becomes 399. The list must not be empty, since size() - 1
// would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A vocabulary with a long tail, as in real text: a few words are everywhere.
std::vector<std::string> vocabulary() {
  std::vector<std::string> words = {"the", "a", "and", "of", "to", "in", "is", "it", "that", "for", "you", "with",
                                    "model", "data", "server", "error", "python", "function", "question", "answer"};
  std::mt19937 rng(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  // Fills the list up from the 20 real words with random ones of 3 to 10 letters. The fixed seed
  // makes the list the same on each run, and a random word may occur twice.
  while (words.size() < 8000) {
    std::string w;
    const int length = 3 + static_cast<int>(rng() % 8);
    for (int i = 0; i < length; ++i) w += letters[rng() % letters.size()];
    words.push_back(w);
  }
  return words;
}

// 1,000 conversations of 20 messages, written straight into a store whose
// message index was taken away: a store of a version before the index.
void seed(const fs::path& file, const std::vector<std::string>& words) {
  {
    // `init_database` sets up the tables that the inserts below rely on. The block closes this
    // store before the raw connection opens the file.
    zentaro::CoreLoop loop;
    zentaro::RecordStore store(file, zentaro::model_catalog(), zentaro::wall_clock_ms);
    if (!zentaro::testing::await_on(loop, store.init_database())) fail("cannot create the store");
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("cannot open the store");
  // The triggers must go along with the table, or the message inserts below would still try to
  // write to it. `sqlite3_exec` stops at the first error, so after a failed DROP the BEGIN never
  // runs and the COMMIT at the end fails, which ends the program.
  sqlite3_exec(db,
               "DROP TRIGGER messages_fts_after_insert; DROP TRIGGER messages_fts_after_delete; "
               "DROP TRIGGER messages_fts_after_update; DROP TABLE messages_fts; BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* conv = nullptr;
  sqlite3_stmt* msg = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO conversations VALUES (?1, ?2, 'zentarogpt', ?3, ?3)", -1, &conv, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO messages VALUES (?1, ?2, ?3, ?4, ?5)", -1, &msg, nullptr);
  std::mt19937 rng(11);
  // Zipf-like: the index of a word is the square of a uniform draw.
  auto word = [&] {
    // Squaring pushes draws to the front of the list: u = 0.5 gives 0.25 * 7999, word 1999, so
    // half of all draws fall in the first quarter. The 20 real words take about one draw in
    // twenty.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return words[static_cast<std::size_t>(u * u * static_cast<double>(words.size() - 1))];
  };
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + word();
    return s;
  };
  const std::string sources =
      "[SOURCES_START]{\"sources\":[{\"title\":\"A page about things\",\"url\":\"https://example.com/page\","
      "\"snippet\":\"what the page says\"}],\"images\":[]}[SOURCES_END]";
  for (int c = 0; c < 1000; ++c) {
    const std::string id = "conversation-" + std::to_string(c);
    sqlite3_bind_text(conv, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // The sentence is a temporary that is gone after this statement, so SQLite has to copy it.
    sqlite3_bind_text(conv, 2, sentence(6).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(conv, 3, 1'700'000'000'000 + c);
    sqlite3_step(conv);
    sqlite3_reset(conv);
    for (int m = 0; m < 20; ++m) {
      const bool reply = m % 2;
      std::string content = reply ? sentence(120 + static_cast<int>(rng() % 200)) : sentence(8 + static_cast<int>(rng() % 30));
      // Odd messages are replies, and those numbered 1, 5, 9, 13 and 17 start with a sources
      // block: half of the ten replies in a conversation.
      if (reply && m % 4 == 1) content = sources + content;
      const std::string mid = id + "-message-" + std::to_string(m);
      sqlite3_bind_text(msg, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(msg, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(msg, 3, reply ? "assistant" : "user", -1, SQLITE_STATIC);
      sqlite3_bind_text(msg, 4, content.c_str(), -1, SQLITE_TRANSIENT);
      // c * 20 + m gives every message its own time, rising through a conversation and from one to
      // the next.
      sqlite3_bind_int64(msg, 5, 1'700'000'000'000 + c * 20 + m);
      sqlite3_step(msg);
      sqlite3_reset(msg);
    }
  }
  sqlite3_finalize(conv);
  sqlite3_finalize(msg);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  sqlite3_close(db);
}

// Turns the callback interface into a blocking call: the caller waits on the future until the
// callback has set the reply. That wait also keeps `done` and `name` alive for the callback, which
// captures them by reference. It must not be called from the thread that delivers the reply, as
// that would wait for itself.
json invoke(zentaro::Core& core, const std::string& name, json args = json::object()) {
  std::promise<json> done;
  core.invoke(name, std::move(args), [&](zentaro::Result<json> r) {
    if (!r) fail(name + ": " + r.error());
    done.set_value(std::move(r).value());
  });
  return done.get_future().get();
}

}  // namespace

int main() {
  const fs::path data = zentaro::testing::fresh_temp_dir("bench-search");
  const fs::path file = data / zentaro::kDatabaseFileName;
  const auto words = vocabulary();
  seed(file, words);
  // Read before the first start, so the printed store size doesn't include the index.
  const auto bytes = fs::file_size(file);

  // The first start builds the index; the next one finds it in place.
  double build_ms = 0, reopen_ms = 0;
  {
    zentaro::CoreLoop loop;
    zentaro::RecordStore store(file, zentaro::model_catalog(), zentaro::wall_clock_ms);
    // The clock starts after the store object is constructed, so only `init_database` is measured,
    // here and in the second start.
    const auto t0 = Clock::now();
    if (!zentaro::testing::await_on(loop, store.init_database())) fail("first start");
    build_ms = ms_since(t0);
  }
  {
    zentaro::CoreLoop loop;
    zentaro::RecordStore store(file, zentaro::model_catalog(), zentaro::wall_clock_ms);
    const auto t0 = Clock::now();
    if (!zentaro::testing::await_on(loop, store.init_database())) fail("second start");
    reopen_ms = ms_since(t0);
  }

  // Queries as people type them: common and rare words, prefixes, two terms.
  std::vector<std::string> queries;
  std::mt19937 rng(3);
  // Each pass adds five queries, 200 in all. Common words come from the first 40 of the list and
  // rare ones from places 1000 to 6999, which the squared draw in `seed` picks less often.
  for (int i = 0; i < 40; ++i) {
    const std::string& common = words[rng() % 40];
    const std::string& rare = words[1000 + rng() % 6000];
    queries.push_back(common);
    queries.push_back(rare);
    queries.push_back(rare.substr(0, 2));
    queries.push_back(common + " " + rare.substr(0, 3));
    queries.push_back(words[rng() % 200] + " " + words[rng() % 200]);
  }
  std::vector<double> times;
  std::size_t hits = 0;
  {
    zentaro::Core core(zentaro::testing::isolated_core(data));
    // An untimed first search, so that the cost of first use doesn't land in the samples.
    invoke(core, "searchConversations", {{"query", "warm up"}});
    // Two rounds over the 200 queries give 400 samples; `hits` adds up the results of both.
    for (int round = 0; round < 2; ++round) {
      for (const auto& q : queries) {
        const auto t0 = Clock::now();
        const json found = invoke(core, "searchConversations", {{"query", q}});
        times.push_back(ms_since(t0));
        hits += found.size();
      }
    }
  }
  std::printf("search: message index built at the first start, 20,000 messages (%.0f MB store)\t%.0f\tms\t-\n",
              static_cast<double>(bytes) / 1e6, build_ms);
  std::printf("search: a later start with the index in place\t%.0f\tms\t-\n", reopen_ms);
  std::printf("search: searchConversations through the dispatcher, 20,000 messages, p50 of %zu\t%.2f\tms\t-\n",
              times.size(), percentile(times, 0.5));
  std::printf("search: the same, p95 (%zu hits in all)\t%.2f\tms\t<= 20\n", hits, percentile(times, 0.95));
  fs::remove_all(data);
}
