// Peak memory of one wire decode of hostile inputs (16 MiB each by default),
// measured by a counting allocator, against the input's length.
// Usage: tessarin_bench_proto_memory [MiB]
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "inputs.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::size_t> g_live{0}, g_peak{0};
std::size_t block_size(void* p) { return malloc_usable_size(p) + sizeof(std::size_t); }
void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  const std::size_t live = g_live.fetch_add(block_size(p)) + block_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void release(void* p) {
  if (!p) return;
  g_live.fetch_sub(block_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

using namespace tessarin::bench;

template <class M>
void report(const char* name, const B& in) {
  const std::size_t base = g_live.load();
  g_peak.store(base);
  std::string outcome;
  {
    auto r = M::decode(in);
    const std::size_t peak = g_peak.load() - base;
    outcome = r ? "decoded" : r.error().text();
    std::printf("%-36s input %6.1f MiB  peak %8.1f MiB  %6.1fx  %s\n", name, in.size() / 1048576.0,
                peak / 1048576.0, double(peak) / double(in.size()), outcome.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const std::size_t n = mib << 20;
  report<pr::RoutePeerInfos>("empty records", repeat({0x0a, 0x00}, n));
  report<pr::RoutePeerInfos>("records of one empty group", repeat({0x0a, 0x03, 0x82, 0x01, 0x00}, n));
  report<pr::RoutePeerInfos>("records of one empty string", repeat({0x0a, 0x02, 0x2a, 0x00}, n));
  // Records that fit the budget, whose contents then pass it: refused midway.
  report<pr::RoutePeerInfos>("records of six empty strings",
                             repeat({0x0a, 0x0c, 0x2a, 0x00, 0x2a, 0x00, 0x2a, 0x00, 0x2a, 0x00, 0x2a, 0x00, 0x2a, 0x00}, n));
  // Empty records padded with an unknown field to just under the budget.
  report<pr::RoutePeerInfos>("padded empty records", repeat({0x0a, 0x0c, 0xfa, 0x01, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0}, n));
  report<pr::RoutePeerInfo>("empty strings in one record", repeat({0x2a, 0x00}, n));
  report<pr::RouteConnPeerList>("empty peer lists", repeat({0x0a, 0x00}, n));
  report<pr::RouteConnPeerList>("packed one-byte ids",
                                wrap(1, wrap(2, B(n - 16, 0x01))));
  report<pr::RouteConnPeerList>("unpacked one-byte ids", wrap(1, repeat({0x10, 0x01}, n - 16)));
  // Honest, for scale.
  report<pr::RoutePeerInfos>("sparse records (honest)", sparse_records(n / 16));
  report<pr::SyncRouteInfoRequest>("route sync of 200 peers (honest)", sync_request(200));
  return 0;
}
