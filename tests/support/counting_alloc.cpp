#include "support/counting_alloc.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> g_allocs{0};
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

std::size_t block_size(void* p) { return malloc_usable_size(p) + sizeof(std::size_t); }

void* counted(void* p) {
  if (!p) return p;
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const std::size_t live = g_live.fetch_add(block_size(p)) + block_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void uncounted_free(void* p) {
  if (!p) return;
  g_live.fetch_sub(block_size(p));
  std::free(p);
}

}  // namespace

namespace tessarin::test {

std::size_t allocation_count() { return g_allocs.load(); }
std::size_t live_bytes() { return g_live.load(); }
std::size_t peak_bytes() { return g_peak.load(); }
void reset_peak_bytes() { g_peak.store(g_live.load()); }

}  // namespace tessarin::test

void* operator new(std::size_t n) {
  if (void* p = counted(std::malloc(n ? n : 1))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { uncounted_free(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted_free(p); }
void operator delete[](void* p) noexcept { uncounted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted_free(p); }
