#pragma once
// Whether the machine is online, as the operating system reports it. An
// interface, so tests can say either way without touching the network.

#include <atomic>

typedef struct _GNetworkMonitor GNetworkMonitor;

namespace zentaro {

class OnlineIndicator {
 public:
  virtual ~OnlineIndicator() = default;
  // Any thread.
  virtual bool online() const = 0;
};

// GLib's network monitor: online while the system has a usable network
// (a default route). The monitor follows changes while the GLib main context
// it was first asked from runs (the desktop's); otherwise it answers with
// the state it read when it was created.
class SystemOnlineIndicator final : public OnlineIndicator {
 public:
  // Creates the process's monitor here, so that asking later is a quick read
  // (creating it opens the system's network interface).
  SystemOnlineIndicator();
  bool online() const override;

 private:
  GNetworkMonitor* monitor_;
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
