#pragma once
// The passages of a conversation's documents put before the model with a
// question: the cosine ranking of the question's embedding and the record
// store's full-text (BM25) ranking, run at the same time and fused.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "data/record_store.hpp"
#include "embeddings/embedding_service.hpp"
#include "embeddings/retrieval.hpp"

namespace zentaro {

// How many full-text hits take part in the fusion.
inline constexpr std::size_t kKeywordHits = 100;

// The top `top` of the conversation's chunks for the question. Fails only
// when the chunks cannot be read; a failed full-text search is logged and
// leaves the cosine ranking (or, without a model, the keyword ranking).
asio::awaitable<Result<std::vector<RankedChunk>>> rank_document_chunks(RecordStore& records,
                                                                       EmbeddingService& embeddings,
                                                                       std::string conversation_id,
                                                                       std::string question,
                                                                       std::size_t top = kDefaultTopChunks);

// The hits grouped by file (the texts of a file in rank order), in the order each file first occurs among them:
// "--- From: " + file name + " ---\n" + its chunk texts joined with "\n\n",
// the groups joined with "\n\n". Empty for no hits.
std::string grouped_passages_text(std::span<const ChunkMatch> hits);
std::string document_context_text(std::span<const RankedChunk> hits);

}  // namespace zentaro
