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
#include <system_error>

#include "base/http.hpp"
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

std::string json_quoted(std::string_view text) {
  return nlohmann::json(to_valid_utf8(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

  // A second attempt happens only when the server refuses to continue the
  // partial file (416): it is dropped and the download starts over.
  for (bool may_resume = true;; may_resume = false) {
    const std::uint64_t offset = may_resume ? resumable_size(part) : 0;
    HttpRequest request;
    request.url = url;
    request.stall_seconds = kStallSeconds;
    request.cancel = options_.cancel;
    if (offset > 0) request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");

    Fd file;
    std::optional<std::string> failure;
    bool start_over = false;
    std::uint64_t total = 0, received = 0;
    Clock::time_point last_report;

    auto report = [&] {
      if (options_.on_progress) options_.on_progress({.model_id = model_id, .progress = received * 100 / total, .total = total});
    };

    auto on_head = [&](const HttpHead& head) {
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
    if (start_over) {
      ::unlink(part.c_str());
      if (may_resume) continue;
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
    if (::rename(part.c_str(), target.c_str()) != 0)
      return make_error("Failed to move the downloaded file into place: " + system_reason(errno));
    return path_text(target);
  }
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
