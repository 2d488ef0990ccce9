// zentarogpt-cli embed and rank, run as a child process.

#include <stdio.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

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

TEST(EmbeddingCli, RankUsesTheModelAndFallsBackToKeywordsWithoutIt) {
  const nlohmann::json chunks = nlohmann::json::array({
      {{"id", "a"}, {"conversation_id", "c"}, {"file_name", "a.txt"}, {"chunk_text", "Engines need oil changes."},
       {"embedding", "[]"}, {"created_at", 1}},
      {{"id", "b"}, {"conversation_id", "c"}, {"file_name", "b.txt"}, {"chunk_text", "Bread dough must rise."},
       {"embedding", "[]"}, {"created_at", 2}},
  });
  // With the model but no stored vectors: every score is 0, order kept.
  auto with_model = nlohmann::json::parse(run(kCli + " rank --model-dir " + kModelDir + " 'rising bread dough'", chunks.dump()));
  EXPECT_EQ(with_model, nlohmann::json::parse(R"([
    {"id":"a","fileName":"a.txt","chunkText":"Engines need oil changes.","score":0},
    {"id":"b","fileName":"b.txt","chunkText":"Bread dough must rise.","score":0}])"));

  // No model in the folder: keyword shares (pieces "bread", "dough", "must", "rise", "").
  const fs::path empty = fs::path(TEST_OUTPUT_DIR) / "no-model";
  fs::create_directories(empty);
  auto keywords = nlohmann::json::parse(run(kCli + " rank --model-dir " + empty.string() + " 'rising bread dough'", chunks.dump()));
  ASSERT_EQ(keywords.size(), 2u);
  EXPECT_EQ(keywords[0]["id"], "b");
  EXPECT_DOUBLE_EQ(keywords[0]["score"].get<double>(), 2.0 / 5.0);
  EXPECT_EQ(keywords[1]["score"], 0);
}

}  // namespace
