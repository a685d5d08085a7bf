// The allocator settings of the node programs: a data-path batch buffer
// comes from the arenas, not from a mapping of its own that costs page
// faults on every use.
#include <malloc.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/process_memory.h"

namespace tessarin::platform {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARIN_OWN_ALLOCATOR 1
#endif
#endif

TEST(ProcessMemory, BatchBuffersComeFromTheArenas) {
#ifdef TESSARIN_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator takes no malloc options";
#else
  for (const char* v : {"GLIBC_TUNABLES", "MALLOC_MMAP_THRESHOLD_"}) {
    if (const char* s = std::getenv(v); s && *s) GTEST_SKIP() << v << " is set";
  }
  tune_malloc();
  const size_t mapped_before = mallinfo2().hblks;
  void* batch = std::malloc(512 * 1024);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(mallinfo2().hblks, mapped_before);
  std::free(batch);
  // Past the threshold a block is still mapped on its own.
  void* huge = std::malloc(2 * kMallocMmapThreshold);
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(mallinfo2().hblks, mapped_before + 1);
  std::free(huge);
#endif
}

}  // namespace
}  // namespace tessarin::platform
