// Seal + open of one 1400-byte packet per iteration on one core, beside a
// memcpy of the same bytes and OpenSSL's AES-GCM as the baselines. Reports
// packets/s (items) and bytes/s; Gbit/s = bytes/s * 8 / 1e9.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstring>

#include "peers/core/packet_cipher.h"
#include "peers/session/secure_codec.h"
#include "peers/conn/session_store.h"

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

// The same seal and open through OpenSSL's EVP interface, key schedule set
// once, nonce per call: what the node cipher is measured against.
void BM_EvpAes128Gcm(benchmark::State& state) {
  std::vector<uint8_t> key(16, 1), nonce(12, 3), aad(10, 4), data(kPacketLen, 0x5a);
  uint8_t tag[16];
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  const int len = static_cast<int>(data.size());
  int n = 0;
  for (auto _ : state) {
    ++nonce[0];
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(enc, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(enc, data.data(), &n, data.data(), len);
    EVP_EncryptFinal_ex(enc, data.data() + len, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(dec, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(dec, data.data(), &n, data.data(), len);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec, data.data() + len, &n) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(data.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPacketLen);
}
BENCHMARK(BM_EvpAes128Gcm);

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
