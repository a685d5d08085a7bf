#include "platform/process_memory.h"

#include <malloc.h>

#include <cstdlib>

namespace tessarin::platform {

namespace {

bool in_environment(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

void tune_malloc() {
  // A setting in the environment is the operator's choice; it stays.
  if (!in_environment("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kMallocArenas);
  if (in_environment("GLIBC_TUNABLES")) return;
  if (!in_environment("MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, int(kMallocMmapThreshold));
  if (!in_environment("MALLOC_TRIM_THRESHOLD_")) ::mallopt(M_TRIM_THRESHOLD, int(kMallocTrimThreshold));
}

}  // namespace tessarin::platform
