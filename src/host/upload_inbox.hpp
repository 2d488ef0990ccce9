#pragma once
// Single-use addresses for the bytes of accepted files. The core opens one
// per file, for the size it accepted; a shell hands the body of a request on
// that address to the receiver it gets here, which writes the bytes to a
// temporary file as they come, so no file is ever held in memory whole. The
// job that opened the address awaits the outcome on the core loop.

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

#include "base/result.hpp"

namespace zentaro {

inline constexpr std::string_view kUploadPathPrefix = "/api/upload/";
inline constexpr std::string_view kUploadTooLongText = "Upload failed: more bytes arrived than the file has";
inline constexpr std::string_view kUploadIncompleteText = "Upload failed: the file's bytes arrived incomplete";
inline constexpr std::string_view kUploadWithdrawnText = "Upload withdrawn";

enum class UploadEnd {
  received,       // the whole file is in
  part_received,  // a part ended well; the next part may follow
  too_long,
  incomplete,
  failed,
};

// The body of one request on an upload address; used from one thread.
class UploadReceiver {
 public:
  struct Slot;
  UploadReceiver(std::shared_ptr<Slot> slot, bool part);
  ~UploadReceiver();  // without finish(): the upload broke off
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // Appends body bytes. Bytes past the accepted size are not kept; false once
  // so many have come that the rest is not worth reading.
  bool write(std::string_view bytes);
  // The body has ended: tells the waiting job how.
  UploadEnd finish();

 private:
  std::shared_ptr<Slot> slot_;
  bool part_;  // carries one part of the file; more may follow
  bool finished_ = false;
};

class UploadInbox {
 public:
  // `folder` names where the temporary files go; made on first use.
  explicit UploadInbox(std::function<Result<std::filesystem::path>()> folder);
  ~UploadInbox();  // removes every file still held
  UploadInbox(const UploadInbox&) = delete;
  UploadInbox& operator=(const UploadInbox&) = delete;

  // Core loop. A fresh, unguessable address for a file of `size` bytes.
  std::string open(std::uint64_t size);
  // Core loop. The temporary file once all its bytes are in, or why not.
  asio::awaitable<Result<std::filesystem::path>> arrival(std::string path);
  // Core loop. Forgets the address and removes its file; a job still waiting
  // hears kUploadWithdrawnText.
  void close(const std::string& path);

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
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<UploadReceiver::Slot>, std::less<>> slots_;
};

}  // namespace zentaro
