#pragma once
// all-MiniLM-L6-v2 with quantised weights, run through the ONNX Runtime C
// API: text → token ids → token vectors → mean over the attention mask →
// unit length. The runtime library is opened on the first load, not at start.
//
// Each run embeds one text on one thread. Several texts run side by side on
// threads of the model's own, rather than padded into one batch: the model
// quantises its activations with one scale per run, so a text padded into a
// batch with others comes out measurably different from the same text alone
// (cosine 0.992 to 0.997), and keeping it equal costs more than batching
// gains (tools/embedding_reference/padded_batches.py measures both).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "embeddings/wordpiece_tokenizer.hpp"

namespace zentaro {

inline constexpr std::size_t kEmbeddingDimensions = 384;
// The model's position table holds 512 places.
inline constexpr std::size_t kEmbeddingMaxTokens = 512;

// The files of the model in one folder, laid out either as the model host
// ships them (onnx/model_quantized.onnx, tokenizer.json, tokenizer_config.json)
// or as the registry package does (one *.onnx and one *tokenizer.json).
struct EmbeddingModelFiles {
  std::filesystem::path model;
  std::filesystem::path tokenizer;
  std::optional<std::filesystem::path> tokenizer_config;
};
Result<EmbeddingModelFiles> find_embedding_model_files(const std::filesystem::path& dir);

// At most this many texts run at once, whatever the cores: each run holds
// its own activations (about 11 MB for a chunk of 1,200 characters), so a
// 50 MB upload's peak stays well under 100 MB more than before it (measured
// with 8: 78 to 96 MB; with 6: 69 to 80 MB, at 0.8 of the speed).
inline constexpr std::size_t kMaxEmbeddingThreads = 6;

// The maximum input length: the tokenizer configuration's model_max_length
// when it gives one (never more than the model's 512 places), else 512.
std::size_t embedding_max_length(const std::optional<std::filesystem::path>& tokenizer_config);

class EmbeddingModel {
 public:
  // `runtime_library`: the ONNX Runtime shared library to open (once per
  // process; later loads reuse it). `threads`: how many texts embed_many
  // runs at once; 0: one per physical core, at most kMaxEmbeddingThreads.
  static Result<std::shared_ptr<EmbeddingModel>> load(const EmbeddingModelFiles& files,
                                                      const std::filesystem::path& runtime_library,
                                                      std::size_t threads = 0);
  ~EmbeddingModel();
  EmbeddingModel(const EmbeddingModel&) = delete;
  EmbeddingModel& operator=(const EmbeddingModel&) = delete;

  // Safe to call from several threads at once. Runs on the calling thread.
  Result<std::vector<float>> embed(std::string_view text) const;
  Result<std::vector<float>> embed_ids(const std::vector<std::int64_t>& ids) const;
  // The vectors of `texts`, in their order, each the one embed() gives: up
  // to threads() at once on the model's own threads, the longest first.
  // Blocks until all are done; calls made meanwhile share the threads.
  std::vector<Result<std::vector<float>>> embed_many(const std::vector<std::string>& texts) const;
  std::size_t threads() const { return threads_; }

  const WordPieceTokenizer& tokenizer() const { return tokenizer_; }

 private:
  struct Session;
  struct Workers;
  EmbeddingModel(WordPieceTokenizer tokenizer, std::unique_ptr<Session> session, std::size_t threads);

  WordPieceTokenizer tokenizer_;
  std::unique_ptr<Session> session_;
  std::size_t threads_ = 1;
  std::unique_ptr<Workers> workers_;  // threads_ threads
};

// Mean of the token vectors weighted by the attention mask, then scaled to
// unit length. `tokens` holds count × dims numbers.
std::vector<float> mean_pool_normalised(const float* tokens, std::size_t count, std::size_t dims,
                                        const std::vector<std::int64_t>& mask);

}  // namespace zentaro
