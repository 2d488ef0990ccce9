#pragma once
// A cancel signal owned by the caller (one per reply). Setting it ends the
// HTTP transfers it is attached to at once: their sockets are shut down, so
// a transfer waiting for bytes wakes immediately.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zentaro {

class CancelSignal {
 public:
  void cancel() {
    cancelled_ = true;
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  bool cancelled() const { return cancelled_; }

  // For the HTTP client: a socket is attached while the transfer may use it
  // and detached before it is closed, so a cancel never touches a reused fd.
  void attach_socket(int fd) {
    std::lock_guard lock(mutex_);
    sockets_.push_back(fd);
    if (cancelled_) ::shutdown(fd, SHUT_RDWR);
  }
  void detach_socket(int fd) {
    std::lock_guard lock(mutex_);
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), fd), sockets_.end());
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<int> sockets_;
};

using CancelHandle = std::shared_ptr<CancelSignal>;
inline CancelHandle make_cancel_handle() { return std::make_shared<CancelSignal>(); }

}  // namespace zentaro
