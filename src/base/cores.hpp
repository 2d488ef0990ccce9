#pragma once
// The machine's physical processor cores (hyper-threads not counted), at most
// as many as the processors this process may run on.

#include <optional>

namespace zentaro {

// From hwloc; nothing when it cannot tell.
std::optional<unsigned> physical_core_count();

}  // namespace zentaro
