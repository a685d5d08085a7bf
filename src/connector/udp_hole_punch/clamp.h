// What this node agrees to do for a peer's punch request. A request names
// targets, counts and intervals; this node sends no more, no longer and to
// nowhere else than its own clients would ask for: counts and intervals at
// most its clients' values, address lists deduplicated and capped, targets
// only public unicast addresses with ports 1-65535, port ranges clipped to
// that range (never wrapped through 0), and a deadline of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "pb/peer_rpc.pb.h"

namespace tessarin::connector::punch {

namespace ip = boost::asio::ip;
using Millis = std::chrono::milliseconds;

// The client's own values, which also cap what a peer may ask.
inline constexpr uint32_t kConePacketsPerBatch = 2;
inline constexpr uint32_t kConeBatches = 5;
inline constexpr Millis kConeInterval{400};
inline constexpr uint32_t kEasySymPorts = 50;
inline constexpr uint32_t kBothEasySockets = 25;
inline constexpr Millis kBothEasyWait{5000};
// Public addresses a symmetric request may list.
inline constexpr size_t kMaxPunchIps = 4;
// Whatever a request asks, a job ends by then.
inline constexpr Millis kConeJobDeadline{3000};
inline constexpr Millis kSymJobDeadline{4000};
inline constexpr Millis kBothEasyJobDeadline{6000};
inline constexpr std::chrono::seconds kTcpJobDeadline{10};

// A socket address from a peer as a punch target: an IPv4 (or, with
// `allow_v6`, IPv6) public unicast address and a port of 1-65535, checked on
// the wire value (a port field above 65535 is refused, not truncated).
std::optional<ip::udp::endpoint> punch_target(const pb::common::SocketAddr& a, bool allow_v6 = false);

// Public IPv4 addresses of a request, in order, duplicates dropped, at most
// kMaxPunchIps.
std::vector<ip::address_v4> punch_ips(const std::vector<pb::common::Ipv4Addr>& ips);

// Inclusive port range, never containing 0.
struct PortRange {
  uint16_t first = 1;
  uint16_t last = 1;
  size_t size() const { return size_t(last) - first + 1; }
  bool operator==(const PortRange&) const = default;
};

// The ports an easy-symmetric peer's NAT will hand out next: up to `max`
// (at most kEasySymPorts, 0 reads as 1) beyond `base`, upwards or downwards,
// clipped to 1-65535. None when fewer than two ports remain.
std::optional<PortRange> easy_sym_range(uint32_t base, uint32_t max, bool incremental);

struct ConePlan {
  ip::udp::endpoint dest;
  uint32_t tid = 0;
  uint32_t per_batch = 0;
  uint32_t batches = 0;
  Millis interval{0};
};
// Fails with the texts the cone handler answers with.
Result<ConePlan> clamp_cone(const pb::peer_rpc::SendPunchPacketConeRequest& r);

struct EasySymPlan {
  std::vector<ip::address_v4> ips;
  uint32_t tid = 0;
  PortRange ports;
};
Result<EasySymPlan> clamp_easy_sym(const pb::peer_rpc::SendPunchPacketEasySymRequest& r);

struct HardSymPlan {
  std::vector<ip::address_v4> ips;
  uint32_t tid = 0;
  uint32_t start_index = 0;  // into the node's shuffled port list
  uint32_t max_pairs = 0;    // (port, address) pairs per pass
};
// `draw` is a number in [600, 800), the node's own pick.
Result<HardSymPlan> clamp_hard_sym(const pb::peer_rpc::SendPunchPacketHardSymRequest& r, uint32_t draw);

struct BothEasyPlan {
  uint32_t sockets = 0;
  ip::udp::endpoint target;
  uint32_t tid = 0;
  Millis wait{0};
};
Result<BothEasyPlan> clamp_both_easy(const pb::peer_rpc::SendPunchPacketBothEasySymRequest& r);

// The port a peer's next mapping is guessed at: `step` beyond its probe
// port, clipped to 1-65535.
uint16_t predicted_port(uint16_t base, uint16_t step, bool incremental);

}  // namespace tessarin::connector::punch
