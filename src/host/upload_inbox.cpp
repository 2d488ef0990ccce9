#include "host/upload_inbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/uuid.hpp"

namespace zentaro {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
// Past the accepted size the body is read on (and dropped) up to this much
// more, so the sender hears the refusal instead of a reset connection.
constexpr std::uint64_t kDrainLimit = std::uint64_t{16} << 20;
// Bytes handed over but not yet on disk: above the first, the shell waits
// until they are down to the second.
constexpr std::size_t kMostQueued = std::size_t{4} << 20;
constexpr std::size_t kResumeQueued = std::size_t{1} << 20;

}  // namespace

struct UploadReceiver::Slot {
  enum class Stage { waiting, receiving, between_parts, ended };

  Slot(std::uint64_t bytes, std::function<Result<fs::path>()> where, asio::thread_pool::executor_type pool)
      : size(bytes), folder(std::move(where)), strand(asio::make_strand(pool)) {}

  const std::uint64_t size;
  const std::function<Result<fs::path>()> folder;

  std::mutex mutex;  // guards what follows, up to `received`
  Stage stage = Stage::waiting;
  bool closed = false;
  std::optional<Result<fs::path>> outcome;
  std::function<void(Result<fs::path>)> waiter;  // resumes the job on its own executor
  std::uint64_t arrived = 0;      // bytes handed over so far
  std::size_t queued = 0;         // bytes handed over, not yet written
  std::function<void()> resume;   // the shell, waiting for the queue to shrink
  fs::path file;                  // once made

  // The receiving thread's alone (the requests of one address come one
  // after another).
  std::uint64_t received = 0;

  // The strand's alone: every file operation runs there, in order.
  asio::strand<asio::thread_pool::executor_type> strand;
  std::FILE* out = nullptr;
  bool made = false;  // making the file was tried
  std::string write_error;

  // Under the lock: records the outcome and wakes a waiting job.
  void end(Result<fs::path> result) {
    stage = Stage::ended;
    if (waiter) {
      auto resume_job = std::move(waiter);
      waiter = nullptr;
      resume_job(std::move(result));
    } else {
      outcome = std::move(result);
    }
  }

  // Strand: the temporary file, made on first need.
  void make_file() {
    if (made) return;
    made = true;
    {
      std::lock_guard lock(mutex);
      if (closed) {
        write_error = std::string(kUploadWithdrawnText);
        return;
      }
    }
    auto dir = folder ? folder() : make_error("no folder for uploads");
    std::error_code ec;
    if (dir) fs::create_directories(*dir, ec);
    if (!dir || ec) {
      write_error = dir ? ec.message() : dir.error();
      return;
    }
    const fs::path name = *dir / (random_uuid() + std::string(kUploadPartExtension));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      write_error = std::strerror(errno);
      return;
    }
    out = fdopen(fd, "wb");
    std::setvbuf(out, nullptr, _IOFBF, kWriteBuffer);
    std::lock_guard lock(mutex);
    file = name;
  }

  // Strand.
  void write_out(std::string_view data) {
    make_file();
    if (out && write_error.empty() && std::fwrite(data.data(), 1, data.size(), out) != data.size())
      write_error = std::strerror(errno);
    std::function<void()> go_on;
    {
      std::lock_guard lock(mutex);
      queued -= data.size();
      if (resume && queued <= kResumeQueued) go_on = std::exchange(resume, nullptr);
    }
    if (go_on) go_on();
  }

  // Strand: closes the file, reporting a failed flush.
  void close_file() {
    if (out && std::fclose(out) != 0 && write_error.empty()) write_error = std::strerror(errno);
    out = nullptr;
  }

  // Strand: the file goes.
  void remove_file() {
    if (out) std::fclose(out);
    out = nullptr;
    fs::path name;
    {
      std::lock_guard lock(mutex);
      name = std::exchange(file, fs::path());
    }
    std::error_code ignored;
    if (!name.empty()) fs::remove(name, ignored);
  }
};

UploadReceiver::UploadReceiver(std::shared_ptr<Slot> slot, bool part) : slot_(std::move(slot)), part_(part) {}

UploadReceiver::~UploadReceiver() {
  if (finished_) return;
  asio::post(slot_->strand, [slot = slot_] {
    slot->close_file();
    std::lock_guard lock(slot->mutex);
    if (!slot->closed) slot->end(make_error(std::string(kUploadIncompleteText)));
  });
}

UploadFlow UploadReceiver::write(std::string_view bytes, std::function<void()> resume) {
  Slot& s = *slot_;
  const std::uint64_t before = s.received;
  s.received += bytes.size();
  const std::size_t keep =
      before < s.size ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), s.size - before)) : 0;
  {
    std::lock_guard lock(s.mutex);
    s.arrived = s.received;
    s.queued += keep;
  }
  if (keep > 0) {
    asio::post(s.strand, [slot = slot_, data = std::string(bytes.substr(0, keep))] { slot->write_out(data); });
  }
  if (s.received > s.size + kDrainLimit) return UploadFlow::stop;
  std::lock_guard lock(s.mutex);
  if (s.queued <= kMostQueued) return UploadFlow::more;
  s.resume = std::move(resume);
  return UploadFlow::later;
}

