#pragma once
// Whether the machine is online, as the operating system reports it.

#include "base/online.hpp"

typedef struct _GNetworkMonitor GNetworkMonitor;

namespace zentaro {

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

}  // namespace zentaro
