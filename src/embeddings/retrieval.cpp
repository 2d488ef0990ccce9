/*
 * Turns stored embeddings and chunk texts into scores and orders chunks by them. Vectors are
 * parsed from JSON and compared by cosine; word splitting feeds the keyword share that serves when
 * there are no vectors. The rankings sort positions rather than chunks, so texts are copied only
 * for the results returned. Nothing is kept between calls, and scores belong to chunks by
 * position, so both must come in the same order.
 */
#include "embeddings/retrieval.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace zentaro {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The quick path for what the store writes: "[n,n,...]" with plain numbers.
// Returns false when the text needs the full parser.
bool parse_plain_array(std::string_view text, std::vector<float>& out) {
  // On false, `out` may already hold the numbers read so far, so the caller has to clear it.
  const char* p = text.data();
  const char* end = p + text.size();
  auto skip = [&] {
    while (p < end && is_json_space(*p)) ++p;
  };
  skip();
  if (p == end || *p != '[') return false;
  ++p;
  skip();
  if (p < end && *p == ']') {
    ++p;
    skip();
    return p == end;
  }
  while (p < end) {
    // from_chars would also read forms such as "-inf" and "-nan", which are not JSON numbers;
    // unsigned ones are caught by the isfinite check below.
    if (*p == '+' || (*p == '-' && p + 1 < end && (p[1] == 'i' || p[1] == 'I' || p[1] == 'n'))) return false;
    double value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || next == p || !std::isfinite(value)) return false;
    out.push_back(static_cast<float>(value));
    p = next;
    skip();
    // The text ended without a closing bracket. A trailing comma, as in "[1,]", fails one step
    // later, when from_chars finds no number at the bracket.
    if (p == end) return false;
    if (*p == ']') {
      ++p;
      skip();
      return p == end;
    }
    if (*p != ',') return false;
    ++p;
    skip();
  }
  return false;
}

// Lower case, split at every run of characters other than ASCII letters,
// digits and underscore; empty pieces at the ends are kept.
std::vector<std::string> word_pieces(std::string_view text) {
  // Bytes of non-ASCII letters count as separators, so "Hello, world!" gives "hello", "world" and
  // "", and "café" gives "caf" and "".
  const std::string lower = unicode_lower(text);
  std::vector<std::string> pieces;
  std::string current;
  bool in_separator = false;
  for (char c : lower) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (word) {
      current.push_back(c);
      in_separator = false;
    } else if (!in_separator) {
      // A separator at the very start pushes an empty piece here; in_separator keeps the rest of
      // the run from adding more.
      pieces.push_back(std::move(current));
      current.clear();
      in_separator = true;
    }
  }
  pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace

std::vector<float> parse_embedding(std::string_view json) {
  std::vector<float> out;
  out.reserve(json.size() / 8);
  if (parse_plain_array(json, out)) return out;
  // Removes what the quick path read before it gave up.
  out.clear();
  // With exceptions off, bad JSON yields a discarded value, which is not an array and so ends as
  // the empty vector.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_array()) return {};
  for (const auto& v : doc) {
    if (!v.is_number()) return {};
    out.push_back(v.get<float>());
  }
  return out;
}

namespace {

// Eight independent sums, so the compiler can keep them in one vector register.
double dot(std::span<const float> a, std::span<const float> b) {
  // `b` must hold at least as many values as `a`, whose size sets the loop bounds. With 19 values,
  // two passes fill the lanes from positions 0 to 15 and the last loop adds 16 to 18.
  float lanes[8] = {};
  const std::size_t n = a.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) lanes[k] += a[i + k] * b[i + k];
  }
  double sum = 0;
  for (float lane : lanes) sum += lane;
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

}  // namespace

double vector_length(std::span<const float> v) { return std::sqrt(dot(v, v)); }

double cosine(std::span<const float> question, double question_length, std::span<const float> chunk,
              double chunk_length) {
  // Also guards dot(), which does not compare the sizes itself.
  if (chunk.empty() || chunk.size() != question.size()) return 0;
  const double lengths = question_length * chunk_length;
  const double score = lengths == 0 ? 0 : dot(question, chunk) / lengths;
  // A NaN or infinity inside a vector ends up here as 0. The sort comparators rely on this, since
  // NaN would break their ordering.
  return std::isfinite(score) ? score : 0;
}

double cosine(std::span<const float> question, std::span<const float> chunk) {
  return cosine(question, vector_length(question), chunk, vector_length(chunk));
}

std::vector<ChunkMatch> top_matches(std::span<const DocumentChunk> chunks, std::span<const double> scores,
                                    std::size_t top) {
  std::vector<std::size_t> order(chunks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Asking for 5 of 3 chunks gives 3, which keeps the partial sort's middle iterator within range.
  const std::size_t count = std::min(top, order.size());
  // Highest first; equal scores by position, which makes the partial sort stable.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(),
                    [&](std::size_t a, std::size_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); });
  std::vector<ChunkMatch> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const DocumentChunk& c = chunks[order[i]];
    out.push_back({c.id, c.file_name, c.chunk_text, scores[order[i]]});
  }
  return out;
}

