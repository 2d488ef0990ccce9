#include "host/model_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>
#include <system_error>

#include "base/http.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

#include <nlohmann/json.hpp>

namespace zentaro {

namespace fs = std::filesystem;

namespace {

constexpr auto kReportEvery = std::chrono::milliseconds(200);
constexpr long kStallSeconds = 60;
constexpr char kModelExtension[] = ".gguf";
constexpr char kPartExtension[] = ".gguf.part";
constexpr char kNoLength[] = "Failed to get content length from response";
constexpr char kChunkError[] = "Error downloading chunk: ";
constexpr int kMaxRedirects = 10;
constexpr std::uint64_t kCopyPiece = 8 << 20;

std::string system_reason(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

Result<fs::path> models_dir(const ModelStoreOptions& options) {
  auto dir = options.data_dir();
  if (!dir) return make_error("Failed to get app local data dir: " + dir.error());
  return dir.value() / "models";
}

// The id becomes a file name in the models folder, so it may not leave it.
Result<void> check_model_id(const std::string& id) {
  constexpr std::string_view kForbidden("/\\:\0", 4);
  if (!id.empty() && id != "." && id != ".." && id.find_first_of(kForbidden) == std::string::npos) return {};
  const auto quoted = nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return make_error("Invalid model id: " + quoted);
}

// The real path, every symbolic link resolved.
Result<fs::path> real_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return make_error(system_reason(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// "bytes S-E/T" with S == start; gives T.
std::optional<std::uint64_t> range_total(std::string_view value, std::uint64_t start) {
  auto number = [&value](std::uint64_t& out) {
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end == value.data()) return false;
    value.remove_prefix(static_cast<std::size_t>(end - value.data()));
    return true;
  };
  auto take = [&value](char c) {
    if (value.empty() || value.front() != c) return false;
    value.remove_prefix(1);
    return true;
  };
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t first = 0, last = 0, total = 0;
  if (!number(first) || !take('-') || !number(last) || !take('/') || !number(total) || !value.empty())
    return std::nullopt;
  if (first != start || last < first || last >= total) return std::nullopt;
  return total;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("Failed to write to file: " + system_reason(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { (void)close(); }

  void reset(int fd) {
    (void)close();
    fd_ = fd;
  }
  int get() const { return fd_; }
  // The last write errors surface here on some file systems.
  Result<void> close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return make_error("Failed to write to file: " + system_reason(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

// Bytes of an earlier attempt that a Range request can continue from.
std::uint64_t resumable_size(const fs::path& part) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(part, ec))) return 0;
  auto size = fs::file_size(part, ec);
  return ec ? 0 : size;
}

bool status_readable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

const SteadyClock kSteadyClock;

}  // namespace

Result<void> check_catalog_address(std::string_view model_id, std::string_view url,
                                   const std::optional<std::string>& catalog_url) {
  if (!catalog_url) return make_error(std::string(kDownloadRefused) + json_quoted(model_id) + " is not a catalog model");
  if (url != *catalog_url)
    return make_error(std::string(kDownloadRefused) + json_quoted(url) + " is not the catalog's address for " +
                      json_quoted(model_id));
  return {};
}

ModelStore::ModelStore(ModelStoreOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &kSteadyClock;
}

Result<std::vector<LocalModel>> ModelStore::list_blocking() const {
  auto dir = models_dir(options_);
  if (!dir) return make_error(dir.error());
  if (!status_readable(dir.value())) return std::vector<LocalModel>{};

  std::error_code ec;
  fs::directory_iterator it(dir.value(), ec);
  if (ec) return make_error("Failed to read models directory: " + ec.message());
  std::vector<LocalModel> models;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return make_error("Failed to read models directory: " + ec.message());
    const auto& path = it->path();
    if (path.extension() != kModelExtension || !fs::is_regular_file(it->status(ec)) || ec) continue;
    auto size = it->file_size(ec);
    if (ec) continue;
    models.push_back({.name = path_text(path.filename()), .path = path_text(path), .size = size});
  }
  if (ec) return make_error("Failed to read models directory: " + ec.message());
  return models;
}

Result<std::string> ModelStore::download_blocking(const std::string& model_id, const std::string& url) {
  if (auto valid = check_model_id(model_id); !valid) return make_error(valid.error());
  {
    std::lock_guard lock(active_mutex_);
    if (!active_.insert(model_id).second) return make_error("A download of " + model_id + " is already running");
  }
  struct Release {
    ModelStore* store;
    const std::string& id;
    ~Release() {
      std::lock_guard lock(store->active_mutex_);
      store->active_.erase(id);
    }
  } release{this, model_id};

  auto dir = models_dir(options_);
  if (!dir) return make_error(dir.error());
  std::error_code ec;
  fs::create_directories(dir.value(), ec);
  if (ec) return make_error("Failed to create models directory: " + ec.message());
  const fs::path target = dir.value() / (model_id + kModelExtension);
  const fs::path part = dir.value() / (model_id + kPartExtension);
  const Clock& clock = *options_.clock;

  // The address moves on with each redirect, which may announce the file's
  // SHA-256. A second attempt happens only when the server refuses to
  // continue the partial file (416): it is dropped and the download starts over.
  std::string address = url;
  std::optional<std::string> announced_sha256;
  int redirects = 0;
  for (bool may_resume = true;;) {
    const std::uint64_t offset = may_resume ? resumable_size(part) : 0;
    HttpRequest request;
    request.url = address;
    request.follow_redirects = false;
    request.stall_seconds = kStallSeconds;
    request.cancel = options_.cancel;
    if (offset > 0) request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");

    Fd file;
    std::optional<std::string> failure;
    std::optional<std::string> redirect;
    bool start_over = false;
    std::uint64_t total = 0, received = 0;
    std::optional<BackgroundSha256> sum;
    Clock::time_point last_report;

    auto report = [&] {
      if (options_.on_progress) options_.on_progress({.model_id = model_id, .progress = received * 100 / total, .total = total});
    };

    auto on_head = [&](const HttpHead& head) {
      if (auto etag = head.header("X-Linked-Etag")) {
        if (auto sha = sha256_etag(*etag)) announced_sha256 = std::move(sha);
      }
      if (head.status >= 300 && head.status <= 399) {
        if (auto location = head.header("Location")) redirect = std::string(*location);
        else failure = "Request failed: HTTP status " + std::to_string(head.status) + " without a Location";
        return false;
      }
      if (offset > 0 && head.status == 416) {
        start_over = true;
        return false;
      }
      if (head.status < 200 || head.status > 299) {
        failure = "Request failed: HTTP status " + std::to_string(head.status);
        return false;
      }
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
      if (head.status == 206) {
        auto range = head.header("Content-Range");
        auto full = range ? range_total(*range, offset) : std::nullopt;
        if (!full) {
          failure = kNoLength;
          return false;
        }
        total = *full;
        received = offset;
        flags |= offset > 0 ? O_APPEND : O_TRUNC;
      } else {
        if (!head.content_length) {
          failure = kNoLength;
          return false;
        }
        total = *head.content_length;
        flags |= O_TRUNC;
      }
      if (announced_sha256) {
        // A continued file's hash starts with the bytes already there.
        sum.emplace();
        if (received > 0) {
          if (auto read = sum->update_from_file(part, received); !read) {
            failure = "Failed to read the partial file: " + read.error();
            return false;
          }
        }
      }
      file.reset(::open(part.c_str(), flags, 0644));
      if (file.get() < 0) {
        failure = "Failed to create file: " + system_reason(errno);
        return false;
      }
      last_report = clock.now();
      return true;
    };

    auto on_chunk = [&](std::string_view chunk) {
      if (chunk.size() > total - received) {
        failure = std::string(kChunkError) + "the server sent more than the announced " + std::to_string(total) +
                  " bytes";
        return false;
      }
      if (auto written = write_all(file.get(), chunk); !written) {
        failure = written.error();
        return false;
      }
      if (sum) sum->update(chunk);
      received += chunk.size();
      auto now = clock.now();
      if (now - last_report >= kReportEvery || received == total) {
        report();
        last_report = now;
      }
      return true;
    };

    HttpResult result = http_stream(request, on_head, on_chunk);
    auto closed = file.close();
    if (redirect) {
      auto next = resolve_location(address, *redirect);
      auto scheme = next ? next->substr(0, next->find(':')) : std::string();
      if (!next || (scheme != "http" && scheme != "https"))
        return make_error("Request failed: the redirect to " + json_quoted(*redirect) + " cannot be followed");
      if (++redirects > kMaxRedirects) return make_error("Request failed: more than " + std::to_string(kMaxRedirects) + " redirects");
      address = *next;
      continue;
    }
    if (start_over) {
      ::unlink(part.c_str());
      if (may_resume) {
        may_resume = false;
        continue;
      }
    }
    if (failure) return make_error(*failure);
    switch (result.outcome) {
      case HttpOutcome::Done: break;
      case HttpOutcome::FailedBeforeHead: return make_error("Request failed: " + result.reason);
      default: return make_error(kChunkError + result.reason);
    }
    if (!closed) return make_error(closed.error());
    if (received != total)
      return make_error(std::string(kChunkError) + "the connection ended after " + std::to_string(received) +
                        " of " + std::to_string(total) + " bytes");
    if (sum) {
      if (sum->hex() != *announced_sha256) {
        ::unlink(part.c_str());
        return make_error(std::string(kHashMismatch));
      }
    } else {
      app_log()->info("{}: the host announced no SHA-256; the download is checked by its size only", model_id);
    }
    if (::rename(part.c_str(), target.c_str()) != 0)
      return make_error("Failed to move the downloaded file into place: " + system_reason(errno));
    return path_text(target);
  }
}

Result<ImportedModelFile> ModelStore::import_blocking(const std::string& path, bool may_link,
                                                      const std::function<void(const ImportedModelFile&)>& on_copy) {
  auto refused = [](std::string reason) { return make_error(std::string(kImportRefused) + reason); };
  const std::string quoted = json_quoted(path);
  if (path.find('\0') != std::string::npos) return refused("the path holds a NUL character");
  const fs::path source{path};
  if (!source.is_absolute()) return refused(quoted + " is not a full path");
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return refused("there is no file at " + quoted);
    return refused(quoted + " cannot be read: " + system_reason(errno));
  }
  if (S_ISDIR(st.st_mode)) return refused(quoted + " is a folder, not a model file");
  if (!S_ISREG(st.st_mode)) return refused(quoted + " is not a regular file");
  if (unicode_lower(source.extension().string()) != kModelExtension) return refused(quoted + " is not a .gguf file");
  Fd in;
  in.reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return refused(quoted + " cannot be read: " + system_reason(errno));

  // One import of a file at a time, whatever name it is given by.
  const std::string key = "import:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  {
    std::lock_guard lock(active_mutex_);
    if (!active_.insert(key).second) return refused(quoted + " is being imported already");
  }
  struct Release {
    ModelStore* store;
    const std::string& key;
    ~Release() {
      std::lock_guard lock(store->active_mutex_);
      store->active_.erase(key);
    }
  } release{this, key};

  auto facts = read_gguf_facts(source, server_architectures());
  if (!facts) return refused(quoted + " cannot be run: " + facts.error());
  Sha256 sum;
  if (auto hashed = sum.update_from_file(source, facts->file_size); !hashed) return refused(hashed.error());
  ImportedModelFile imported{.facts = std::move(facts).value(), .sha256 = sum.hex()};
  imported.id = std::string(kImportedIdPrefix) + imported.sha256.substr(0, 12);

  auto dir = models_dir(options_);
  if (!dir) return make_error(dir.error());
  std::error_code ec;
  fs::create_directories(dir.value(), ec);
  if (ec) return make_error("Failed to create models directory: " + ec.message());
  const fs::path target = dir.value() / (imported.id + kModelExtension);
  imported.path = path_text(target);
  if (resumable_size(target) == imported.facts.file_size) {
    imported.already_there = true;
    return imported;
  }
  if (may_link && ::link(source.c_str(), target.c_str()) == 0) {
    imported.linked = true;
    return imported;
  }

  // A copy, in the kernel where it can be, through a partial file.
  if (on_copy) on_copy(imported);
  const fs::path part = dir.value() / (imported.id + kPartExtension);
  Fd out;
  out.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) return make_error("Failed to create file: " + system_reason(errno));
  const std::uint64_t total = imported.facts.file_size;
  std::uint64_t copied = 0;
  const Clock& clock = *options_.clock;
  auto last_report = clock.now();
  auto fail = [&](std::string reason) {
    (void)out.close();
    ::unlink(part.c_str());
    return make_error(std::move(reason));
  };
  while (copied < total) {
    if (options_.cancel && options_.cancel->load()) return fail("The import was cancelled");
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(total - copied, kCopyPiece));
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, want, 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      // No kernel copy between these files: read and write.
      std::vector<char> buffer(want);
      n = ::read(in.get(), buffer.data(), want);
      if (n > 0) {
        if (auto written = write_all(out.get(), {buffer.data(), static_cast<std::size_t>(n)}); !written)
          return fail(written.error());
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to copy the model file: " + system_reason(errno));
    }
    if (n == 0) return fail("Failed to copy the model file: it ended after " + std::to_string(copied) + " bytes");
    copied += static_cast<std::uint64_t>(n);
    const auto now = clock.now();
    if (options_.on_progress && (now - last_report >= kReportEvery || copied == total)) {
      options_.on_progress({.model_id = imported.id, .progress = copied * 100 / total, .total = total});
      last_report = now;
    }
  }
  if (auto closed = out.close(); !closed) return fail(closed.error());
  if (::rename(part.c_str(), target.c_str()) != 0)
    return fail("Failed to move the imported file into place: " + system_reason(errno));
  return imported;
}

