#include <cstdio>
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

int rank(const Args& given) {
  Args args = given;
  Service service(service_options(args));
  if (args.size() != 1) {
    std::fputs("usage: zentarogpt-cli rank [--model-dir DIR] QUESTION < chunks.json\n", stderr);
    return 2;
  }
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto doc = nlohmann::json::parse(input, nullptr, false);
  if (!doc.is_array()) {
    std::fputs("rank: stdin must hold a JSON array of document chunks\n", stderr);
    return 1;
  }
  auto chunks = doc.get<std::vector<DocumentChunk>>();
  auto matches = block_on(service.loop, service.embeddings.find_relevant_chunks(args[0], std::move(chunks)));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : matches)
    out.push_back({{"id", m.id}, {"fileName", m.file_name}, {"chunkText", m.chunk_text}, {"score", m.score}});
  std::cout << dump_json(out) << "\n";
  return 0;
}

}  // namespace zentaro::cli
