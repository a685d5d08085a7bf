// The node ciphers' decrypt on hostile received packets. None may crash; an
// authenticating cipher (aes-gcm, aes-256-gcm, and null, which refuses every
// sealed packet) must never accept a sealed packet it did not seal. xor has no
// tag, so for it only the absence of a crash is checked.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "peers/core/packet_cipher.h"

using namespace tessarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t key128[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const std::uint8_t key256[32] = {7};
  static const std::shared_ptr<peers::PacketCipher> ciphers[] = {
      peers::create_encryptor(peers::kAlgoXor, key128, key256),
      peers::create_encryptor(peers::kAlgoAesGcm, key128, key256),
      peers::create_encryptor(peers::kAlgoAes256Gcm, key128, key256),
      peers::create_null_cipher(),
  };
  if (size < 1) return 0;
  const std::size_t which = data[0] % 4;
  auto& cipher = *ciphers[which];
  // The rest is a received packet: peer header first, as a tunnel hands it on.
  auto pkt = tunnel::ZCPacket::new_from_buf(tunnel::BytesMut::copy_from({data + 1, size - 1}),
                                            tunnel::ZCPacketType::DummyTunnel);
  const auto hdr = pkt.try_peer_manager_header();
  const bool sealed = hdr && hdr->is_encrypted();
  auto r = cipher.decrypt(pkt);
  if (r && sealed && which != 0) std::abort();
  return 0;
}
