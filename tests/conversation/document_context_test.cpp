// The passages a question gets, with the real embedding model and a real
// record store: questions that hinge on an exact identifier, an option, a
// version, or that another document crowds, where the cosine ranking alone
// misses the passage and its fusion with the full-text ranking finds it.

#include "conversation/document_context.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/event_loop.hpp"
#include "data/model_catalog.hpp"
#include "support/await.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;

struct FusionCase {
  std::string name;
  std::string question;
  std::string passage;  // a text only the passage that answers holds
  std::vector<std::pair<std::string, std::vector<std::string>>> documents;
};

std::vector<FusionCase> fusion_cases() {
  std::ifstream in(fs::path(FIXTURES_DIR) / "retrieval" / "fusion_cases.json");
  const auto doc = nlohmann::ordered_json::parse(in);
  std::vector<FusionCase> cases;
  for (const auto& c : doc) {
    FusionCase fusion{c["case"], c["question"], c["passage"], {}};
    for (const auto& [file, passages] : c["documents"].items())
      fusion.documents.emplace_back(file, passages.get<std::vector<std::string>>());
    cases.push_back(std::move(fusion));
  }
  return cases;
}

bool holds(const std::string& text, const std::string& passage) { return text.find(passage) != std::string::npos; }

class DocumentContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(TEST_OUTPUT_DIR) / "document-context-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    store = std::make_unique<RecordStore>(dir / "nimbral.db", model_catalog(), [this] { return ++now; });
    ASSERT_TRUE(await(store->init_database()).ok());
  }
  void TearDown() override {
    store.reset();
    fs::remove_all(dir);
  }
  template <class T>
  T await(asio::awaitable<T> work) {
    return testing::await_on(loop, std::move(work));
  }
  // Each case in a conversation of its own, embedded as an upload embeds.
  void store_case(const std::string& conversation, const FusionCase& c) {
    ASSERT_TRUE(await(store->create_conversation(conversation, c.name, "m")).ok());
    int n = 0;
    for (const auto& [file, passages] : c.documents) {
      for (const auto& text : passages) {
        auto vector = await(embeddings.embed_text(text));
        ASSERT_TRUE(vector.ok()) << vector.error();
        const std::string id = conversation + "-" + std::to_string(n++);
        ASSERT_TRUE(await(store->save_document_chunk(id, conversation, file, text, *vector)).ok());
      }
    }
  }

  fs::path dir;
  std::int64_t now = 0;
  CoreLoop loop;
  WorkerPool pool{2};
  EmbeddingService embeddings{loop.executor(), pool.executor(), {fs::path(EMBEDDING_TEST_MODEL_DIR), "", std::nullopt}};
  std::unique_ptr<RecordStore> store;
};

TEST_F(DocumentContextTest, FusionFindsWhatCosineAloneMisses) {
  const auto cases = fusion_cases();
  ASSERT_EQ(cases.size(), 4u);
  int index = 0;
  for (const auto& c : cases) {
    const std::string conversation = "case-" + std::to_string(index++);
    store_case(conversation, c);
    auto chunks = await(store->get_document_chunks(conversation));
    ASSERT_TRUE(chunks.ok());
    ASSERT_GT(chunks->size(), kDefaultTopChunks) << c.name;

    // Before: the five closest by cosine leave the passage out.
    const auto by_cosine = await(embeddings.find_relevant_chunks(c.question, *chunks));
    ASSERT_EQ(by_cosine.size(), kDefaultTopChunks);
    EXPECT_TRUE(std::none_of(by_cosine.begin(), by_cosine.end(),
                             [&](const ChunkMatch& m) { return holds(m.chunk_text, c.passage); }))
        << c.name << ": cosine alone found it";

    // After: the fused five hold it, found by the full-text search (all cases
    // share one database, and so the index's word statistics).
    auto fused = await(rank_document_chunks(*store, embeddings, conversation, c.question));
    ASSERT_TRUE(fused.ok()) << fused.error();
    ASSERT_EQ(fused->size(), kDefaultTopChunks);
    auto found = std::find_if(fused->begin(), fused->end(),
                              [&](const RankedChunk& r) { return holds(r.match.chunk_text, c.passage); });
    ASSERT_NE(found, fused->end()) << c.name << ": the fusion missed it";
    EXPECT_GE(found->keyword_rank, 1u) << c.name;
    EXPECT_LE(found->keyword_rank, 2u) << c.name;
    EXPECT_GT(found->cosine_rank, kDefaultTopChunks) << c.name;
    // Every fused hit carries both of its ranks (the cosine one always).
    for (const auto& r : *fused) EXPECT_GT(r.cosine_rank, 0u) << c.name;
  }
}

TEST_F(DocumentContextTest, WithoutTheModelBm25AloneRanks) {
  const auto cases = fusion_cases();
  const auto& c = cases.at(3);  // the crowding distractor
  store_case("c", c);
  EmbeddingService no_model(loop.executor(), pool.executor(), {dir / "no-model", "", std::nullopt});
  auto ranked = await(rank_document_chunks(*store, no_model, "c", c.question));
  ASSERT_TRUE(ranked.ok());
  ASSERT_EQ(ranked->size(), kDefaultTopChunks);
  EXPECT_TRUE(holds(ranked->front().match.chunk_text, c.passage));
  for (const auto& r : *ranked) EXPECT_EQ(r.cosine_rank, 0u);
  EXPECT_EQ(ranked->front().keyword_rank, 1u);
}

TEST_F(DocumentContextTest, ContextGroupsTheHitsByFileInTheOrderFilesFirstAppear) {
  const std::vector<RankedChunk> hits{
      {{"1", "b.pdf", "first of b", 0.3}, 1, 0},
      {{"2", "a.txt", "first of a", 0.2}, 2, 1},
      {{"3", "b.pdf", "second of b", 0.1}, 3, 2},
  };
  EXPECT_EQ(document_context_text(hits),
            "--- From: b.pdf ---\nfirst of b\n\nsecond of b\n\n--- From: a.txt ---\nfirst of a");
  EXPECT_EQ(document_context_text({}), "");
}

TEST_F(DocumentContextTest, NoChunksGiveNoHitsAndTheModelIsNotLoaded) {
  ASSERT_TRUE(await(store->create_conversation("empty", "e", "m")).ok());
  auto ranked = await(rank_document_chunks(*store, embeddings, "empty", "anything at all"));
  ASSERT_TRUE(ranked.ok());
  EXPECT_TRUE(ranked->empty());
  EXPECT_EQ(embeddings.loads_started(), 0u);
}

}  // namespace
}  // namespace zentaro
