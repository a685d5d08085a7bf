// The relay session handshake's two messages on hostile bytes. Input: one
// byte choosing the case, then the bytes:
//   0  msg1 as it came (the responder reads it);
//   1  msg1's plaintext, sealed by a genuine initiator (the responder reads
//      it, so the message decode is reached);
//   2  msg2's plaintext, sealed by the genuine responder of a genuine msg1
//      (the initiator reads it);
//   3  msg2 as it came, after a genuine msg1.
// Keys and ephemerals are fixed, so every run reads the same bytes.
//
// Nothing may crash; what the responder opens carries the initiator's key,
// and a msg1's identity is its connection id or its first bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/labels.h"
#include "peers/machines/handshake_noise.h"
#include "peers/relay/relay_messages.h"
#include "peers/session/session_table.h"

using namespace tessarin;
using namespace tessarin::peers;
namespace pr = pb::peer_rpc;

namespace {

crypto::SecretKey32 fixed_key(uint8_t fill) {
  crypto::Key32 k;
  k.fill(fill);
  return crypto::SecretKey32(k);
}

tunnel::ZCPacket packet_of(std::span<const uint8_t> payload, tunnel::PacketType type) {
  auto p = tunnel::ZCPacket::new_with_payload(payload);
  p.fill_peer_manager_hdr(2, 1, type);
  return p;
}

const StaticKeypair& responder_keys() {
  static const StaticKeypair k = [] {
    StaticKeypair out{.private_key = fixed_key(0x11)};
    out.public_key = crypto::x25519_public(out.private_key);
    return out;
  }();
  return k;
}

crypto::NoiseHandshake initiator() {
  static const auto s = fixed_key(0x22);
  auto hs = crypto::NoiseHandshake::initiator(crypto::NoisePattern::IK, as_bytes(crypto::kNoiseIkPrologue), s,
                                              responder_keys().public_key);
  if (!hs) __builtin_trap();
  hs->set_fixed_ephemeral(fixed_key(0x33));
  return std::move(*hs);
}

void check_opened(const Result<OpenedMsg1>& opened, std::span<const uint8_t> wire) {
  if (!opened) return;
  static const auto initiator_public = crypto::x25519_public(fixed_key(0x22));
  const auto rs = opened->hs.remote_static();
  if (!rs || *rs != initiator_public) __builtin_trap();
  const auto id = relay_msg1_identity(opened->msg1, wire);
  const size_t want = opened->msg1.a_conn_id ? 17 : 1 + std::min<size_t>(32, wire.size());
  if (id.size() != want) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > crypto::kNoiseMaxMessageLen) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      check_opened(open_relay_msg1(packet_of(in, tunnel::PacketType::RelayHandshake), responder_keys()), in);
      return 0;
    }
    case 1: {
      auto hs = initiator();
      auto wire = hs.write_message(crypto::ByteSpan(in.data(), in.size()));
      if (!wire) return 0;
      check_opened(open_relay_msg1(packet_of(*wire, tunnel::PacketType::RelayHandshake), responder_keys()), *wire);
      return 0;
    }
    default: {
      auto hs = initiator();
      pr::RelayNoiseMsg1Pb msg1;
      msg1.a_session_generation = 1;
      msg1.client_encryption_algorithm = "aes-256-gcm";
      auto wire = write_relay_msg1(hs, msg1);
      if (!wire) __builtin_trap();
      auto reply = in;
      std::vector<uint8_t> sealed;
      if (data[0] % 4 == 2) {
        auto opened = open_relay_msg1(packet_of(*wire, tunnel::PacketType::RelayHandshake), responder_keys());
        if (!opened) __builtin_trap();
        auto msg2 = opened->hs.write_message(crypto::ByteSpan(in.data(), in.size()));
        if (!msg2) return 0;
        sealed = std::move(*msg2);
        reply = sealed;
      }
      auto msg2 = read_relay_msg2(hs, packet_of(reply, tunnel::PacketType::RelayHandshakeAck));
      if (msg2 && msg2->root_key_32) (void)take_root_key_32(msg2->root_key_32);
      return 0;
    }
  }
}
