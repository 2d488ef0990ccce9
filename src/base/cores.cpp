#include "base/cores.hpp"

#include <sched.h>

#include <algorithm>

#include <hwloc.h>

namespace zentaro {

std::optional<unsigned> physical_core_count() {
  hwloc_topology_t topology;
  if (hwloc_topology_init(&topology) != 0) return std::nullopt;
  hwloc_topology_set_all_types_filter(topology, HWLOC_TYPE_FILTER_KEEP_NONE);
  hwloc_topology_set_type_filter(topology, HWLOC_OBJ_CORE, HWLOC_TYPE_FILTER_KEEP_ALL);
  std::optional<unsigned> cores;
  if (hwloc_topology_load(topology) == 0) {
    int n = hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_CORE);
    if (n > 0) cores = static_cast<unsigned>(n);
  }
  hwloc_topology_destroy(topology);
  // No more than the processors this process may run on (taskset, cgroups).
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (cores && sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    cores = std::min(*cores, static_cast<unsigned>(CPU_COUNT(&allowed)));
  return cores;
}

}  // namespace zentaro
