#pragma once
// The embedding service: one shared sentence-embedding model for the run,
// loaded on first use, released on request and loaded again on the next use.
// A failed load is final for the run. Lives on the core loop; the model runs
// on the worker pool.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "base/result.hpp"
#include "data/records.hpp"
#include "embeddings/embedding_model.hpp"
#include "embeddings/retrieval.hpp"

namespace zentaro {

struct EmbeddingServiceOptions {
  // Where the model files are read from. Unset: the user's cache folder.
  std::optional<std::filesystem::path> model_dir;
  // The model host missing files are downloaded from (a base address); empty:
  // never download, read `model_dir` only.
  std::string model_host;
  // The ONNX Runtime library; unset: the one found by default.
  std::optional<std::filesystem::path> runtime_library;
  // How many texts run at once; 0: one per physical core (at most kMaxEmbeddingThreads).
  std::size_t threads = 0;
};

// The ONNX Runtime library beside the executable, else the build's own copy.
std::filesystem::path default_onnxruntime_library();

class EmbeddingService {
 public:
  using Model = std::shared_ptr<const EmbeddingModel>;

  EmbeddingService(asio::any_io_executor loop, asio::thread_pool::executor_type pool,
                   EmbeddingServiceOptions options);

  // The loaded model; a caller arriving during a load shares it; after a
  // failed load, that failure at once.
  asio::awaitable<Result<Model>> obtain_model();
  asio::awaitable<Result<std::vector<float>>> embed_text(std::string text);
  // The vectors of several texts, in their order, run side by side (see
  // EmbeddingModel::embed_many); the model's failure to load fails them all.
  asio::awaitable<Result<std::vector<Result<std::vector<float>>>>> embed_texts(std::vector<std::string> texts);
  asio::awaitable<std::vector<ChunkMatch>> find_relevant_chunks(std::string question, std::vector<DocumentChunk> chunks,
                                                              std::size_t top = kDefaultTopChunks);
  // The same over a shared list, which is neither copied nor freed here.
  asio::awaitable<std::vector<ChunkMatch>> find_relevant_chunks(
      std::string question, std::shared_ptr<const std::vector<DocumentChunk>> chunks, std::size_t top = kDefaultTopChunks);
  // Each chunk's cosine similarity to the question, in the chunks' order
  // (stored vectors cached as for find_relevant_chunks); nothing when the
  // model cannot be had or fails on the question.
  asio::awaitable<std::optional<std::vector<double>>> score_chunks(
      std::string question, std::shared_ptr<const std::vector<DocumentChunk>> chunks);
  // Starts a load in the background unless loaded or loading.
  void preload_embedding_model();
  void unload_embedding_model();

  // Drops the cached vectors of deleted chunks: all of a conversation's, or
  // those of one file of it.
  void forget_chunks(const std::string& conversation_id, const std::optional<std::string>& file_name = std::nullopt);

  // For tests: how many loads were started in this run.
  std::size_t loads_started() const { return loads_started_; }

 private:
  struct CachedVector {
    std::size_t text_size = 0;  // of the stored JSON, to notice a changed row
    std::string conversation_id;
    std::string file_name;
    std::vector<float> vector;
    double length = 0;
  };

  // The vectors of the last list ranked, packed in its order, so that asking
  // again about the same chunks is one pass over contiguous memory.
  struct PackedList {
    std::vector<std::string> ids;
    std::vector<std::size_t> text_sizes;
    std::vector<std::size_t> offsets;  // into values; one more than ids
    std::vector<float> values;
    std::vector<double> lengths;
    bool matches(const std::vector<DocumentChunk>& chunks) const;
  };

  Result<Model> load_blocking() const;
  const CachedVector& cached_vector(const DocumentChunk& chunk);
  void pack(const std::vector<DocumentChunk>& chunks);
  std::vector<double> score_vectors(const std::vector<float>& question, const std::vector<DocumentChunk>& chunks);

  asio::any_io_executor loop_;
  asio::thread_pool::executor_type pool_;
  EmbeddingServiceOptions options_;

  // Core loop only.
  Model model_;
  bool loading_ = false;
  std::optional<std::string> load_error_;
  asio::steady_timer load_finished_;  // cancelled when a load ends, waking its waiters
  std::size_t loads_started_ = 0;

  std::mutex vectors_mutex_;
  std::unordered_map<std::string, CachedVector> vectors_;  // by chunk id
  PackedList packed_;
};

}  // namespace zentaro
