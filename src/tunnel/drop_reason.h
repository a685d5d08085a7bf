// Why the tunnel layer dropped a datagram or refused a request. A hostile packet costs one increment here and a trace line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/reason_counters.h"

namespace tessarin::tunnel {

enum class DropReason : uint8_t {
  Malformed,            // header or length check failed
  NoConnection,         // data for a connection we do not have
  NotData,              // a control type where data was expected
  RingFull,             // the connection's receive ring had no room
  StunRefused,          // not a STUN Binding request we answer
  StunBusy,             // too many STUN answers in flight
  AcceptQueueFull,      // accepted connections nobody took yet
  StaleSyn,             // Syn for a connection that already exists
  BadSynLength,         // Syn whose payload is not the magic
  HolePunchNotLoopback, // hole-punch request from outside this host
  HolePunchInvalid,     // hole-punch request with a short payload
  ConnectionCap,        // Syn refused: no connection slot, in total or for its address
  SendBufferFull,       // a reply the socket could not take at once
  PendingCap,           // Syn refused: no slot for a connection not yet authenticated
  kCount,
};

// The fixed texts of the receive path's log lines.
std::string_view to_string(DropReason r);
// The reason as the statistics name it ("udp_ring_full").
std::string_view metric_name(DropReason r);

}  // namespace tessarin::tunnel
