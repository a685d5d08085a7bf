// One 64 KB TCP super-packet from the adapter cut into 46 packets per
// iteration (headers rewritten, IPv4 and TCP checksums completed), each
// behind room for the mesh's headers, beside a memcpy of the same bytes as
// the baseline. Reports super-packets/s (items) and bytes/s.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "platform/tun_offload.h"

namespace {

using namespace tessarin;
using platform::VnetHdr;

constexpr size_t kMss = 1348, kSegments = 46, kHeaders = 20 + 32;
constexpr size_t kRoom = 64;

std::vector<uint8_t> super_packet() {
  std::vector<uint8_t> ip(kHeaders + kSegments * kMss);
  for (size_t i = 0; i < ip.size(); ++i) ip[i] = uint8_t(i * 7);
  ip[0] = 0x45;
  ip[9] = 6;
  store_u16_be(ip.data() + 2, uint16_t(ip.size()));
  ip[20 + 12] = 8 << 4;  // 32-byte TCP header
  return ip;
}

const VnetHdr kHdr{VnetHdr::kNeedsCsum, VnetHdr::kGsoTcpV4, uint16_t(kHeaders), uint16_t(kMss), 20, 16};

// Packets laid out one after another, each behind kRoom bytes.
struct Block final : platform::SegmentOut {
  std::vector<uint8_t> bytes;
  size_t used = 0;
  void begin(size_t count, size_t total) override {
    bytes.resize(total + count * kRoom);
    used = 0;
  }
  uint8_t* place(size_t len) override {
    uint8_t* p = bytes.data() + used + kRoom;
    used += len + kRoom;
    return p;
  }
};

void BM_Memcpy(benchmark::State& state) {
  const auto src = super_packet();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * src.size()));
}
BENCHMARK(BM_Memcpy);

void BM_Cut(benchmark::State& state) {
  const auto src = super_packet();
  Block out;
  for (auto _ : state) {
    if (!platform::split_tun_packet(kHdr, src, out)) state.SkipWithError("the super-packet did not parse");
    benchmark::DoNotOptimize(out.bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * src.size()));
}
BENCHMARK(BM_Cut);

}  // namespace

BENCHMARK_MAIN();
