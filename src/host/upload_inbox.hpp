#pragma once
// Single-use addresses for the bytes of accepted files. The core opens one
// per file, for the size it accepted; a shell hands the body of a request on
// that address to the receiver it gets here, which has the bytes written to a
// temporary file as they come, so no file is ever held in memory whole. The
// file is made, written, closed and removed on the worker pool, never on a
// shell's thread or the core loop. The job that opened the address awaits
// the outcome on the core loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/result.hpp"

namespace zentaro {

inline constexpr std::string_view kUploadPathPrefix = "/api/upload/";
inline constexpr std::string_view kUploadTooLongText = "Upload failed: more bytes arrived than the file has";
inline constexpr std::string_view kUploadIncompleteText = "Upload failed: the file's bytes arrived incomplete";
inline constexpr std::string_view kUploadWithdrawnText = "Upload withdrawn";
// The extension of the temporary files; those a crash left behind go at the next start.
inline constexpr std::string_view kUploadPartExtension = ".part";

enum class UploadEnd {
  received,       // the whole file is in
  part_received,  // a part ended well; the next part may follow
  too_long,
  incomplete,
  failed,
};

// What a shell does after handing over a piece of the body.
enum class UploadFlow {
  more,   // read the next piece now
  later,  // wait until the receiver calls back: the disk lags behind
  stop,   // so much past the accepted size that the rest is not worth reading
};

// The body of one request on an upload address; used from one thread.
class UploadReceiver {
 public:
  struct Slot;
  UploadReceiver(std::shared_ptr<Slot> slot, bool part);
  ~UploadReceiver();  // without finish(): the upload broke off
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // Hands over body bytes (copied) to be written in order. Bytes past the
  // accepted size are not kept. With UploadFlow::later, `resume` is called,
  // once, on a worker thread when more may come.
  UploadFlow write(std::string_view bytes, std::function<void()> resume);
  // The body has ended: once every byte is written, tells the waiting job
  // how, then calls `done` on a worker thread.
  void finish(std::function<void(UploadEnd)> done);

 private:
  std::shared_ptr<Slot> slot_;
  bool part_;  // carries one part of the file; more may follow
  bool finished_ = false;
};

class UploadInbox {
 public:
  // `folder` names where the temporary files go; made on first use. File
  // work runs on `pool`.
  UploadInbox(std::function<Result<std::filesystem::path>()> folder, asio::thread_pool::executor_type pool);
  ~UploadInbox();  // removes every file still held
  UploadInbox(const UploadInbox&) = delete;
  UploadInbox& operator=(const UploadInbox&) = delete;

  // Blocking: removes the temporary files older than `before` that an
  // earlier run left behind when it ended without tidying up (a crash).
  void remove_leftovers_blocking(std::filesystem::file_time_type before);

  // Core loop. A fresh, unguessable address for a file of `size` bytes.
  std::string open(std::uint64_t size);
  // Core loop. The temporary file once all its bytes are in, or why not.
  asio::awaitable<Result<std::filesystem::path>> arrival(std::string path);
  // Core loop. Forgets the address and has its file removed; a job still
  // waiting hears kUploadWithdrawnText, or `reason` when given.
  void close(const std::string& path, std::optional<std::string> reason = std::nullopt);
  // Core loop. How many bytes have come for the address so far; none when
  // it is unknown or its upload has ended.
  std::optional<std::uint64_t> progress(const std::string& path);

  // Any thread: a request on `path` carrying the whole file, or, with an
  // `offset`, the part of it that starts there (parts come in order, each
  // once the one before has ended). Null when the address is unknown,
  // closed, already used, or the offset is not where the file stands;
  // nothing changes then.
  std::unique_ptr<UploadReceiver> receive(std::string_view path,
                                          std::optional<std::uint64_t> offset = std::nullopt);

 private:
  std::shared_ptr<UploadReceiver::Slot> find(std::string_view path);

  std::function<Result<std::filesystem::path>()> folder_;
  asio::thread_pool::executor_type pool_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<UploadReceiver::Slot>, std::less<>> slots_;
};

}  // namespace zentaro
