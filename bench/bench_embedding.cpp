// Embedding and retrieval figures:
//   - chunks of 1,200 characters embedded per second, one at a time on one
//     thread (as a question is) and side by side on the model's threads (as
//     an upload's chunks are), beside the Python onnxruntime package on the
//     same model file one at a time (a child process, in this same run, its
//     session as the package makes it): chunks per second and the ratio;
//   - the lowest cosine between a chunk's vector side by side and alone, over
//     the 200 chunks of the benchmark set;
//   - loading the model from files already on disk;
//   - find_relevant_chunks over 10,000 stored chunks: the first question (every
//     stored vector parsed) and the following ones (vectors cached).
// Usage: bench_embedding MODEL_DIR [PYTHON REFERENCE_SCRIPT]
// Prints tab-separated rows: name, value, unit, target.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.hpp"
#include "conversation/document_context.hpp"
#include "data/model_catalog.hpp"
#include "data/record_store.hpp"
#include "embeddings/embedding_model.hpp"
#include "embeddings/embedding_service.hpp"

namespace {

using namespace zentaro;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The same chunks as tools/embedding_reference/texts.py bench_chunk(i).
std::string bench_chunk(long i) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    const std::string text =
        "the system stores every uploaded document as chunks of text with an embedding "
        "so that questions can be answered from the most relevant passages quickly";
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = std::min(text.find(' ', start), text.size());
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  std::string joined;
  long n = i;
  while (joined.size() < 1200) {
    if (!joined.empty()) joined += ' ';
    joined += words[static_cast<std::size_t>(n % static_cast<long>(words.size()))];
    n = (n * 7 + 3) % 1000003;
  }
  return joined.substr(0, 1200);
}

