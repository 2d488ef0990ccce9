// record_store_writer FILE: opens the record store and saves messages into
// one conversation without end, printing each id once its save completed.
// The crash test kills it mid-stream.

#include <cstdio>

#include "data/record_store.hpp"
#include "support/await.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zentaro::CoreLoop loop;
  zentaro::RecordStore store(argv[1], zentaro::model_catalog());
  using zentaro::testing::await_on;
  if (!await_on(loop, store.init_database()).ok()) return 1;
  if (!await_on(loop, store.create_conversation("c", "crash", "zentarogpt")).ok()) return 1;
  for (long i = 0;; ++i) {
    const std::string id = "m" + std::to_string(i);
    if (!await_on(loop, store.save_message(id, "c", "user", std::string(2000, 'x') + id)).ok()) return 1;
    std::printf("%s\n", id.c_str());
    std::fflush(stdout);
  }
}
