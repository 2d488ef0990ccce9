#include "embeddings/embedding_files.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/base_address.hpp"
#include "base/http.hpp"
#include "base/paths.hpp"
#include "base/sha256.hpp"

namespace zentaro {

namespace fs = std::filesystem;

namespace {

constexpr long kStallSeconds = 30;

struct Announced {
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // lower-case hex
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Streams `url` into `part`, checking what was announced. With `redirect`
// given, a redirect's head is read here (it carries the size and SHA-256 of
// large files) and its target fetched next.
Result<void> fetch_to(const std::string& url, const fs::path& part, Announced announced, std::string* redirect) {
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(part.c_str(), "wb"));
  if (!out) return make_error("cannot write " + part.string());
  HttpRequest request;
  request.url = url;
  request.follow_redirects = redirect == nullptr;
  request.stall_seconds = kStallSeconds;
  long status = 0;
  bool write_failed = false;
  std::uint64_t received = 0;
  Sha256 sum;
  auto on_head = [&](const HttpHead& head) {
    status = head.status;
    if (redirect && status >= 300 && status < 400) {
      if (auto location = head.header("Location")) *redirect = std::string(*location);
      if (auto size = head.header("X-Linked-Size")) announced.size = parse_length(*size);
      if (auto etag = head.header("X-Linked-Etag")) announced.sha256 = sha256_etag(*etag);
      return false;
    }
    if (status < 200 || status >= 300) return false;
    if (!announced.size && head.content_length) announced.size = head.content_length;
    if (!announced.sha256) {
      if (auto etag = head.header("X-Linked-Etag")) announced.sha256 = sha256_etag(*etag);
    }
    return true;
  };
  auto on_chunk = [&](std::string_view bytes) {
    received += bytes.size();
    if (announced.size && received > *announced.size) return false;
    sum.update(bytes);
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size()) write_failed = true;
    return !write_failed;
  };
  const HttpResult result = http_stream(request, on_head, on_chunk);
  if (redirect && !redirect->empty()) {
    out.reset();
    auto target = resolve_location(url, *redirect);
    if (!target) return make_error("cannot follow the redirect to " + *redirect);
    *redirect = *target;
    return fetch_to(*redirect, part, announced, nullptr);
  }
  if (std::fflush(out.get()) != 0 || write_failed) return make_error("cannot write " + part.string());
  if (status != 0 && (status < 200 || status >= 300)) return make_error("HTTP status " + std::to_string(status));
  if (announced.size && received > *announced.size) return make_error("more bytes than announced");
  if (!result.ok()) return make_error(result.reason.empty() ? "the transfer failed" : result.reason);
  if (announced.size && received != *announced.size) {
    return make_error("received " + std::to_string(received) + " of " + std::to_string(*announced.size) + " bytes");
  }
  if (announced.sha256 && sum.hex() != *announced.sha256) return make_error("SHA-256 does not match");
  return {};
}

}  // namespace

Result<fs::path> embedding_cache_dir() {
  auto cache = user_cache_dir();
  if (!cache) return make_error("no cache folder: " + cache.error());
  return *cache / "embedding" / "all-MiniLM-L6-v2";
}

Result<void> ensure_embedding_files(const fs::path& dir, std::string_view model_host) {
  for (std::string_view name : kEmbeddingFiles) {
    const fs::path target = dir / name;
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) continue;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return make_error("cannot create " + target.parent_path().string() + ": " + ec.message());
    const fs::path part = fs::path(target).concat(".part");
    const std::string url =
        base_address(model_host) + "/" + std::string(kEmbeddingRepository) + "/resolve/main/" + std::string(name);
    std::string redirect;
    auto fetched = fetch_to(url, part, {}, &redirect);
    if (!fetched) {
      fs::remove(part, ec);
      return make_error("cannot download " + std::string(name) + ": " + fetched.error());
    }
    fs::rename(part, target, ec);
    if (ec) {
      fs::remove(part, ec);
      return make_error("cannot store " + target.string() + ": " + ec.message());
    }
  }
  return {};
}

}  // namespace zentaro
