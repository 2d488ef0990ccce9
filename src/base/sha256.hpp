#pragma once
// SHA-256 of bytes as they arrive, and the hash a file host announces for a
// large file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zentaro {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Adds the first `length` bytes of `file`.
  Result<void> update_from_file(const std::filesystem::path& file, std::uint64_t length);
  // Lower-case hex; the hash is finished by the first call.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
  std::string hex_;
};

// An ETag that is a SHA-256 (64 hex digits, maybe quoted, maybe weak), as a
// file host announces it in X-Linked-Etag: in lower-case hex.
std::optional<std::string> sha256_etag(std::string_view etag);

}  // namespace zentaro
