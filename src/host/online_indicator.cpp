#include "host/online_indicator.hpp"

#include <gio/gio.h>

namespace zentaro {

// The default monitor is created once and lives for the whole process.
SystemOnlineIndicator::SystemOnlineIndicator() : monitor_(g_network_monitor_get_default()) {}

bool SystemOnlineIndicator::online() const {
  return monitor_ && g_network_monitor_get_network_available(monitor_);
}

}  // namespace zentaro
