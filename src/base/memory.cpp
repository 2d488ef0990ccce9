#include "base/memory.hpp"

#include <malloc.h>

namespace zentaro {

void keep_allocator_thresholds_fixed() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  // Setting either threshold turns glibc's raising of both off.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace zentaro
