// Wire decode of route sync messages, beside a memcpy of the same bytes as the
// baseline. Reports bytes/s of input.
#include <benchmark/benchmark.h>

#include <cstring>

#include "inputs.h"

namespace {

using namespace tessarin::bench;

void BM_Memcpy(benchmark::State& state) {
  const B src = sync_request(static_cast<std::uint32_t>(state.range(0)));
  B dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * src.size());
}
BENCHMARK(BM_Memcpy)->Arg(8)->Arg(200);

template <class M>
void decode_loop(benchmark::State& state, const B& in) {
  for (auto _ : state) {
    auto m = M::decode(in);
    if (!m) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * in.size());
  state.SetItemsProcessed(state.iterations());
}

// Route sync of N peers: records, strings, packed peer id lists.
void BM_DecodeSyncRoute(benchmark::State& state) {
  decode_loop<pr::SyncRouteInfoRequest>(state, sync_request(static_cast<std::uint32_t>(state.range(0))));
}
BENCHMARK(BM_DecodeSyncRoute)->Arg(8)->Arg(200);

// Many small records: the cost per repeated message element.
void BM_DecodeSparseRecords(benchmark::State& state) {
  decode_loop<pr::RoutePeerInfos>(state, sparse_records(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_DecodeSparseRecords)->Arg(20000);

// One record: the cost per call.
void BM_DecodeOneRecord(benchmark::State& state) {
  decode_loop<pr::RoutePeerInfo>(state, full_peer(1).encode_to_vec());
}
BENCHMARK(BM_DecodeOneRecord);

}  // namespace

BENCHMARK_MAIN();
