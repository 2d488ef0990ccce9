#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge_protocol.hpp"
#include "app/settings.hpp"
#include "base/event_loop.hpp"
#include "cli_commands.hpp"
#include "cli_json.hpp"
#include "conversation/document_context.hpp"
#include "data/model_catalog.hpp"
#include "data/record_store.hpp"
#include "embeddings/embedding_service.hpp"

namespace zentaro::cli {

namespace {

// Takes "--model-dir DIR" off the front of `args`.
EmbeddingServiceOptions service_options(Args& args) {
  EmbeddingServiceOptions options;
  if (args.size() >= 2 && args[0] == "--model-dir") {
    options.model_dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else {
    // As the program does: the cache folder, filled from the model host.
    options.model_host = core_options_from_environment().model_host;
  }
  return options;
}

struct Service {
  CoreLoop loop;
  WorkerPool pool{2};
  EmbeddingService embeddings;
  explicit Service(EmbeddingServiceOptions options)
      : embeddings(loop.executor(), pool.executor(), std::move(options)) {}
  ~Service() {
    loop.stop();
    pool.stop();
  }
};

// A record store in a folder of its own under the temporary folder, gone
// with the object.
struct ScratchStore {
  std::filesystem::path dir;
  std::atomic<std::int64_t> now{0};
  std::unique_ptr<RecordStore> records;
  ScratchStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zentarogpt-rank-XXXXXX").string();
    if (::mkdtemp(pattern.data())) dir = pattern;
    records = std::make_unique<RecordStore>(dir.empty() ? dir : dir / kDatabaseFileName, model_catalog(),
                                            [this] { return now.load(); });
  }
  ~ScratchStore() {
    records.reset();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

nlohmann::json rank_or_null(std::size_t rank) { return rank ? nlohmann::json(rank) : nlohmann::json(nullptr); }

}  // namespace

int embed(const Args& given) {
  Args args = given;
  Service service(service_options(args));
  if (!args.empty()) {
    std::fputs("usage: zentarogpt-cli embed [--model-dir DIR] < lines\n", stderr);
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto vector = block_on(service.loop, service.embeddings.embed_text(line));
    if (!vector) {
      std::fprintf(stderr, "%s\n", vector.error().c_str());
      return 1;
    }
    std::cout << serialise_embedding(*vector) << "\n";
  }
  return 0;
}

// The chunks are stored in a scratch record store, in the order given, and
// ranked as a question in the program ranks them: the cosine ranking fused
// with the full-text ranking, each method's own rank beside the result.
int rank(const Args& given) {
  Args args = given;
  Service service(service_options(args));
  std::size_t top = kDefaultTopChunks;
  if (args.size() >= 2 && args[0] == "--top") {
    try {
      top = std::stoul(args[1]);
    } catch (const std::exception&) {
      top = 0;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 1 || top == 0) {
    std::fputs("usage: zentarogpt-cli rank [--model-dir DIR] [--top N] QUESTION < chunks.json\n", stderr);
    return 2;
  }
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto doc = nlohmann::json::parse(input, nullptr, false);
  if (!doc.is_array()) {
    std::fputs("rank: stdin must hold a JSON array of document chunks\n", stderr);
    return 1;
  }
  auto chunks = doc.get<std::vector<DocumentChunk>>();

  ScratchStore scratch;
  const std::string conversation = "rank";
  auto fail = [](const std::string& what, const std::string& error) {
    std::fprintf(stderr, "rank: %s: %s\n", what.c_str(), error.c_str());
    return 1;
  };
  if (auto opened = block_on(service.loop, scratch.records->init_database()); !opened)
    return fail("the scratch store", opened.error());
  if (auto created = block_on(service.loop, scratch.records->create_conversation(conversation, "rank", "rank"));
      !created)
    return fail("the scratch store", created.error());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    scratch.now = static_cast<std::int64_t>(i);
    auto saved = block_on(service.loop, scratch.records->save_document_chunk(c.id, conversation, c.file_name,
                                                                            c.chunk_text, parse_embedding(c.embedding)));
    if (!saved) return fail("chunk \"" + c.id + "\"", saved.error());
  }

  auto ranked = block_on(service.loop, rank_document_chunks(*scratch.records, service.embeddings, conversation,
                                                            args[0], top));
  if (!ranked) return fail("reading the chunks", ranked.error());
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < ranked->size(); ++i) {
    const auto& r = (*ranked)[i];
    out.push_back({{"rank", i + 1},
                   {"id", r.match.id},
                   {"fileName", r.match.file_name},
                   {"chunkText", r.match.chunk_text},
                   {"score", r.match.score},
                   {"cosineRank", rank_or_null(r.cosine_rank)},
                   {"bm25Rank", rank_or_null(r.keyword_rank)}});
  }
  std::cout << dump_json(out) << "\n";
  return 0;
}

}  // namespace zentaro::cli
