// Why the tunnel layer dropped a datagram or refused a request, and a counter
// per reason. A hostile packet costs one increment here and a trace line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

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
  kCount,
};

// The fixed texts of the receive path's log lines.
std::string_view to_string(DropReason r);
// The reason as the statistics name it ("udp_ring_full").
std::string_view metric_name(DropReason r);

// One relaxed atomic counter per reason; every member may be called from any
// thread.
template <class Reason>
class DropCounters {
 public:
  void bump(Reason r) { counts_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
  uint64_t count(Reason r) const { return counts_[static_cast<size_t>(r)].load(std::memory_order_relaxed); }

 protected:
  std::atomic<uint64_t>& at(Reason r) { return counts_[static_cast<size_t>(r)]; }

 private:
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Reason::kCount)> counts_{};
};

}  // namespace tessarin::tunnel
