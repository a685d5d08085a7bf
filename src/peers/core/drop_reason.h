// Why the peer layer refuses a packet or a peer's request. Every refusal
// returns its reason and is counted by it; to_string() gives the text the
// error carries.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/reason_counters.h"

namespace tessarin::peers {

enum class DropReason : uint8_t {
  // Packets.
  MissingHeader,     // malformed: no peer manager header
  PacketTooShort,    // malformed: no room for the cipher tail
  NoKeyForEpoch,     // unauthenticated: no session key for the nonce's epoch
  Replayed,          // counter already seen, or behind the replay window
  DecryptionFailed,  // unauthenticated: the tag does not verify
  // Hole-punch requests; the texts of the last two follow the offending value.
  PunchNoTarget,        // no connector_addr
  PunchTargetRefused,   // loopback, group, broadcast, unspecified or port 0
  PunchPortNotListener, // not the port of a running UDP listener
  // Packets again.
  Unsealed,  // unauthenticated: plaintext of a sessioned type between sessioned endpoints
  // Hole-punch requests again.
  PunchTargetNotPublic,  // private, shared, link-local or unique-local address
  PunchRateLimited,      // more requests than the node sends punches for
  // Packets again.
  SpoofedSender,  // unauthenticated: a neighbour's own packet naming another sender
  // A foreign-network carrier the connection's peer is not entitled to hand over.
  CarrierRefused,
  // A relayed packet whose named sender has no shortest path here through
  // the connection's peer.
  OffPathSender,
};
inline constexpr size_t kDropReasonCount = 14;

std::string_view to_string(DropReason reason);
// The reason as the statistics name it ("spoofed_sender").
std::string_view metric_name(DropReason reason);

using DropCounters = ReasonCounters<DropReason, kDropReasonCount>;

// Counts the drop and returns its error, whose text is to_string(reason).
std::unexpected<Error> drop(DropCounters& counters, DropReason reason);

}  // namespace tessarin::peers
