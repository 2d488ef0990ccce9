// Ranking without a model: the pure pieces under the retrieval service.

#include "embeddings/retrieval.hpp"

#include <string>
#include <vector>

#include <cmath>

#include <gtest/gtest.h>

namespace zentaro {
namespace {

// Checks the ranking functions on small chunks, scores and vectors whose results can be worked out
// by hand. Keyword shares, the top selection, vector parsing and the cosine are tested alone
// first. The fusion tests then combine one cosine per chunk with an ordered list of hit ids, and
// cover what happens when either or both are absent. Small builders make the chunks and reduce
// results to their ids, so an expected order reads as a plain list.
DocumentChunk chunk(std::string id, std::string text, std::string embedding = "[]") {
  return DocumentChunk{id, "c1", id + ".txt", std::move(text), std::move(embedding), 0};
}

std::vector<std::string> ids_of(const std::vector<ChunkMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.id);
  return out;
}

// There is no leading or trailing space, so the text splits into exactly count pieces. An extra
// separator at either end would add an empty piece and change the expected shares.
std::string words(int count, const std::string& filler = "lorem") {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? " " : "") + filler;
  return out;
}

TEST(KeywordRanking, ShareOfQuestionWordsRanksShortChunksFirst) {
  // 1 hit in 20 pieces (0.05) beats 2 hits in 100 pieces (0.02).
  const std::vector<DocumentChunk> chunks{
      chunk("long", "quantum " + words(98) + " quantum"),
      chunk("none", words(10)),
      chunk("short", "Quantum " + words(19)),
  };
  // "Tell", "about", "QUANTUM" and "physics" are long enough to count, but only "quantum" occurs
  // in the chunks, in another letter case. The winner is listed last, so the given order cannot
  // produce this result.
  const auto matches = keyword_ranking("Tell me about QUANTUM physics and the cat", chunks);
  ASSERT_EQ(ids_of(matches), (std::vector<std::string>{"short", "long", "none"}));
  EXPECT_DOUBLE_EQ(matches[0].score, 0.05);
  EXPECT_DOUBLE_EQ(matches[1].score, 0.02);
  EXPECT_DOUBLE_EQ(matches[2].score, 0.0);
  EXPECT_EQ(matches[0].file_name, "short.txt");
  EXPECT_EQ(matches[0].chunk_text, "Quantum " + words(19));
}

TEST(KeywordRanking, Scores) {
  struct Case {
    const char* question;
    const char* text;
    double score;
  };
  // The score is the number of pieces that are question words divided by all pieces, empty ones
  // included. A repeated word counts each time: "cats, cats!" has 2 hits in 3 pieces. In the
  // "naïve" row "na" and "ve" are too short to count, so "approach" is the one hit in 3. Empty
  // text is one empty piece, which gives 0/1 and no division by zero.
  const Case cases[] = {
      {"the cat sat", "the cat sat", 0.0},                     // three letters or fewer never count
      {"about cats", "cats, cats!", 2.0 / 3.0},               // pieces: "cats", "cats", "" (end kept)
      {"about cats", " cats", 1.0 / 2.0},                     // leading separator gives an empty piece
      {"snake_case words", "snake_case-words", 1.0},          // underscore belongs to the word
      {"naïve approach", "naïve approach", 1.0 / 3.0},         // ï splits "na" from "ve"
      {"anything here", "", 0.0},                              // one empty piece
  };
  for (const auto& c : cases) {
    const std::vector<DocumentChunk> chunks{chunk("x", c.text)};
    const auto matches = keyword_ranking(c.question, chunks);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_DOUBLE_EQ(matches[0].score, c.score) << c.question << " / " << c.text;
  }
}

