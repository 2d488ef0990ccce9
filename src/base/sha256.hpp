#pragma once
// SHA-256 of bytes as they arrive, and the hash a file host announces for a
// large file.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A SHA-256 computed on a thread of its own, so the caller's thread goes on
// receiving while the bytes are hashed, in pieces of about 1 MiB. At most
// `max_waiting` bytes (at least two pieces) wait to be hashed; update() waits
// beyond that.
class BackgroundSha256 {
 public:
  explicit BackgroundSha256(std::size_t max_waiting = std::size_t{8} << 20);
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(std::string_view bytes);
  // Adds the first `length` bytes of `file`, before anything else is added.
  Result<void> update_from_file(const std::filesystem::path& file, std::uint64_t length);
  // Once every byte given is hashed.
  std::string hex();

 private:
  void run();
  // Has every waiting byte hashed; the lock is held on return.
  void drain(std::unique_lock<std::mutex>& lock);

  Sha256 sum_;
  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::vector<std::string> spare_;  // hashed pieces' buffers, kept for later ones
  bool hashing_ = false;
  bool flushing_ = false;  // the hash is asked for: every piece is taken, full or not
  bool stop_ = false;
  std::thread thread_;
};

// An ETag that is a SHA-256 (64 hex digits, maybe quoted, maybe weak), as a
// file host announces it in X-Linked-Etag: in lower-case hex.
std::optional<std::string> sha256_etag(std::string_view etag);

}  // namespace zentaro
