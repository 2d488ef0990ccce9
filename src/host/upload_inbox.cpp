#include "host/upload_inbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/uuid.hpp"

namespace zentaro {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
// Past the accepted size the body is read on (and dropped) up to this much
// more, so the sender hears the refusal instead of a reset connection.
constexpr std::uint64_t kDrainLimit = std::uint64_t{16} << 20;

}  // namespace

struct UploadReceiver::Slot {
  enum class Stage { waiting, receiving, between_parts, ended };

  std::mutex mutex;
  std::uint64_t size = 0;
  fs::path folder;
  fs::path file;  // empty until the request begins
  Stage stage = Stage::waiting;
  bool closed = false;
  std::optional<Result<fs::path>> outcome;
  std::function<void(Result<fs::path>)> waiter;  // resumes the job on its own executor

  // The receiving thread's alone.
  std::FILE* out = nullptr;
  std::uint64_t received = 0;
  std::string write_error;

  // Under the lock: records the outcome and wakes a waiting job.
  void end(Result<fs::path> result) {
    stage = Stage::ended;
    if (waiter) {
      auto resume = std::move(waiter);
      waiter = nullptr;
      resume(std::move(result));
    } else {
      outcome = std::move(result);
    }
  }
};

UploadReceiver::UploadReceiver(std::shared_ptr<Slot> slot, bool part) : slot_(std::move(slot)), part_(part) {}

UploadReceiver::~UploadReceiver() {
  if (!finished_) {
    if (slot_->out) std::fclose(slot_->out);
    slot_->out = nullptr;
    std::lock_guard lock(slot_->mutex);
    if (!slot_->closed) slot_->end(make_error(std::string(kUploadIncompleteText)));
  }
}

bool UploadReceiver::write(std::string_view bytes) {
  Slot& s = *slot_;
  const std::uint64_t before = s.received;
  s.received += bytes.size();
  if (before < s.size && s.out && s.write_error.empty()) {
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), s.size - before));
    if (std::fwrite(bytes.data(), 1, keep, s.out) != keep) s.write_error = std::strerror(errno);
  }
  return s.received <= s.size + kDrainLimit;
}

UploadEnd UploadReceiver::finish() {
  finished_ = true;
  Slot& s = *slot_;
  if (part_ && s.received < s.size && s.write_error.empty()) {
    std::lock_guard lock(s.mutex);
    if (!s.closed) s.stage = Slot::Stage::between_parts;
    return UploadEnd::part_received;
  }
  if (s.out && std::fclose(s.out) != 0 && s.write_error.empty()) s.write_error = std::strerror(errno);
  s.out = nullptr;
  UploadEnd end = UploadEnd::received;
  if (!s.write_error.empty()) {
    end = UploadEnd::failed;
  } else if (s.received > s.size) {
    end = UploadEnd::too_long;
  } else if (s.received < s.size) {
    end = UploadEnd::incomplete;
  }
  std::lock_guard lock(s.mutex);
  if (s.closed) return end;
  switch (end) {
    case UploadEnd::received: s.end(s.file); break;
    case UploadEnd::too_long: s.end(make_error(std::string(kUploadTooLongText))); break;
    case UploadEnd::incomplete: s.end(make_error(std::string(kUploadIncompleteText))); break;
    case UploadEnd::failed: s.end(make_error("Upload failed: " + s.write_error)); break;
    case UploadEnd::part_received: break;
  }
  return end;
}

UploadInbox::UploadInbox(std::function<Result<fs::path>()> folder) : folder_(std::move(folder)) {}

UploadInbox::~UploadInbox() {
  std::lock_guard lock(mutex_);
  for (auto& [path, slot] : slots_) {
    std::lock_guard slot_lock(slot->mutex);
    slot->closed = true;
    if (slot->stage == UploadReceiver::Slot::Stage::between_parts && slot->out) {
      std::fclose(slot->out);
      slot->out = nullptr;
    }
    std::error_code ignored;
    if (!slot->file.empty()) fs::remove(slot->file, ignored);
  }
}

std::string UploadInbox::open(std::uint64_t size) {
  auto slot = std::make_shared<UploadReceiver::Slot>();
  slot->size = size;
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

void UploadInbox::close(const std::string& path) {
  std::shared_ptr<UploadReceiver::Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(path);
    if (it == slots_.end()) return;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  std::lock_guard lock(slot->mutex);
  slot->closed = true;
  if (slot->stage == UploadReceiver::Slot::Stage::between_parts && slot->out) {
    std::fclose(slot->out);
    slot->out = nullptr;
  }
  std::error_code ignored;
  if (!slot->file.empty()) fs::remove(slot->file, ignored);
  if (slot->waiter) slot->end(make_error(std::string(kUploadWithdrawnText)));
}

std::unique_ptr<UploadReceiver> UploadInbox::receive(std::string_view path, std::optional<std::uint64_t> offset) {
  using Stage = UploadReceiver::Slot::Stage;
  auto slot = find(path);
  if (!slot) return nullptr;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->closed) return nullptr;
    if (slot->stage == Stage::between_parts && offset == slot->received) {
      slot->stage = Stage::receiving;
      return std::make_unique<UploadReceiver>(slot, true);
    }
    if (slot->stage != Stage::waiting || offset.value_or(0) != 0) return nullptr;
    slot->stage = Stage::receiving;
    auto folder = folder_ ? folder_() : make_error("no folder for uploads");
    std::error_code ec;
    if (folder) fs::create_directories(*folder, ec);
    if (!folder || ec) {
      slot->write_error = folder ? ec.message() : folder.error();
    } else {
      slot->file = *folder / (random_uuid() + ".part");
      const int fd = ::open(slot->file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        slot->write_error = std::strerror(errno);
      } else {
        slot->out = fdopen(fd, "wb");
        std::setvbuf(slot->out, nullptr, _IOFBF, kWriteBuffer);
      }
    }
  }
  return std::make_unique<UploadReceiver>(std::move(slot), offset.has_value());
}

}  // namespace zentaro
