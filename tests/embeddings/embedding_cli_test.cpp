// zentarogpt-cli embed and rank, run as a child process.

#include <stdio.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// Runs `command` with `input` on stdin (through a file) and returns stdout.
std::string run(const std::string& command, const std::string& input) {
  const fs::path in = fs::path(TEST_OUTPUT_DIR) / ("cli-input-" + std::to_string(::getpid()));
  std::ofstream(in, std::ios::binary) << input;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " < " + in.string()).c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  fs::remove(in);
  return out;
}

const std::string kCli = ZENTAROGPT_CLI_PATH;
const std::string kModelDir = EMBEDDING_TEST_MODEL_DIR;

TEST(EmbeddingCli, EmbedPrintsOneUnitVectorPerLine) {
  std::istringstream lines(run(kCli + " embed --model-dir " + kModelDir, "first line\n\nthird, après\n"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    auto vector = nlohmann::json::parse(line).get<std::vector<double>>();
    ASSERT_EQ(vector.size(), 384u);
    double norm = 0;
    for (double x : vector) norm += x * x;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
    ++count;
  }
  EXPECT_EQ(count, 3);
}

TEST(EmbeddingCli, RankShowsTheFusedRankingWithEachMethodsRank) {
  const nlohmann::json chunks = nlohmann::json::array({
      {{"id", "a"}, {"conversation_id", "c"}, {"file_name", "a.txt"}, {"chunk_text", "Engines need oil changes."},
       {"embedding", "[]"}, {"created_at", 1}},
      {{"id", "b"}, {"conversation_id", "c"}, {"file_name", "b.txt"}, {"chunk_text", "Bread dough must rise."},
       {"embedding", "[]"}, {"created_at", 2}},
      {{"id", "c"}, {"conversation_id", "c"}, {"file_name", "c.txt"}, {"chunk_text", "Dough for pizza."},
       {"embedding", "[]"}, {"created_at", 3}},
  });
  constexpr double k = 5;  // the fusion's constant
  const double first = 1.0 / (k + 1), second = 1.0 / (k + 2), third = 1.0 / (k + 3);
  // With the model but no stored vectors: every cosine is 0, so the cosine
  // order is the given one (a, b, c); BM25 finds b (both words) before c.
  auto with_model = nlohmann::json::parse(
      run(kCli + " rank --model-dir " + kModelDir + " --top 3 'rising bread dough'", chunks.dump()));
  ASSERT_EQ(with_model.size(), 3u);
  const std::vector<std::tuple<std::string, nlohmann::json, nlohmann::json, double>> expected{
      {"b", 2, 1, second + first}, {"c", 3, 2, third + second}, {"a", 1, nullptr, first}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [id, cosine, bm25, score] = expected[i];
    const auto& row = with_model[i];
    EXPECT_EQ(row["rank"], i + 1);
    EXPECT_EQ(row["id"], id);
    EXPECT_EQ(row["fileName"], id + ".txt");
    EXPECT_EQ(row["cosineRank"], cosine) << id;
    EXPECT_EQ(row["bm25Rank"], bm25) << id;
    EXPECT_DOUBLE_EQ(row["score"].get<double>(), score) << id;
  }
  EXPECT_EQ(with_model[0]["chunkText"], "Bread dough must rise.");
  // The product's five by default.
  EXPECT_EQ(nlohmann::json::parse(run(kCli + " rank --model-dir " + kModelDir + " 'dough'", chunks.dump())).size(), 3u);

  // No model in the folder: BM25 alone, then the rest (scored 0).
  const fs::path empty = fs::path(TEST_OUTPUT_DIR) / "no-model";
  fs::create_directories(empty);
  auto bm25 = nlohmann::json::parse(run(kCli + " rank --model-dir " + empty.string() + " 'rising bread dough'", chunks.dump()));
  ASSERT_EQ(bm25.size(), 3u);
  EXPECT_EQ(bm25[0]["id"], "b");
  EXPECT_EQ(bm25[0]["cosineRank"], nullptr);
  EXPECT_EQ(bm25[0]["bm25Rank"], 1);
  EXPECT_DOUBLE_EQ(bm25[0]["score"].get<double>(), first);
  EXPECT_EQ(bm25[2]["id"], "a");
  EXPECT_EQ(bm25[2]["score"], 0);

  // Wrong arguments and duplicate ids are refused.
  EXPECT_EQ(run(kCli + " rank --top 0 q 2>/dev/null; echo $?", "[]"), "2\n");
  const nlohmann::json twice = nlohmann::json::array({chunks[0], chunks[0]});
  EXPECT_EQ(run(kCli + " rank --model-dir " + empty.string() + " q 2>/dev/null; echo $?", twice.dump()), "1\n");
}

}  // namespace
