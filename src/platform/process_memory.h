// Bounds on how much memory the process's allocator keeps for itself.
#pragma once

namespace tessarin::platform {

// Malloc arenas a node program keeps. The allocator gives each busy thread
// an arena of its own (up to eight per core) and keeps freed blocks there;
// packets are allocated on one runtime thread and freed on another, so under
// load every worker's arena fills with free memory that no one else reuses.
// Two made the runtime's threads wait on each other's allocator locks.
inline constexpr int kMallocArenas = 4;

// Caps the allocator's arenas at kMallocArenas, unless MALLOC_ARENA_MAX is
// set in the environment. Call first thing in main, before any thread starts.
void cap_malloc_arenas();

}  // namespace tessarin::platform
