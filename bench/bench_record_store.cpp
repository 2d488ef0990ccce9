// Record store figures on a real SQLite file, every operation awaited from a
// core loop as the application does.
// Prints tab-separated rows: name, value, unit, target.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "data/record_store.hpp"
#include "support/await.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zentaro::testing::await_on;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Times `f` over `runs` calls, sorts the durations and takes the middle one: with 5 runs that is
// index 2, the third fastest. An even count gives the upper of the two middle values. `runs` must
// be at least 1, since the result is read from the list without a check.
template <class F>
double median_ms(int runs, F f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    times.push_back(ms_since(t0));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void check(const zentaro::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "record store: %s\n", r.error().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // The process id keeps two runs at the same time apart, and the removal below clears what an
  // earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("zentaro-bench-records-" + std::to_string(getpid()));
  fs::remove_all(dir);
  zentaro::CoreLoop loop;
  {
    // The store lives in this inner block so that it is destroyed before its directory is removed
    // at the end.
    zentaro::RecordStore store(dir / "nimbral.db", zentaro::model_catalog());
    check(await_on(loop, store.init_database()));
    check(await_on(loop, store.create_conversation("docs", "Documents", "zentarogpt")));

    // A fixed seed gives the same sequence of embeddings on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> embedding(384);
    const std::string text(1000, 'w');
    // One coroutine on the core loop awaiting each save in turn, as the
    // upload flow does.
    auto save_all = [&]() -> asio::awaitable<zentaro::Result<void>> {
      for (int i = 0; i < 10000; ++i) {
        for (auto& x : embedding) x = unit(rng);
        auto saved = co_await store.save_document_chunk("chunk-" + std::to_string(i), "docs", "report.pdf", text,
                                                      embedding);
        if (!saved) co_return saved;
      }
      co_return zentaro::Result<void>{};
    };
    auto t0 = Clock::now();
    check(await_on(loop, save_all()));
    // Chunks over seconds: 2,000 ms for the 10,000 saves would print 5000. Filling the random
    // embeddings falls inside the measured time too.
    std::printf("record store: 10,000 chunks with 384-number embeddings saved one by one\t%.0f\tchunks/s\t>= 5000\n",
                10000.0 / (ms_since(t0) / 1000.0));
    std::printf("record store: get_document_chunks of 10,000 (median of 5)\t%.1f\tms\t<= 150\n", median_ms(5, [&] {
                  if (await_on(loop, store.get_document_chunks("docs")).value().size() != 10000) std::exit(1);
                }));

    for (int i = 0; i < 5000; ++i)
      check(await_on(loop, store.create_conversation("conv-" + std::to_string(i), "Conversation " + std::to_string(i),
                                                    "zentarogpt")));
    std::printf("record store: get_conversations of 5,000 (median of 5)\t%.2f\tms\t<= 20\n", median_ms(5, [&] {
                  // The 5,000 conversations made above plus "docs". "long" is created only after
                  // this count.
                  if (await_on(loop, store.get_conversations()).value().size() != 5001) std::exit(1);
                }));

    check(await_on(loop, store.create_conversation("long", "Long", "zentarogpt")));
    const std::string content(400, 'm');
    for (int i = 0; i < 10000; ++i)
      check(await_on(loop, store.save_message("seed-" + std::to_string(i), "long", "user", content)));
    std::vector<double> saves;
    auto timed_saves = [&]() -> asio::awaitable<zentaro::Result<void>> {
      // The clock is read inside the coroutine, so a sample spans one awaited save and not the
      // cost of entering the loop through `await_on`.
      for (int i = 0; i < 2000; ++i) {
        const auto t = Clock::now();
        auto saved = co_await store.save_message("timed-" + std::to_string(i), "long", "assistant", content);
        if (!saved) co_return saved;
        saves.push_back(ms_since(t));
      }
      co_return zentaro::Result<void>{};
    };
    check(await_on(loop, timed_saves()));
    std::sort(saves.begin(), saves.end());
    // 2000 * 99 / 100 is index 1980 of the sorted times, which leaves 19 slower saves above it.
    std::printf("record store: save_message into a conversation of 10,000 messages, p99 of 2,000\t%.3f\tms\t<= 2\n",
                saves[saves.size() * 99 / 100]);
  }
  fs::remove_all(dir);
  return 0;
}
