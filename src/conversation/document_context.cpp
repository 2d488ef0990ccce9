/*
 * Finds the document passages that fit a question and turns them into one text for the model.
 * Ranking reads the conversation's chunks once, scores them by embedding and by full-text search
 * side by side, then fuses both results. The formatter regroups the ranked hits by file, and the
 * `RankedChunk` variant reaches it by copying out the matches.
 */
#include "conversation/document_context.hpp"

#include <algorithm>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"

namespace zentaro {

asio::awaitable<Result<std::vector<RankedChunk>>> rank_document_chunks(RecordStore& records,
                                                                       EmbeddingService& embeddings,
                                                                       std::string conversation_id,
                                                                       std::string question, std::size_t top) {
  auto reading = records.get_document_chunks_shared(conversation_id);
  auto chunks = co_await std::move(reading);
  if (!chunks) co_return make_error(chunks.error());
  if ((*chunks)->empty()) co_return std::vector<RankedChunk>{};

  // The full-text search runs on the store's thread while the question is
  // embedded and scored on the worker pool.
  using namespace asio::experimental::awaitable_operators;
  // Awaiting the joined pair starts both and resumes when both have ended. A failure arrives as a
  // value, not an exception, so neither side cancels the other.
  auto both = records.search_document_chunks(conversation_id, question, kKeywordHits) &&
              embeddings.score_chunks(question, *chunks);
  auto [hits, scores] = co_await std::move(both);
  if (!hits) {
    app_log()->warn("Full-text search of the document chunks failed: {}", hits.error());
    hits = std::vector<std::string>{};
  }
  // Missing scores become an empty span and missing hits an empty list, so even when both searches
  // fail the caller gets a successful result.
  co_return fuse_rankings(question, **chunks, scores ? std::span<const double>(*scores) : std::span<const double>(),
                          *hits, top);
}

std::string grouped_passages_text(std::span<const ChunkMatch> hits) {
  // The names are views into `hits`, which outlives this list. A linear search keeps
  // first-occurrence order: hits from a.txt, b.txt, a.txt give two groups, a.txt first with two
  // texts.
  std::vector<std::pair<std::string_view, std::string>> groups;  // file name, its texts
  for (const auto& m : hits) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == m.file_name; });
    if (group == groups.end()) {
      groups.emplace_back(m.file_name, m.chunk_text);
    } else {
      group->second += "\n\n";
      group->second += m.chunk_text;
    }
  }
  std::string context;
  for (const auto& [file, texts] : groups) {
    if (!context.empty()) context += "\n\n";
    context += "--- From: ";
    context += file;
    context += " ---\n";
    context += texts;
  }
  return context;
}

std::string document_context_text(std::span<const RankedChunk> hits) {
  std::vector<ChunkMatch> matches;
  matches.reserve(hits.size());
  for (const auto& hit : hits) matches.push_back(hit.match);
  return grouped_passages_text(matches);
}

}  // namespace zentaro
