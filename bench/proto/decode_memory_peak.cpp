// Peak memory of one wire decode of hostile inputs (16 MiB each by default),
// measured by a counting allocator, against the input's length.
// Usage: tessarin_bench_proto_memory [MiB]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "inputs.h"
#include "support/counting_alloc.h"

namespace {

using namespace tessarin::bench;

template <class M>
void report(const char* name, const B& in) {
  const std::size_t base = tessarin::test::live_bytes();
  tessarin::test::reset_peak_bytes();
  std::string outcome;
  {
    auto r = M::decode(in);
    const std::size_t peak = tessarin::test::peak_bytes() - base;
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
