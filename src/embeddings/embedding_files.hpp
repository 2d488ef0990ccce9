#pragma once
// The embedding model's files in the local cache: fetched from the model host
// on first use, then only read from the cache, so retrieval works offline once
// one load has succeeded.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentaro {

// The model repository on the model host and the files taken from it.
inline constexpr std::string_view kEmbeddingRepository = "Xenova/all-MiniLM-L6-v2";
inline constexpr std::string_view kEmbeddingFiles[] = {"onnx/model_quantized.onnx", "tokenizer.json",
                                                       "tokenizer_config.json"};

// $XDG_CACHE_HOME (else ~/.cache) + /com.zentarogpt.app/embedding/all-MiniLM-L6-v2
Result<std::filesystem::path> embedding_cache_dir();

// Makes sure every model file is in `dir`, downloading the missing ones from
// `model_host` (a base address) at "/<repository>/resolve/main/<file>". Each
// file is written under a temporary name and renamed only once complete and
// checked against the size and SHA-256 the host announces (X-Linked-Size and
// X-Linked-Etag on its redirect, as it does for large files; Content-Length
// otherwise). Blocks; run it on the worker pool.
Result<void> ensure_embedding_files(const std::filesystem::path& dir, std::string_view model_host);

}  // namespace zentaro
