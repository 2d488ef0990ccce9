#pragma once
// Ranking stored document chunks against a question: by cosine similarity of
// embeddings fused with the record store's full-text (BM25) ranking, by
// either alone, or, with neither, by keyword share. All keep equal scores in
// the order the chunks came in and return exactly the top count when there
// are that many chunks (no minimum score).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>


#include "data/records.hpp"

namespace zentaro {

inline constexpr std::size_t kDefaultTopChunks = 5;

struct ChunkMatch {
  std::string id;
  std::string file_name;
  std::string chunk_text;
  double score = 0;
  bool operator==(const ChunkMatch&) const = default;
};

// A stored embedding: a JSON array of numbers. Anything else (unreadable
// JSON, another shape, a non-number inside) reads as the empty vector.
std::vector<float> parse_embedding(std::string_view json);

// Cosine over the question's positions; 0 when the chunk vector is empty or
// of another length, or when either has no length.
double cosine(std::span<const float> question, std::span<const float> chunk);
// The same with both lengths known (the vector cache keeps them).
double cosine(std::span<const float> question, double question_length, std::span<const float> chunk,
              double chunk_length);
double vector_length(std::span<const float> v);

// The top `top` chunks by the given scores (one per chunk), best first.
std::vector<ChunkMatch> top_matches(std::span<const DocumentChunk> chunks, std::span<const double> scores,
                                    std::size_t top);

// The share of each chunk's words that are words of the question longer than
// three characters.
std::vector<ChunkMatch> keyword_ranking(std::string_view question, std::span<const DocumentChunk> chunks,
                                        std::size_t top = kDefaultTopChunks);

// Reciprocal rank fusion: a chunk scores 1 / (kRankFusionK + its rank) in
// each ranking that holds it, summed. A small constant lets a passage that one
// ranking puts first (a licence text found by its exact words, say) beat
// passages both rankings put in the middle; bench_retrieval compares others.
inline constexpr double kRankFusionK = 5;

// One chunk of a ranking, with its place in each method's own ranking
// (1 is the best; 0 where that method did not rank it).
struct RankedChunk {
  ChunkMatch match;
  std::size_t cosine_rank = 0;
  std::size_t keyword_rank = 0;  // among the full-text hits
  bool operator==(const RankedChunk&) const = default;
};

// The top `top` chunks by the cosine scores (one per chunk, in the chunks'
// order; empty when the question could not be embedded) and the full-text
// hits (chunk ids, best first):
//   - both: reciprocal rank fusion; a chunk the full-text search did not find
//     has its cosine term alone; equal sums keep the cosine order;
//   - hits alone: the hits in their order, then the other chunks by keyword
//     share (scored 0);
//   - cosine alone: the cosine order, scored by cosine, as today;
//   - neither: the keyword ranking.
std::vector<RankedChunk> fuse_rankings(std::string_view question, std::span<const DocumentChunk> chunks,
                                       std::span<const double> cosine_scores,
                                       std::span<const std::string> keyword_hits,
                                       std::size_t top = kDefaultTopChunks, double fusion_k = kRankFusionK);

}  // namespace zentaro
