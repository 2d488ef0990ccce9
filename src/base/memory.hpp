#pragma once
// How the process's allocator gives memory back.

namespace zentaro {

// glibc's malloc raises its mmap threshold each time a block above it is
// freed (up to 32 MB), and its trim threshold to twice that: once the
// embedding model's load has freed its 23 MB of file bytes, blocks of that
// size come from the heaps, and what is freed there stays with the process
// (about 8 MB of the desktop program at rest after start-up). Fixed at
// glibc's defaults, blocks of 128 KiB and more are mapped on their own and
// returned when freed, and free heap tops are trimmed. Call at the start of
// main, before any thread.
void keep_allocator_thresholds_fixed();

}  // namespace zentaro