TEST(TopMatches, ExactlyTopCountHighestFirstAndTiesInGivenOrder) {
  std::vector<DocumentChunk> chunks;
  for (int i = 0; i < 7; ++i) chunks.push_back(chunk("c" + std::to_string(i), "t"));
  // c1 and c3 tie at 0.003, and c2 and c6 at 0.002; c0 takes the fifth place, and c5 (0.0) and c4
  // (-0.5) are cut.
  const std::vector<double> scores{0.001, 0.003, 0.002, 0.003, -0.5, 0.0, 0.002};
  EXPECT_EQ(ids_of(top_matches(chunks, scores, 5)), (std::vector<std::string>{"c1", "c3", "c2", "c6", "c0"}));
  // A count above the number of chunks returns them all, even the one with a negative score: there
  // is no minimum score.
  EXPECT_EQ(ids_of(top_matches(chunks, scores, 10)).size(), 7u);
  EXPECT_TRUE(top_matches({}, {}, 5).empty());
}

TEST(ParseEmbedding, ReadsStoredArraysAndTreatsAnythingElseAsEmpty) {
  struct Case {
    const char* json;
    std::vector<float> vector;
  };
  // Parsing is all or nothing. One element that is not a number, a missing bracket or trailing
  // text empties the whole result, so "[1,null]" does not give {1}.
  const Case cases[] = {
      {"[0.5,-0.25,1e-3]", {0.5f, -0.25f, 0.001f}},
      {" [ 1 , 2 ] ", {1, 2}},
      {"[]", {}},
      {"", {}},
      {"not json", {}},
      {"{\"a\":1}", {}},
      {"[1,\"2\"]", {}},
      {"[1,null]", {}},
      {"[1,2", {}},
      {"[1,2]x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_embedding(c.json), c.vector) << c.json;
}

TEST(Cosine, ZeroUnlessBothVectorsHaveTheSameLengthAndSize) {
  const std::vector<float> q{1, 0, 0};
  EXPECT_DOUBLE_EQ(cosine(q, std::vector<float>{2, 0, 0}), 1.0);
  EXPECT_DOUBLE_EQ(cosine(q, std::vector<float>{0, 3, 0}), 0.0);
  // The dot product is 1 and the lengths are 1 and the square root of 2, which gives about 0.707.
  EXPECT_NEAR(cosine(q, std::vector<float>{1, 1, 0}), 1 / std::sqrt(2.0), 1e-12);
  EXPECT_DOUBLE_EQ(cosine(q, std::vector<float>{}), 0.0);
  EXPECT_DOUBLE_EQ(cosine(q, std::vector<float>{1, 0}), 0.0);
  // A zero vector would make the formula 0/0. The expected 0.0 also rules out a NaN, which
  // compares equal to nothing.
  EXPECT_DOUBLE_EQ(cosine(q, std::vector<float>{0, 0, 0}), 0.0);
}

TEST(FuseRankings, ReciprocalRankFusionAndEachMethodsOwnRank) {
  std::vector<DocumentChunk> chunks;
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) chunks.push_back(chunk(id, std::string("text of ") + id));
  // Cosine order: a b c d e f.
  const std::vector<double> cosine{0.6, 0.5, 0.4, 0.3, 0.2, 0.1};
  // Ranks start at 1, so term(1) is the largest share one method can give. Taking the constant
  // from the header keeps the expected scores in step with it.
  auto term = [](std::size_t rank) { return 1.0 / (kRankFusionK + static_cast<double>(rank)); };

  struct Case {
    const char* name;
    std::vector<double> cosine;
    std::vector<std::string> hits;
    std::vector<std::string> order;
    // Both lists follow the result order, not the chunk order, and 0 means the method did not rank
    // the chunk. In the first row c comes first with cosine rank 3 and hit rank 2.
    std::vector<std::size_t> cosine_ranks, keyword_ranks;
  };
  // In the stale row the missing id still uses up its place, so d has keyword rank 2 and not 1.
  const Case cases[] = {
      // c: 1/63 + 1/62, then e: 1/65 + 1/61, both above a's 1/61.
      {"both", cosine, {"e", "c"}, {"c", "e", "a", "b", "d"}, {3, 5, 1, 2, 4}, {2, 1, 0, 0, 0}},
      // Equal sums keep the cosine order: b (2, 3) and c (3, 2); then f (6, 1).
      {"ties", cosine, {"f", "c", "b"}, {"b", "c", "f", "a", "d"}, {2, 3, 6, 1, 4}, {3, 2, 1, 0, 0}},
      // A hit the chunk list no longer holds is passed over.
      {"stale hit", cosine, {"gone", "d"}, {"d", "a", "b", "c", "e"}, {4, 1, 2, 3, 5}, {2, 0, 0, 0, 0}},
      {"cosine alone", cosine, {}, {"a", "b", "c", "d", "e"}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}},
      // Without a model: the hits, then the rest by keyword share (all 0 here: in list order).
      {"hits alone", {}, {"d", "b"}, {"d", "b", "a", "c", "e"}, {0, 0, 0, 0, 0}, {1, 2, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Five of the six chunks are asked for, so each row also checks which one is left out.
    const auto ranked = fuse_rankings("question", chunks, c.cosine, c.hits, 5);
    std::vector<std::string> order;
    std::vector<std::size_t> cosine_ranks, keyword_ranks;
    for (const auto& r : ranked) {
      order.push_back(r.match.id);
      cosine_ranks.push_back(r.cosine_rank);
      keyword_ranks.push_back(r.keyword_rank);
      EXPECT_EQ(r.match.chunk_text, "text of " + r.match.id);
    }
    EXPECT_EQ(order, c.order) << c.name;
    EXPECT_EQ(cosine_ranks, c.cosine_ranks) << c.name;
    EXPECT_EQ(keyword_ranks, c.keyword_ranks) << c.name;
  }

  // The scores: the sums when fused, the cosines alone, the hits' terms alone.
  const auto fused = fuse_rankings("question", chunks, cosine, std::vector<std::string>{"e", "c"}, 6);
  // The first result is c, third by cosine and second among the hits. The third is a, first by
  // cosine and not a hit, so it gets a single term.
  EXPECT_DOUBLE_EQ(fused[0].match.score, term(3) + term(2));
  EXPECT_DOUBLE_EQ(fused[2].match.score, term(1));
  // Without hits the score stays the raw cosine, 0.6, and not term(1), so scores from the
  // different modes are not on one scale.
  EXPECT_DOUBLE_EQ(fuse_rankings("question", chunks, cosine, {}, 1)[0].match.score, 0.6);
  const auto hits_alone = fuse_rankings("question", chunks, {}, std::vector<std::string>{"d"}, 2);
  EXPECT_DOUBLE_EQ(hits_alone[0].match.score, term(1));
  EXPECT_DOUBLE_EQ(hits_alone[1].match.score, 0.0);
}

TEST(FuseRankings, WithNeitherRankingTheKeywordShareRanks) {
  const std::vector<DocumentChunk> chunks{chunk("x", "nothing here"), chunk("y", "quantum things")};
  const auto ranked = fuse_rankings("about quantum", chunks, {}, {}, 5);
  ASSERT_EQ(ranked.size(), 2u);
  // Compares the whole match, score included: "quantum things" has 1 hit in 2 pieces, so 0.5. It
  // is listed second, so list order alone would put x first.
  EXPECT_EQ(ranked[0].match, keyword_ranking("about quantum", chunks)[0]);
  EXPECT_EQ(ranked[0].match.id, "y");
  EXPECT_EQ(ranked[0].cosine_rank, 0u);
  EXPECT_EQ(ranked[0].keyword_rank, 0u);
  // A score list of another length counts as none.
  EXPECT_EQ(fuse_rankings("about quantum", chunks, std::vector<double>{1.0}, {}, 5)[0].match.id, "y");
  EXPECT_TRUE(fuse_rankings("q", {}, {}, {}, 5).empty());
}

}  // namespace
}  // namespace zentaro
