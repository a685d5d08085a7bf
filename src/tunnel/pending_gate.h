// Admission of accepted connections whose handshake has not finished: until it
// does, each holds a descriptor, buffers and a task, and anyone who reaches
// the port can open them. A cap in total, a share per source address and a
// deadline bound what they may hold; a refused connection is closed at once
// and counted.
//
// Thread-safety: every member may be called from any thread (listeners of one
// node may run on several).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/budget.h"
#include "tunnel/drop_reason.h"

namespace tessarin::tunnel {

struct PendingLimits {
  size_t max_pending = 256;
  // Per source: an IPv4 address, or the /64 an IPv6 address is in (one
  // sender usually holds a whole /64).
  size_t max_pending_per_source = 32;
  // From accept to the end of the server handshake.
  std::chrono::milliseconds handshake_deadline{15000};
};

enum class PendingDrop : uint8_t {
  OverCap,          // no pending slot left in total
  OverSourceShare,  // no pending slot left for its source
  Deadline,         // the handshake did not finish in time
  kCount,
};
std::string_view to_string(PendingDrop d);
// The reason as the statistics name it ("pending_over_cap").
std::string_view metric_name(PendingDrop d);
using PendingDrops = ReasonCounters<PendingDrop, size_t(PendingDrop::kCount)>;

class PendingGate {
 public:
  // One pending connection's place; given back when dropped.
  using Slot = Budget<boost::asio::ip::address>::Share;

  explicit PendingGate(PendingLimits limits)
      : limits_(limits), budget_({.per_key = limits.max_pending_per_source, .total = limits.max_pending}) {}

  // A slot for a connection from `addr` (none for in-process tunnels, which
  // count in the total only), or nothing: refused, and counted.
  std::optional<Slot> admit(const std::optional<boost::asio::ip::address>& addr);
  void count(PendingDrop d) { drops_.add(d); }
  // Before the first connection: see ReasonCounters::report_to.
  void report_to(std::shared_ptr<ReasonSink> sink) { drops_.report_to(std::move(sink)); }

  const PendingLimits& limits() const { return limits_; }
  size_t pending() const { return budget_.used(); }
  const PendingDrops& drops() const { return drops_; }

 private:
  const PendingLimits limits_;
  PendingDrops drops_;
  Budget<boost::asio::ip::address> budget_;  // per source, and in total
};

}  // namespace tessarin::tunnel
