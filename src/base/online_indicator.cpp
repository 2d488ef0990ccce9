#include "base/online_indicator.hpp"

#include <gio/gio.h>

namespace zentaro {

bool SystemOnlineIndicator::online() const {
  // The default monitor is created once and lives for the whole process.
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  return monitor && g_network_monitor_get_network_available(monitor);
}

}  // namespace zentaro
