#pragma once
// Whether the machine is online. An interface, so tests can say either way
// without touching the network; the system's own answer is a host service.

#include <atomic>

namespace zentaro {

class OnlineIndicator {
 public:
  virtual ~OnlineIndicator() = default;
  // Any thread.
  virtual bool online() const = 0;
};

// A fixed answer that a test may change.
class FixedOnlineIndicator final : public OnlineIndicator {
 public:
  explicit FixedOnlineIndicator(bool online) : online_(online) {}
  bool online() const override { return online_; }
  void set(bool online) { online_ = online; }

 private:
  std::atomic<bool> online_;
};

}  // namespace zentaro
