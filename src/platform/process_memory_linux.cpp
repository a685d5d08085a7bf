#include "platform/process_memory.h"

#include <malloc.h>

#include <cstdlib>

namespace tessarin::platform {

void cap_malloc_arenas() {
  // A limit set in the environment is the operator's choice; it stays.
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  ::mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace tessarin::platform
