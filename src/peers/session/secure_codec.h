// Sealing and opening of packets with a peer's secure datagram session.
//
// Wire layout of a sealed payload (header `len` unchanged, flag 0x01 set):
//   | ciphertext (len bytes) | tag (16) | nonce (12) = epoch (4, BE) | counter (8, BE) |
// AAD (14 bytes): from_peer_id (4, LE) | to_peer_id (4, LE) | packet_type |
//                 flags & 0x10 | len (4, LE)
// The key is the session's AES-256-GCM key for (epoch, src -> dst), where src
// and dst are the ids passed in, not necessarily those in the header.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "peers/session/peer_session.h"
#include "tunnel/packet/packet.h"

namespace tessarin::peers {

// The two kinds of session a packet can be sealed with: a connection's
// session between its two endpoints (one hop), and a relay session between
// the packet's origin and its destination (end to end).
enum class SealLayer : uint8_t { Hop, Relay };

// The one place that decides which packet types secure mode seals, per
// layer. The handshakes travel in the clear on both: they run before any key
// exists. Keep-alives are sealed hop by hop, each way by its sender, so a
// Pong that comes back proves the session works in both directions. A
// foreign-network carrier is sealed hop by hop only, whatever ids its header
// names: its sender id lives in another network, so no relay session covers
// it, and the hop seal is what tells the receiver which neighbour handed it
// over.
bool sealed_at(uint8_t packet_type, SealLayer layer);

// Whether a connection's session between `src` and `dst` seals the packet
// with header `h`: a type sealed at the hop, addressed from `src` to `dst`
// (a carrier whatever ids it names; a Pong, which keeps its Ping's ids, from
// `dst` to `src`).
bool hop_seals(const tunnel::PeerManagerHeaderView& h, uint32_t src, uint32_t dst);

// Seals the payload in place. Types `layer` does not seal and packets
// already carrying 0x01 are left alone.
Result<void> secure_encrypt(SecureDatagramSession& session, uint32_t src, uint32_t dst,
                            tunnel::ZCPacket& packet, SealLayer layer = SealLayer::Relay);

// Opens the payload in place; a packet without 0x01 is left alone. Errors:
// "packet too short", "no key for epoch", "replayed packet",
// "decryption failed"; each counted in the session's drops().
Result<void> secure_decrypt(SecureDatagramSession& session, uint32_t src, uint32_t dst,
                            tunnel::ZCPacket& packet);

}  // namespace tessarin::peers
