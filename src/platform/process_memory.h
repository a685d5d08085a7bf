// How the process's allocator keeps memory: bounds on what it holds, and
// thresholds that keep the data path's large buffers out of the kernel.
#pragma once

#include <cstddef>

namespace tessarin::platform {

// Malloc arenas a node program keeps. The allocator gives each busy thread
// an arena of its own (up to eight per core) and keeps freed blocks there;
// packets are allocated on one runtime thread and freed on another, so under
// load every worker's arena fills with free memory that no one else reuses.
// Two made the runtime's threads wait on each other's allocator locks.
inline constexpr int kMallocArenas = 4;

// Blocks below this come from the arenas, not from a mapping of their own:
// the data path's batch buffers (a UDP receive holds 256 KB) would otherwise
// be mapped and unmapped, page faults and all, on every use.
inline constexpr size_t kMallocMmapThreshold = size_t(1) << 20;
// Free memory an arena keeps at its top before giving it back: a few batch
// buffers' worth, so that a steady flow does not return and fault in the
// same pages over and over (it took half of the throughput).
inline constexpr size_t kMallocTrimThreshold = size_t(4) << 20;

// Caps the allocator's arenas at kMallocArenas and sets the two thresholds,
// each unless the environment sets it (MALLOC_ARENA_MAX,
// MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, or GLIBC_TUNABLES for the
// thresholds). Call first thing in main, before any thread starts.
void tune_malloc();

}  // namespace tessarin::platform
