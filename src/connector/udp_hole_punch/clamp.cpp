#include "connector/udp_hole_punch/clamp.h"

#include <algorithm>

#include "base/ip_address.h"
#include "proto/codec.h"
#include "proto/convert.h"

namespace tessarin::connector::punch {

std::optional<ip::udp::endpoint> punch_target(const pb::common::SocketAddr& a, bool allow_v6) {
  if (a.port == 0 || a.port > 65535) return std::nullopt;
  const auto ep = proto::socket_addr_from_pb(a);
  if (ep.address().is_v6() && !allow_v6) return std::nullopt;
  if (!is_public_unicast(ep.address())) return std::nullopt;
  return ep;
}

std::vector<ip::address_v4> punch_ips(const std::vector<pb::common::Ipv4Addr>& ips) {
  std::vector<ip::address_v4> out;
  for (const auto& p : ips) {
    if (out.size() == kMaxPunchIps) break;
    const auto a = proto::ipv4_addr_from_pb(p);
    if (!is_public_unicast_v4(a) || std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(a);
  }
  return out;
}

std::optional<PortRange> easy_sym_range(uint32_t base, uint32_t max, bool incremental) {
  const int64_t n = std::clamp<uint32_t>(max, 1, kEasySymPorts);
  int64_t first = incremental ? int64_t(base) + 1 : int64_t(base) - n;
  int64_t last = incremental ? int64_t(base) + n : int64_t(base) - 1;
  first = std::max<int64_t>(first, 1);
  last = std::min<int64_t>(last, 65535);
  if (last <= first) return std::nullopt;
  return PortRange{static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
}

Result<ConePlan> clamp_cone(const pb::peer_rpc::SendPunchPacketConeRequest& r) {
  if (!r.dest_addr) return make_error("send_punch_packet_for_cone request missing dest_addr");
  auto dest = punch_target(*r.dest_addr);
  if (!dest) return make_error("send_punch_packet_for_cone dest_ip is malformed, " + proto::debug_text(r));
  return ConePlan{.dest = *dest,
                  .tid = r.transaction_id,
                  .per_batch = std::min(r.packet_count_per_batch, kConePacketsPerBatch),
                  .batches = std::min(r.packet_batch_count, kConeBatches),
                  .interval = std::min(Millis(r.packet_interval_ms), kConeInterval)};
}

Result<EasySymPlan> clamp_easy_sym(const pb::peer_rpc::SendPunchPacketEasySymRequest& r) {
  auto ips = punch_ips(r.public_ips);
  if (ips.empty()) return make_error("send_punch_packet_easy_sym got zero len public ip");
  auto range = easy_sym_range(r.base_port_num, r.max_port_num, r.is_incremental);
  if (!range) return make_error("send_punch_packet_easy_sym invalid port range");
  return EasySymPlan{std::move(ips), r.transaction_id, *range};
}

Result<HardSymPlan> clamp_hard_sym(const pb::peer_rpc::SendPunchPacketHardSymRequest& r, uint32_t draw) {
  auto ips = punch_ips(r.public_ips);
  if (ips.empty()) return make_error("try_punch_symmetric got zero len public ip");
  uint32_t pairs = std::clamp<uint32_t>(draw, 600, 799);
  if (r.round > 2) pairs = std::max<uint32_t>(2 * pairs / r.round, 180);
  return HardSymPlan{std::move(ips), r.transaction_id, r.port_index % 65535, pairs};
}

Result<BothEasyPlan> clamp_both_easy(const pb::peer_rpc::SendPunchPacketBothEasySymRequest& r) {
  if (!r.public_ip) return make_error("public_ip is required");
  const auto ip = proto::ipv4_addr_from_pb(*r.public_ip);
  if (!is_public_unicast_v4(ip) || r.dst_port_num == 0 || r.dst_port_num > 65535)
    return make_error("public_ip or dst_port_num is malformed");
  if (r.udp_socket_count == 0) return make_error("udp_socket_count is zero");
  return BothEasyPlan{.sockets = std::min(r.udp_socket_count, kBothEasySockets),
                      .target = {ip, static_cast<uint16_t>(r.dst_port_num)},
                      .tid = r.transaction_id,
                      .wait = std::min(Millis(r.wait_time_ms), kBothEasyWait)};
}

uint16_t predicted_port(uint16_t base, uint16_t step, bool incremental) {
  const int64_t p = incremental ? int64_t(base) + step : int64_t(base) - step;
  return static_cast<uint16_t>(std::clamp<int64_t>(p, 1, 65535));
}

}  // namespace tessarin::connector::punch
