#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

namespace zentaro {

// OpenSSL's SHA-256 uses the processor's SHA instructions where it has them.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (hex_.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

Result<void> Sha256::update_from_file(const std::filesystem::path& file, std::uint64_t length) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error("cannot read " + file.string());
  std::vector<char> buffer(1 << 20);
  while (length > 0) {
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(length, buffer.size()));
    in.read(buffer.data(), want);
    if (in.gcount() != want) return make_error("cannot read " + file.string());
    update({buffer.data(), static_cast<std::size_t>(want)});
    length -= static_cast<std::uint64_t>(want);
  }
  return {};
}

std::string Sha256::hex() {
  if (!hex_.empty()) return hex_;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    hex_.push_back(kDigits[digest[i] >> 4]);
    hex_.push_back(kDigits[digest[i] & 15]);
  }
  return hex_;
}

namespace {
// The hashing thread takes bytes in pieces of about this size: a transfer
// hands over some 16 kB at a time, and waking a thread for each costs more
// than hashing them.
constexpr std::size_t kPiece = std::size_t{1} << 20;
}  // namespace

BackgroundSha256::BackgroundSha256(std::size_t max_waiting)
    : max_waiting_(std::max(max_waiting, 2 * kPiece)), thread_([this] { run(); }) {}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundSha256::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    // A piece is taken once it is full, or when the hash is asked for.
    changed_.wait(lock, [this] {
      return stop_ || (!waiting_.empty() && (waiting_.size() > 1 || waiting_.front().size() >= kPiece || flushing_));
    });
    if (waiting_.empty()) return;
    std::string piece = std::move(waiting_.front());
    waiting_.pop_front();
    hashing_ = true;
    lock.unlock();
    sum_.update(piece);
    lock.lock();
    hashing_ = false;
    waiting_bytes_ -= piece.size();
    piece.clear();
    spare_.push_back(std::move(piece));  // kept, with its room, for a later piece
    changed_.notify_all();
  }
}

void BackgroundSha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return waiting_bytes_ < max_waiting_; });
  waiting_bytes_ += bytes.size();
  if (waiting_.empty() || waiting_.back().size() >= kPiece) {
    if (spare_.empty()) {
      waiting_.emplace_back().reserve(kPiece);
    } else {
      waiting_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }
  waiting_.back().append(bytes);
  if (waiting_.size() > 1 || waiting_.back().size() >= kPiece) changed_.notify_all();
}

void BackgroundSha256::drain(std::unique_lock<std::mutex>& lock) {
  flushing_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return waiting_.empty() && !hashing_; });
  flushing_ = false;
}

Result<void> BackgroundSha256::update_from_file(const std::filesystem::path& file, std::uint64_t length) {
  std::unique_lock lock(mutex_);
  drain(lock);
  return sum_.update_from_file(file, length);
}

std::string BackgroundSha256::hex() {
  std::unique_lock lock(mutex_);
  drain(lock);
  return sum_.hex();
}

std::optional<std::string> sha256_etag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  if (etag.size() != 64) return std::nullopt;
  std::string out;
  for (char c : etag) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace zentaro