void row(const char* name, double value, const char* unit, const char* target) {
  std::printf("%s\t%.2f\t%s\t%s\n", name, value, unit, target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fputs("usage: bench_embedding MODEL_DIR [PYTHON REFERENCE_SCRIPT]\n", stderr);
    return 2;
  }
  const std::filesystem::path model_dir = argv[1];
  auto files = find_embedding_model_files(model_dir);
  if (!files) {
    std::fprintf(stderr, "%s\n", files.error().c_str());
    return 1;
  }

  // Load: the first load of the process opens the runtime library too.
  auto start = Clock::now();
  auto model = EmbeddingModel::load(*files, default_onnxruntime_library());
  const double first_load = ms_since(start);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 1;
  }
  start = Clock::now();
  { auto again = EmbeddingModel::load(*files, default_onnxruntime_library()); }
  const double second_load = ms_since(start);
  row("embedding model load, files on disk, first in process", first_load, "ms", "<= 500");
  row("embedding model load, files on disk, runtime already open", second_load, "ms", "<= 500");

  // Throughput: one chunk at a time on the calling thread, and side by side
  // as an upload embeds them; the Python figure between them and after, the
  // best of each counting (the machine is shared).
  constexpr int kChunks = 100;
  std::vector<std::string> chunks;
  for (int i = 0; i < kChunks; ++i) chunks.push_back(bench_chunk(i));
  (void)(*model)->embed(chunks[0]);
  const std::string command = argc == 4 ? std::string(argv[2]) + " " + argv[3] + " " + model_dir.string() +
                                              " --bench " + std::to_string(kChunks)
                                        : "";
  double alone = 0, together = 0, python = 0;
  for (int round = 0; round < 3; ++round) {
    start = Clock::now();
    for (const auto& c : chunks) (void)(*model)->embed(c);
    alone = std::max(alone, kChunks / (ms_since(start) / 1000.0));
    start = Clock::now();
    (void)(*model)->embed_many(chunks);
    together = std::max(together, kChunks / (ms_since(start) / 1000.0));
    if (!command.empty()) {
      std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
      double figure = 0;
      if (pipe && std::fscanf(pipe.get(), "%lf", &figure) == 1 && figure > 0) python = std::max(python, figure);
    }
  }
  row("embedding 1,200-character chunks, one at a time on one thread", alone, "chunks/s", ">= 40");
  const std::string side_by_side =
      "embedding 1,200-character chunks, side by side on " + std::to_string((*model)->threads()) + " threads";
  row(side_by_side.c_str(), together, "chunks/s", "-");
  if (!command.empty()) {
    if (python > 0) {
      row("embedding chunks, Python onnxruntime one at a time on the same file", python, "chunks/s", "-");
      row("embedding chunks, ours side by side / Python onnxruntime one at a time", together / python, "ratio",
          ">= 2");
    } else {
      std::fputs("bench_embedding: the Python reference gave no figure\n", stderr);
    }
  }

  // Each vector side by side equals the one the chunk gets alone.
  {
    std::vector<std::string> set;
    for (int i = 0; i < 200; ++i) set.push_back(bench_chunk(i));
    const auto many = (*model)->embed_many(set);
    double lowest = 1;
    for (std::size_t i = 0; i < set.size(); ++i) {
      auto one = (*model)->embed(set[i]);
      if (!one || !many[i]) {
        std::fputs("bench_embedding: a chunk could not be embedded\n", stderr);
        return 1;
      }
      lowest = std::min(lowest, cosine(*one, many[i].value()));
    }
    std::printf("side by side vs one at a time, 200 chunks: lowest cosine\t%.9f\tcosine\t>= 0.999999\n", lowest);
  }

  model = make_error("released");  // one session alive from here, as in the program

  // Retrieval over 10,000 stored chunks with real-looking vectors.
  CoreLoop loop;
  WorkerPool pool(2);
  EmbeddingService service(loop.executor(), pool.executor(), {model_dir, "", std::nullopt});
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<DocumentChunk> stored;
  stored.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    std::vector<float> v(kEmbeddingDimensions);
    for (auto& x : v) x = normal(rng) * 0.05f;
    stored.push_back({"chunk-" + std::to_string(i), "conv", "doc.pdf", chunks[static_cast<std::size_t>(i % kChunks)],
                      serialise_embedding(v), i});
  }
  (void)block_on(loop, service.embed_text("warm up"));
  // The chunks arrive as a fresh list from the record store each time: the
  // copy made here stands for that and is not timed.
  // Questions come seconds apart: the pause lets the pool free the last list.
  auto ask = [&](const std::string& question) {
    auto given = stored;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto asked = Clock::now();
    (void)block_on(loop, service.find_relevant_chunks(question, std::move(given)));
    return ms_since(asked);
  };
  const double first_question = ask("How are uploaded documents stored?");
  constexpr int kQuestions = 20;
  double later_total = 0;
  for (int i = 0; i < kQuestions; ++i) later_total += ask("question number " + std::to_string(i));
  const double later_question = later_total / kQuestions;
  start = Clock::now();
  for (int i = 0; i < kQuestions; ++i) (void)block_on(loop, service.embed_text("question number " + std::to_string(i)));
  const double question_embedding = ms_since(start) / kQuestions;
  row("findRelevantChunks over 10,000 chunks, first question", first_question, "ms", "<= 500");
  row("findRelevantChunks over 10,000 chunks, vectors cached", later_question, "ms", "<= 5");
  row("  of which embedding the question", question_embedding, "ms", "-");

  // A question's document context as the send-message flow gets it: the
  // conversation's chunks from the record store (read once, shared after),
  // ranked by cosine and the full-text index, fused. The rows are written in
  // one transaction, as a second program would.
  const auto dir = fs::temp_directory_path() / ("zentaro-bench-context-" + std::to_string(getpid()));
  fs::remove_all(dir);
  {
    RecordStore store(dir / "nimbral.db", model_catalog());
    if (!block_on(loop, store.init_database())) return 1;
    if (!block_on(loop, store.create_conversation("conv", "Docs", "zentarogpt"))) return 1;
  }
  sqlite3* db = nullptr;
  sqlite3_open((dir / "nimbral.db").c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO document_chunks VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &insert, nullptr);
  for (const auto& c : stored) {
    sqlite3_bind_text(insert, 1, c.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, c.conversation_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, c.file_name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, c.chunk_text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, c.embedding.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 6, c.created_at);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  {
    RecordStore store(dir / "nimbral.db", model_catalog());
    if (!block_on(loop, store.init_database())) return 1;
    auto context = [&](const std::string& question) {
      const auto asked = Clock::now();
      auto hits = block_on(loop, rank_document_chunks(store, service, "conv", question, 5));
      const std::string text = hits ? document_context_text(*hits) : std::string();
      (void)text;
      return ms_since(asked);
    };
    const double first_context = context("How are uploaded documents stored?");
    std::vector<double> warm;
    for (int i = 0; i < 11; ++i) warm.push_back(context("question number " + std::to_string(i)));
    std::sort(warm.begin(), warm.end());
    row("document context over 10,000 stored chunks, first question of the run", first_context, "ms", "-");
    row("document context over 10,000 stored chunks, warm (median of 11)", warm[warm.size() / 2], "ms", "<= 20");
  }
  fs::remove_all(dir);
  loop.stop();
  pool.stop();
  return 0;
}
