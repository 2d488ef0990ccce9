// Application state figures: start-up on a large store, the whole state on
// the bridge, and what one streamed piece costs the core.
// Prints tab-separated rows: name, value, unit, target.

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "conversation/state_store.hpp"
#include "support/await.hpp"
#include "support/isolated_core.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zentaro::json;

// Goes to stderr, so the tab-separated rows on stdout stay parseable.
void fail(const std::string& what) {
  std::fprintf(stderr, "bench_state: %s\n", what.c_str());
  std::exit(1);
}

// Counts the calling thread's CPU time alone, so two readings can be subtracted only if the same
// thread took both.
double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Sorts its own copy, leaving the caller's order alone. Five values give the third and 25 the
// thirteenth; an empty list is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The store of a long-used program, written in one transaction.
void seed(const fs::path& data, int conversations, int messages_each) {
  {
    // The store's own code creates the tables, and the scope closes it before the raw connection
    // below opens the same file.
    zentaro::CoreLoop loop;
    zentaro::RecordStore store(data / zentaro::kDatabaseFileName, zentaro::model_catalog());
    if (!zentaro::testing::await_on(loop, store.init_database())) fail("cannot create the store");
  }
  sqlite3* db = nullptr;
  if (sqlite3_open((data / zentaro::kDatabaseFileName).c_str(), &db) != SQLITE_OK) fail("cannot open the store");
  // Without this, each of the 21,000 inserts would commit by itself, which is far slower.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* conv = nullptr;
  sqlite3_stmt* msg = nullptr;
  // No columns are named, so the values must match the table's column order and count. ?3 fills
  // both of the last two columns with one time.
  sqlite3_prepare_v2(db, "INSERT INTO conversations VALUES (?1, ?2, 'zentarogpt', ?3, ?3)", -1, &conv, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO messages VALUES (?1, ?2, ?3, ?4, ?5)", -1, &msg, nullptr);
  const std::string content(300, 'x');
  for (int c = 0; c < conversations; ++c) {
    const std::string id = "conversation-" + std::to_string(c);
    sqlite3_bind_text(conv, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // The title is a temporary that is gone before sqlite3_step runs, so SQLite must take a copy.
    // The message content below outlives the loop and is bound without one.
    sqlite3_bind_text(conv, 2, ("A question about topic " + std::to_string(c)).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(conv, 3, 1'700'000'000'000 + c);
    sqlite3_step(conv);
    // A stepped statement must be reset before it can be bound again for the next row.
    sqlite3_reset(conv);
    for (int m = 0; m < messages_each; ++m) {
      const std::string mid = id + "-message-" + std::to_string(m);
      sqlite3_bind_text(msg, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(msg, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(msg, 3, m % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
      sqlite3_bind_text(msg, 4, content.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(msg, 5, 1'700'000'000'000 + m);
      sqlite3_step(msg);
      sqlite3_reset(msg);
    }
  }
  // Statements are finalized before the close, since sqlite3_close refuses a connection that still
  // has some.
  sqlite3_finalize(conv);
  sqlite3_finalize(msg);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  sqlite3_close(db);
}

// Notes when the model list reaches the page.
class ModelsArrive final : public zentaro::EventSink {
 public:
  // Only an op whose path is exactly "models" counts, not one for an entry inside the list. The
  // time is taken here, so the waiting thread's wake-up delay is not measured.
  void emit(std::string_view name, const json& payload) override {
    if (name != "state") return;
    for (const auto& op : payload["ops"]) {
      if (op["path"] == json::array({"models"})) {
        std::lock_guard lock(mutex_);
        at_ = Clock::now();
        cv_.notify_all();
      }
    }
  }
  // The predicate covers a list that arrived before the wait began: at_ is already set and the
  // call returns at once.
  Clock::time_point wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return at_.has_value(); });
    return *at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> at_;
};

// Turns the callback into a blocking call. The callback can refer to the local promise because
// get() does not return until it has been fulfilled; calling this on the thread that runs the
// callback would deadlock.
json invoke(zentaro::Core& core, const std::string& name, json args = json::object()) {
  std::promise<json> done;
  core.invoke(name, std::move(args), [&](zentaro::Result<json> r) {
    if (!r) fail(name + ": " + r.error());
    done.set_value(std::move(r).value());
  });
  return done.get_future().get();
}

void start_up_rows(const fs::path& data) {
  std::vector<double> start_ms, state_ms;
  std::size_t state_bytes = 0;
  for (int run = 0; run < 5; ++run) {
    // Declared before the core, so it is destroyed after the core that was given its address.
    ModelsArrive arrive;
    // The clock starts before the constructor, so opening the store counts towards start-up.
    const auto t0 = Clock::now();
    zentaro::Core core(zentaro::testing::isolated_core(data));
    core.attach_events(&arrive);
    start_ms.push_back(std::chrono::duration<double, std::milli>(arrive.wait() - t0).count());
    // Opens a conversation of 20 messages first, untimed, so that the state measured below is not
    // that of an empty chat.
    invoke(core, "loadConversation", {{"id", "conversation-0"}});
    for (int i = 0; i < 5; ++i) {
      const auto t1 = Clock::now();
      const std::string text = invoke(core, "getState").dump();  // as the bridge sends it
      state_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
      state_bytes = text.size();
    }
  }
  std::printf("state: start-up to the model list, 1,000 conversations and 20,000 messages (median of 5)\t%.1f\tms\t<= 150\n",
              median(start_ms));
  std::printf("state: getState at that size, round trip and JSON text of %zu KB (median of 25)\t%.2f\tms\t<= 5\n",
              state_bytes / 1024, median(state_ms));
}

// Hands patches over as the browser-mode shell does: as one JSON text.
class WireSink final : public zentaro::EventSink {
 public:
  // Keeps the size of the latest patch only. The dump runs inside the timed loop, so the cost per
  // piece includes making the JSON text.
  void emit(std::string_view, const json& payload) override { bytes = payload.dump().size(); }
  std::size_t bytes = 0;
};

void piece_rows(int messages, std::size_t reply_chars, const char* label) {
  zentaro::CoreLoop loop;
  WireSink sink;
  zentaro::AppState initial;
  for (int i = 0; i < messages; ++i) {
    zentaro::StateMessage m;
    m.id = "message-" + std::to_string(i);
    m.conversation_id = "c";
    m.role = i % 2 ? "assistant" : "user";
    m.content = std::string(200, 'x');
    initial.messages.push_back(std::move(m));
  }
  // One conversation per five messages: 1,000 for 5,000 messages and 10,000 for 50,000.
  initial.conversations.resize(static_cast<std::size_t>(messages / 5));
  initial.messages.back().streaming = true;
  initial.messages.back().content = std::string(reply_chars, 'r');
  // The streaming text and the last message start out equal, as the two actions below add the same
  // piece to both.
  initial.streaming_content = initial.messages.back().content;
  // Copied now, because initial is moved into the store on the next line.
  const std::string id = initial.messages.back().id;
  zentaro::StateStore store({.loop = loop.executor(), .events = &sink}, std::move(initial));

  const std::string piece = "0123456789";
  constexpr int kPieces = 20000;
  double cpu_ns = 0;
  // Nothing is awaited between the two clock readings, so both are taken on one thread. The lambda
  // is a temporary that lives until await_on returns, which keeps its captures valid for the
  // coroutine.
  zentaro::testing::await_on(loop, [&]() -> asio::awaitable<bool> {
    const double t0 = thread_cpu_ns();
    for (int i = 0; i < kPieces; ++i) {
      store.dispatch(zentaro::action::AppendStream{piece});
      store.dispatch(zentaro::action::UpdateStreamMessage{id, piece, true});
      // Flushing after every piece gives each its own patch; otherwise the pieces of one turn
      // could be joined and the cost per piece would look smaller.
      store.flush();
    }
    cpu_ns = thread_cpu_ns() - t0;
    co_return true;
  }());
  // Lets the last end-of-turn flush run before the store goes.
  zentaro::testing::await_on(loop, []() -> asio::awaitable<bool> { co_return true; }());
  // Nanoseconds over 20,000 pieces, then to microseconds: 60,000,000 ns in total prints as 3.00.
  std::printf("state: one 10-character piece, both actions and the patch handed over, %s\t%.2f\tus\t<= 5\n", label,
              cpu_ns / kPieces / 1000.0);
  std::printf("state: that piece's patch on the wire, %s\t%zu\tbytes\t<= 200\n", label, sink.bytes);
}

}  // namespace

int main() {
  const fs::path data = zentaro::testing::fresh_temp_dir("bench-state");
  // 1,000 conversations of 20 messages make the 20,000 that the start-up row states in its text.
  seed(data, 1000, 20);
  start_up_rows(data);
  fs::remove_all(data);
  piece_rows(5000, 100'000, "5,000 messages, reply of 100,000");
  // Ten times the messages and reply of the call above against the same targets, so a cost that
  // grows with the size of the state shows up.
  piece_rows(50000, 1'000'000, "50,000 messages, reply of 1,000,000");
}
