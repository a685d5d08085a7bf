// A peer's punch request, as wire bytes, through what the serving node does
// with it: the clamp of its method, the target guard (the peer vouching for
// one fixed address), and the send schedule run to its end on a made-up
// clock. Input: one byte choosing the method and a byte for the node's own
// draw, then the request body.
//
// Whatever the body says, every datagram goes to a port of 1-65535 on an
// address the guard let through, the schedule ends within its job's
// deadline, and a job sends no more than the client's own request would.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "connector/udp_hole_punch/clamp.h"
#include "connector/udp_hole_punch/core.h"
#include "node/punch_guard.h"
#include "pb/peer_rpc.pb.h"

using namespace tessarin;
using namespace tessarin::connector::punch;
namespace ip = boost::asio::ip;

namespace {

const ip::address kCaller = ip::make_address("11.51.100.11");

bool allowed(node::PunchGuard& g, const ip::address& a) {
  const ip::address vouched[] = {kCaller};
  return !g.check_target(a, vouched);
}

// Runs `s` to its end; every target must be allowed.
size_t run(SendSchedule s, node::PunchGuard& g, async::Duration deadline) {
  const async::TimePoint start{};
  async::TimePoint now = start;
  size_t sent = 0;
  for (;;) {
    for (const auto& to : s.poll(now)) {
      if (to.port() == 0 || !allowed(g, to.address())) __builtin_trap();
      ++sent;
    }
    if (s.done()) break;
    if (s.next_deadline() < now) __builtin_trap();
    now = s.next_deadline();
    if (now - start > deadline) break;  // the server stops it here
  }
  return sent;
}

std::vector<ip::address_v4> keep(node::PunchGuard& g, const std::vector<ip::address_v4>& ips) {
  std::vector<ip::address_v4> out;
  for (const auto& a : ips)
    if (allowed(g, a)) out.push_back(a);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t method = data[0] % 4;
  const uint32_t draw = 600 + data[1] % 200;
  const std::span<const uint8_t> body(data + 2, size - 2);
  node::PunchGuard guard;
  static const auto ports = shuffled_ports(1);
  const async::TimePoint t0{};
  switch (method) {
    case 0: {
      auto r = pb::peer_rpc::SendPunchPacketConeRequest::decode(body);
      if (!r) return 0;
      auto plan = clamp_cone(*r);
      if (!plan || !allowed(guard, plan->dest.address())) return 0;
      if (run(SendSchedule::cone(*plan, t0), guard, kConeJobDeadline) > kConePacketsPerBatch * kConeBatches)
        __builtin_trap();
      break;
    }
    case 1: {
      auto r = pb::peer_rpc::SendPunchPacketEasySymRequest::decode(body);
      if (!r) return 0;
      auto plan = clamp_easy_sym(*r);
      if (!plan) return 0;
      plan->ips = keep(guard, plan->ips);
      if (plan->ips.empty()) return 0;
      if (plan->ports.size() > kEasySymPorts || plan->ports.first == 0) __builtin_trap();
      if (run(SendSchedule::easy_sym(*plan, t0), guard, kSymJobDeadline) > 6 * kEasySymPorts * kMaxPunchIps)
        __builtin_trap();
      break;
    }
    case 2: {
      auto r = pb::peer_rpc::SendPunchPacketHardSymRequest::decode(body);
      if (!r) return 0;
      auto plan = clamp_hard_sym(*r, draw);
      if (!plan) return 0;
      plan->ips = keep(guard, plan->ips);
      if (plan->ips.empty()) return 0;
      if (plan->max_pairs > 799) __builtin_trap();
      if (run(SendSchedule::hard_sym(*plan, ports, t0), guard, kSymJobDeadline) > 6 * (799 + kMaxPunchIps))
        __builtin_trap();
      break;
    }
    case 3: {
      auto r = pb::peer_rpc::SendPunchPacketBothEasySymRequest::decode(body);
      if (!r) return 0;
      auto plan = clamp_both_easy(*r);
      if (!plan) return 0;
      if (plan->sockets > kBothEasySockets || plan->wait > kBothEasyWait || plan->target.port() == 0) __builtin_trap();
      (void)allowed(guard, plan->target.address());
      break;
    }
  }
  return 0;
}
