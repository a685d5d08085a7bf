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
#include "peers/peer_session.h"
#include "tunnel/packet.h"

namespace tessarin::peers {

// Packet types that travel without session encryption even when a session
// exists: keep-alives, the handshakes themselves and foreign-network carriers.
bool is_session_exempt(uint8_t packet_type);

// Seals the payload in place. Exempt types and packets already carrying 0x01
// are left alone.
Result<void> secure_encrypt(SecureDatagramSession& session, uint32_t src, uint32_t dst,
                            tunnel::ZCPacket& packet);

// Opens the payload in place; a packet without 0x01 is left alone. Errors:
// "packet too short", "no key for epoch", "replayed packet",
// "decryption failed"; each counted in the session's drops().
Result<void> secure_decrypt(SecureDatagramSession& session, uint32_t src, uint32_t dst,
                            tunnel::ZCPacket& packet);

}  // namespace tessarin::peers