Result<std::string> ModelStore::server_model_file(std::string_view path) const {
  auto refused = [](std::string reason) { return make_error(std::string(kServerModelRefused) + reason); };
  if (path.starts_with('-')) return refused("the model path " + json_quoted(path) + " begins with \"-\"");
  const fs::path given{std::string(path)};
  if (!given.is_absolute()) return refused("the model path " + json_quoted(path) + " is not absolute");
  auto dir = models_dir(options_);
  if (!dir) return make_error(dir.error());
  auto folder = real_path(dir.value());
  if (!folder) return refused("the models folder cannot be read: " + folder.error());
  auto file = real_path(given);
  if (!file) return refused(json_quoted(path) + " cannot be resolved: " + file.error());
  const auto [mismatch, unused] = std::mismatch(folder->begin(), folder->end(), file->begin(), file->end());
  if (mismatch != folder->end() || *file == *folder)
    return refused(json_quoted(path) + " is not inside the models folder " + json_quoted(path_text(*folder)));
  std::error_code ec;
  if (file->extension() != kModelExtension || !fs::is_regular_file(*file, ec))
    return refused(json_quoted(path) + " is not a .gguf file");
  return path_text(*file);
}

Result<bool> ModelStore::remove_blocking(const std::string& model_id) {
  if (auto valid = check_model_id(model_id); !valid) return make_error(valid.error());
  auto dir = models_dir(options_);
  if (!dir) return make_error(dir.error());
  const fs::path target = dir.value() / (model_id + kModelExtension);

  // A leftover partial file is dead weight once the model is gone, unless a
  // download is writing it right now.
  bool downloading;
  {
    std::lock_guard lock(active_mutex_);
    downloading = active_.count(model_id) > 0;
  }
  if (!downloading) ::unlink((dir.value() / (model_id + kPartExtension)).c_str());

  if (!status_readable(target)) return false;
  if (::unlink(target.c_str()) != 0) return make_error("Failed to delete model file: " + system_reason(errno));
  return true;
}


}  // namespace zentaro
