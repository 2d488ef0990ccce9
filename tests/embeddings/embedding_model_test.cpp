// The tokenizer and the model against an independent reference pipeline over
// the same model files (tests/fixtures/embedding/reference.json, made by
// tools/embedding_reference/make_reference.py).

#include <cmath>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "embeddings/embedding_model.hpp"
#include "embeddings/embedding_service.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;

// Takes a text from the reference file, encodes and embeds it, and compares the token ids exactly
// and the vector by cosine. The parsed cases and the loaded model are function-local statics,
// built on first use and shared by the parameterised tests in a process. Each test fetches its
// case by index and stops early if the model could not be loaded.
const fs::path kModelDir = EMBEDDING_TEST_MODEL_DIR;

struct ReferenceCase {
  std::string text;
  std::vector<std::int64_t> ids;
  std::vector<float> vector;
};

const std::vector<ReferenceCase>& reference_cases() {
  static const std::vector<ReferenceCase> cases = [] {
    std::ifstream in(fs::path(FIXTURES_DIR) / "embedding" / "reference.json");
    auto doc = nlohmann::json::parse(in);
    std::vector<ReferenceCase> out;
    for (const auto& c : doc["cases"]) {
      out.push_back({c["text"], c["ids"].get<std::vector<std::int64_t>>(), c["vector"].get<std::vector<float>>()});
    }
    return out;
  }();
  return cases;
}

// A failed load is remembered as null: the test that triggers it records the error, and later
// callers get the same null without another attempt.
std::shared_ptr<EmbeddingModel> test_model() {
  static const std::shared_ptr<EmbeddingModel> model = [] {
    auto files = find_embedding_model_files(kModelDir);
    EXPECT_TRUE(files.ok()) << (files ? "" : files.error());
    auto loaded = EmbeddingModel::load(*files, default_onnxruntime_library());
    EXPECT_TRUE(loaded.ok()) << (loaded ? "" : loaded.error());
    return loaded ? *loaded : nullptr;
  }();
  return model;
}

// Only the length of a bounds the loop, so b must be at least as long. A zero vector gives 0/0, a
// NaN, which fails the comparison in the test.
double cosine_of(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(aa * bb);
}

class ReferenceTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReferenceTest, TokenIdsAndVectorMatchTheReference) {
  const auto& c = reference_cases().at(GetParam());
  auto model = test_model();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->tokenizer().encode(c.text), c.ids) << c.text;
  auto vector = model->embed(c.text);
  ASSERT_TRUE(vector.ok()) << vector.error();
  ASSERT_EQ(vector->size(), kEmbeddingDimensions);
  EXPECT_GE(cosine_of(*vector, c.vector), 0.999) << c.text;
}

// The range must stay within the cases in the file, because at() throws past the end. Cases from
// index 20 on would not run until it is raised.
INSTANTIATE_TEST_SUITE_P(Texts, ReferenceTest, ::testing::Range<std::size_t>(0, 20));

// Texts embedded side by side come back in their order, each the vector the
// same text gets alone: the reference texts (the empty one and one past 512
// tokens among them) and 180 passages from one word up to 2,400 characters,
// in no order of length.
TEST(EmbedMany, EachVectorIsTheOneTheTextGetsAloneInTheGivenOrder) {
  auto model = test_model();
  ASSERT_TRUE(model);
  ASSERT_GT(model->threads(), 0u);
  std::vector<std::string> texts;
  for (const auto& c : reference_cases()) texts.push_back(c.text);
  const std::string words[] = {"harbour", "ledger", "cargo", "tide", "Ångström", "weather", "quay", "manifest"};
  for (std::size_t i = 0; i < 180; ++i) {
    std::string text;
    const std::size_t length = (i * 7919) % 2400 + 1;
    for (std::size_t w = i; text.size() < length; w = w * 31 + 7) text += words[w % std::size(words)] + std::string(" ");
    texts.push_back(text.substr(0, length));
  }
  const auto together = model->embed_many(texts);
  ASSERT_EQ(together.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto alone = model->embed(texts[i]);
    ASSERT_TRUE(alone.ok() && together[i].ok()) << i;
    ASSERT_EQ(together[i]->size(), kEmbeddingDimensions);
    EXPECT_GE(cosine_of(together[i].value(), *alone), 1 - 1e-6) << i << ": " << texts[i].substr(0, 60);
  }
  EXPECT_TRUE(model->embed_many({}).empty());
}

// A model told to run one text at a time does so, with the same vectors.
TEST(EmbedMany, OneThreadGivesTheSameVectors) {
  auto files = find_embedding_model_files(kModelDir);
  ASSERT_TRUE(files.ok());
  auto single = EmbeddingModel::load(*files, default_onnxruntime_library(), 1);
  ASSERT_TRUE(single.ok()) << single.error();
  EXPECT_EQ((*single)->threads(), 1u);
  const std::vector<std::string> texts = {"The tide came in.", std::string(900, 'a') + " ship", "Cargo and weather."};
  const auto one = (*single)->embed_many(texts);
  const auto many = test_model()->embed_many(texts);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_GE(cosine_of(one[i].value(), many[i].value()), 1 - 1e-6) << i;
}

}  // namespace
}  // namespace zentaro
