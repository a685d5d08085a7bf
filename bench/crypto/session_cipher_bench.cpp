// Seal + open of one 1400-byte packet per iteration on one core, beside a
// memcpy of the same bytes as the baseline. Reports packets/s (items) and
// bytes/s; Gbit/s = bytes/s * 8 / 1e9.
#include <benchmark/benchmark.h>

#include <cstring>

#include "peers/packet_cipher.h"
#include "peers/secure_codec.h"
#include "peers/session_store.h"

namespace {

using namespace tessarin;
using tessarin::tunnel::PacketType;
using tessarin::tunnel::ZCPacket;

constexpr size_t kPacketLen = 1400;

ZCPacket make_packet() {
  std::vector<uint8_t> body(kPacketLen, 0x5a);
  auto p = ZCPacket::new_with_payload(body);
  p.fill_peer_manager_hdr(1, 2, PacketType::Data);
  return p;
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(kPacketLen, 0x5a), dst(kPacketLen);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kPacketLen);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPacketLen);
}
BENCHMARK(BM_Memcpy);

// Node cipher ("aes-gcm" = AES-128-GCM, "aes-256-gcm"), seal then open.
void BM_NodeCipher(benchmark::State& state, const char* algo) {
  std::vector<uint8_t> k16(16, 1), k32(32, 2);
  auto c = peers::create_encryptor(algo, k16, k32);
  auto p = make_packet();
  for (auto _ : state) {
    if (!c->encrypt(p) || !c->decrypt(p)) state.SkipWithError("cipher failed");
    benchmark::DoNotOptimize(p.inner().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPacketLen);
}
BENCHMARK_CAPTURE(BM_NodeCipher, aes128_gcm, "aes-gcm");
BENCHMARK_CAPTURE(BM_NodeCipher, aes256_gcm, "aes-256-gcm");

// Peer session (AES-256-GCM direction keys, counter nonce, replay window).
void BM_Session(benchmark::State& state) {
  peers::PeerSessionStore a, b;
  auto r = peers::upsert_responder_session(b, {1, "n"}, std::nullopt, "aes-gcm", "aes-gcm", {});
  (void)peers::apply_initiator_action(a, {2, "n"}, r->action, r->generation, r->root_key->span(),
                                      r->initial_epoch, "aes-gcm", "aes-gcm", {});
  auto& tx = a.get({2, "n"})->dg();
  auto& rx = r->session->dg();
  auto p = make_packet();
  for (auto _ : state) {
    if (!peers::secure_encrypt(tx, 1, 2, p) || !peers::secure_decrypt(rx, 1, 2, p)) {
      state.SkipWithError("session failed");
    }
    benchmark::DoNotOptimize(p.inner().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPacketLen);
}
BENCHMARK(BM_Session);

}  // namespace

BENCHMARK_MAIN();
