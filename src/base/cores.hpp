#pragma once
// The machine's physical processor cores (hyper-threads not counted).

#include <optional>

namespace zentaro {

// From hwloc; nothing when it cannot tell.
std::optional<unsigned> physical_core_count();

}  // namespace zentaro