namespace {

std::vector<double> keyword_shares(std::string_view question, std::span<const DocumentChunk> chunks) {
  std::unordered_set<std::string> terms;
  for (auto& piece : word_pieces(question)) {
    // Pieces are pure ASCII, so bytes are characters here. "What is the licence?" leaves the terms
    // "what" and "licence".
    if (piece.size() > 3) terms.insert(std::move(piece));
  }
  std::vector<double> scores;
  scores.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    const auto pieces = word_pieces(chunk.chunk_text);
    std::size_t hits = 0;
    // Repeats count each time, and empty pieces count in the total: with those terms, "The licence
    // text." has 1 hit among 4 pieces and scores 0.25.
    for (const auto& p : pieces) hits += terms.contains(p) ? 1 : 0;
    scores.push_back(static_cast<double>(hits) / static_cast<double>(pieces.empty() ? 1 : pieces.size()));
  }
  return scores;
}

// Positions ordered by score, highest first; equal scores by position.
std::vector<std::size_t> order_by(std::span<const double> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); });
  return order;
}

double fusion_term(std::size_t rank, double k) { return 1.0 / (k + static_cast<double>(rank)); }

}  // namespace

std::vector<ChunkMatch> keyword_ranking(std::string_view question, std::span<const DocumentChunk> chunks,
                                        std::size_t top) {
  const auto scores = keyword_shares(question, chunks);
  return top_matches(chunks, scores, top);
}

std::vector<RankedChunk> fuse_rankings(std::string_view question, std::span<const DocumentChunk> chunks,
                                       std::span<const double> cosine_scores,
                                       std::span<const std::string> keyword_hits, std::size_t top,
                                       double fusion_k) {
  // A score list of the wrong size is treated like a missing one, so the cases below can index it
  // freely.
  const bool cosine = !chunks.empty() && cosine_scores.size() == chunks.size();
  // Each chunk's place among the full-text hits (ids the list no longer
  // holds are passed over).
  std::vector<std::size_t> keyword_rank(chunks.size(), 0);
  std::size_t found = 0;
  if (!keyword_hits.empty()) {
    std::unordered_map<std::string_view, std::size_t> rank_of;
    rank_of.reserve(keyword_hits.size());
    // emplace keeps the first entry, so an id listed twice has its better place. Places count from
    // 1, leaving 0 for "not found". The keys are views into keyword_hits, which outlives the map.
    for (std::size_t i = 0; i < keyword_hits.size(); ++i) rank_of.emplace(keyword_hits[i], i + 1);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (auto it = rank_of.find(chunks[i].id); it != rank_of.end()) {
        keyword_rank[i] = it->second;
        // Counts chunks, not hits: when no hit is in the list, the full-text ranking is treated as
        // absent. Places are not closed up, so the second hit stays at 2 even if the first is
        // passed over.
        ++found;
      }
    }
  }
  std::vector<std::size_t> cosine_rank(chunks.size(), 0);
  std::vector<std::size_t> cosine_order;
  if (cosine) {
    cosine_order = order_by(cosine_scores);
    for (std::size_t r = 0; r < cosine_order.size(); ++r) cosine_rank[cosine_order[r]] = r + 1;
  }

  std::vector<double> scores(chunks.size(), 0);
  std::vector<std::size_t> order;
  if (cosine && found > 0) {
    // With k = 5, places 1 and 10 give 1/6 + 1/15, about 0.233, and beat 4 and 4 with 2/9, about
    // 0.222. First place by cosine alone gives 0.167.
    for (std::size_t i = 0; i < chunks.size(); ++i)
      scores[i] = fusion_term(cosine_rank[i], fusion_k) + (keyword_rank[i] ? fusion_term(keyword_rank[i], fusion_k) : 0);
    order = std::move(cosine_order);
    // Highest sum first; equal sums in cosine order.
    const auto count = static_cast<std::ptrdiff_t>(std::min(top, order.size()));
    // cosine_order has been moved from by now, so ties are settled through cosine_rank, which is
    // distinct for each chunk.
    std::partial_sort(order.begin(), order.begin() + count, order.end(), [&](std::size_t a, std::size_t b) {
      return scores[a] > scores[b] || (scores[a] == scores[b] && cosine_rank[a] < cosine_rank[b]);
    });
  } else if (cosine) {
    order = std::move(cosine_order);
    scores.assign(cosine_scores.begin(), cosine_scores.end());
  } else if (found > 0) {
    const auto shares = keyword_shares(question, chunks);
    // Sorted by share first, so the stable sort below only has to bring the hits forward. Shares
    // 0.2, 0, 0.5 with the second chunk as sole hit give positions 2, 0, 1 here and 1, 2, 0
    // afterwards.
    order = order_by(shares);
    for (std::size_t i = 0; i < chunks.size(); ++i) scores[i] = keyword_rank[i] ? fusion_term(keyword_rank[i], fusion_k) : 0;
    // The hits by their place, then the rest in keyword-share order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      // Place 0 means "not a hit" and would sort first, so it is read as the largest value.
      const std::size_t ra = keyword_rank[a] ? keyword_rank[a] : std::numeric_limits<std::size_t>::max();
      const std::size_t rb = keyword_rank[b] ? keyword_rank[b] : std::numeric_limits<std::size_t>::max();
      return ra < rb;
    });
  } else {
    scores = keyword_shares(question, chunks);
    order = order_by(scores);
  }

  std::vector<RankedChunk> out;
  const std::size_t count = std::min(top, order.size());
  out.reserve(count);
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t i = order[r];
    const DocumentChunk& c = chunks[i];
    out.push_back({{c.id, c.file_name, c.chunk_text, scores[i]}, cosine_rank[i], keyword_rank[i]});
  }
  return out;
}

}  // namespace zentaro
