#pragma once
// all-MiniLM-L6-v2 with quantised weights, run through the ONNX Runtime C
// API: text → token ids → token vectors → mean over the attention mask →
// unit length. The runtime library is opened on the first load, not at start.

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

// The maximum input length: the tokenizer configuration's model_max_length
// when it gives one (never more than the model's 512 places), else 512.
std::size_t embedding_max_length(const std::optional<std::filesystem::path>& tokenizer_config);

class EmbeddingModel {
 public:
  // `runtime_library`: the ONNX Runtime shared library to open (once per
  // process; later loads reuse it).
  static Result<std::shared_ptr<EmbeddingModel>> load(const EmbeddingModelFiles& files,
                                                      const std::filesystem::path& runtime_library);
  ~EmbeddingModel();
  EmbeddingModel(const EmbeddingModel&) = delete;
  EmbeddingModel& operator=(const EmbeddingModel&) = delete;

  // Safe to call from several threads at once.
  Result<std::vector<float>> embed(std::string_view text) const;
  Result<std::vector<float>> embed_ids(const std::vector<std::int64_t>& ids) const;

  const WordPieceTokenizer& tokenizer() const { return tokenizer_; }

 private:
  struct Session;
  EmbeddingModel(WordPieceTokenizer tokenizer, std::unique_ptr<Session> session);

  WordPieceTokenizer tokenizer_;
  std::unique_ptr<Session> session_;
};

// Mean of the token vectors weighted by the attention mask, then scaled to
// unit length. `tokens` holds count × dims numbers.
std::vector<float> mean_pool_normalised(const float* tokens, std::size_t count, std::size_t dims,
                                        const std::vector<std::int64_t>& mask);

}  // namespace zentaro