void UploadReceiver::finish(std::function<void(UploadEnd)> done) {
  finished_ = true;
  asio::post(slot_->strand, [slot = slot_, part = part_, done = std::move(done)] {
    Slot& s = *slot;
    s.make_file();  // an empty file is a file too
    UploadEnd end = UploadEnd::received;
    if (part && s.received < s.size && s.write_error.empty()) {
      std::lock_guard lock(s.mutex);
      if (!s.closed) s.stage = Slot::Stage::between_parts;
      end = UploadEnd::part_received;
    } else {
      s.close_file();
      if (!s.write_error.empty()) {
        end = UploadEnd::failed;
      } else if (s.received > s.size) {
        end = UploadEnd::too_long;
      } else if (s.received < s.size) {
        end = UploadEnd::incomplete;
      }
      std::lock_guard lock(s.mutex);
      if (!s.closed) {
        switch (end) {
          case UploadEnd::received: s.end(s.file); break;
          case UploadEnd::too_long: s.end(make_error(std::string(kUploadTooLongText))); break;
          case UploadEnd::incomplete: s.end(make_error(std::string(kUploadIncompleteText))); break;
          case UploadEnd::failed: s.end(make_error("Upload failed: " + s.write_error)); break;
          case UploadEnd::part_received: break;
        }
      }
    }
    if (done) done(end);
  });
}

UploadInbox::UploadInbox(std::function<Result<fs::path>()> folder, asio::thread_pool::executor_type pool)
    : folder_(std::move(folder)), pool_(pool) {}

UploadInbox::~UploadInbox() {
  // The worker pool has stopped by now: what is left is removed here.
  std::lock_guard lock(mutex_);
  for (auto& [path, slot] : slots_) {
    std::lock_guard slot_lock(slot->mutex);
    slot->closed = true;
    if (slot->out) std::fclose(slot->out);
    slot->out = nullptr;
    std::error_code ignored;
    if (!slot->file.empty()) fs::remove(slot->file, ignored);
  }
}

void UploadInbox::remove_leftovers_blocking(fs::file_time_type before) {
  auto folder = folder_ ? folder_() : make_error("no folder for uploads");
  if (!folder) return;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  std::size_t removed = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code entry_ec;
    if (entry.path().extension() != kUploadPartExtension || !entry.is_regular_file(entry_ec)) continue;
    const auto written = entry.last_write_time(entry_ec);
    if (entry_ec || written >= before) continue;
    if (fs::remove(entry.path(), entry_ec)) ++removed;
  }
  if (removed > 0) app_log()->info("Removed {} unfinished upload file(s) left by an earlier run", removed);
}

std::string UploadInbox::open(std::uint64_t size) {
  auto slot = std::make_shared<UploadReceiver::Slot>(size, folder_, pool_);
  std::string path = std::string(kUploadPathPrefix) + random_secret();
  std::lock_guard lock(mutex_);
  slots_.emplace(path, std::move(slot));
  return path;
}

std::shared_ptr<UploadReceiver::Slot> UploadInbox::find(std::string_view path) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(path);
  return it == slots_.end() ? nullptr : it->second;
}

asio::awaitable<Result<fs::path>> UploadInbox::arrival(std::string path) {
  auto slot = find(path);
  if (!slot) co_return make_error(std::string(kUploadWithdrawnText));
  auto initiation = [slot](auto handler) {
    std::lock_guard lock(slot->mutex);
    if (slot->outcome) {
      auto result = std::move(*slot->outcome);
      slot->outcome.reset();
      auto home = asio::get_associated_executor(handler);
      asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      return;
    }
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    slot->waiter = [shared](Result<fs::path> result) {
      auto home = asio::get_associated_executor(*shared);
      asio::post(home, [shared, result = std::move(result)]() mutable { std::move(*shared)(std::move(result)); });
    };
  };
  // Named rather than a temporary inside co_await: GCC 12 may destroy such
  // temporaries twice.
  auto arrived = asio::async_initiate<decltype(asio::use_awaitable), void(Result<fs::path>)>(std::move(initiation),
                                                                                            asio::use_awaitable);
  Result<fs::path> result = co_await std::move(arrived);
  co_return result;
}

void UploadInbox::close(const std::string& path, std::optional<std::string> reason) {
  std::shared_ptr<UploadReceiver::Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(path);
    if (it == slots_.end()) return;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->closed = true;
    if (slot->waiter) slot->end(make_error(reason.value_or(std::string(kUploadWithdrawnText))));
  }
  // Behind any write still queued.
  asio::post(slot->strand, [slot] { slot->remove_file(); });
}

std::optional<std::uint64_t> UploadInbox::progress(const std::string& path) {
  auto slot = find(path);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  if (slot->stage == UploadReceiver::Slot::Stage::ended) return std::nullopt;
  return slot->arrived;
}

std::unique_ptr<UploadReceiver> UploadInbox::receive(std::string_view path, std::optional<std::uint64_t> offset) {
  using Stage = UploadReceiver::Slot::Stage;
  auto slot = find(path);
  if (!slot) return nullptr;
  std::lock_guard lock(slot->mutex);
  if (slot->closed) return nullptr;
  if (slot->stage == Stage::between_parts && offset == slot->received) {
    slot->stage = Stage::receiving;
    return std::make_unique<UploadReceiver>(slot, true);
  }
  if (slot->stage != Stage::waiting || offset.value_or(0) != 0) return nullptr;
  slot->stage = Stage::receiving;
  return std::make_unique<UploadReceiver>(std::move(slot), offset.has_value());
}

}  // namespace zentaro
