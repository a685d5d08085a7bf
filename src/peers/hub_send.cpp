// The send direction of the packet hub.
//
// send_msg_by_ip (an IP packet from the adapter, the broadcast relay or a
// proxy):
//   1. fill the peer header (from this node, type Data, forward counter 1);
//   2. outbound ACL;
//   3. NIC-side pipeline: every consumer sees the packet; one that names a
//      destination peer takes it there as it is (step 8);
//   4. destinations: broadcast and multicast inside the virtual network go
//      to every routed peer with an address, unicast to the owner, an
//      address outside the virtual network without owner to the first known
//      exit node;
//   5. compress and encrypt once (a failure drops the packet: never sent in
//      the clear);
//   6. latency-first and exit-node flags;
//   7. one send per destination, a copy for all but the last;
//   8. send_msg_internal: directly, through the foreign-network client, or
//      through the relay peer map toward the gateway.
// send_msg (a packet with its header filled): p2p demand, p2p-only check,
// then steps 5 and 8.
#include <algorithm>
#include <set>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "peers/packet_hub.h"

TESSARIN_LOGGER("tessarin::peers::peer_manager")

namespace tessarin::peers {
namespace asio = boost::asio;
using tunnel::PacketType;
using tunnel::ZCPacket;

namespace {

constexpr auto kP2pDemandWindow = std::chrono::seconds(30);

CoreError route_error() { return {CoreErrorKind::RouteError, ""}; }

bool host_bits_set(uint32_t addr, unsigned prefix) {
  if (prefix >= 32) return true;
  const uint32_t host = prefix == 0 ? ~0u : (~0u >> prefix);
  return (addr & host) == host;
}

bool host_bits_set(const asio::ip::address_v6& a, unsigned prefix) {
  if (prefix >= 128) return true;
  const auto b = a.to_bytes();
  for (unsigned bit = prefix; bit < 128; ++bit) {
    if (!(b[bit / 8] & (0x80 >> (bit % 8)))) return false;
  }
  return true;
}

bool is_link_local(const asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

}  // namespace

std::string_view to_string(HubDrop reason) {
  switch (reason) {
    case HubDrop::Unsealed: return "unsealed";
    case HubDrop::CipherFailed: return "cipher_failed";
    case HubDrop::SourceRefused: return "source_refused";
    case HubDrop::HopLimit: return "hop_limit";
    case HubDrop::RelayDisabled: return "relay_disabled";
    case HubDrop::DecryptFailed: return "decrypt_failed";
    case HubDrop::DecompressFailed: return "decompress_failed";
    case HubDrop::Unhandled: return "unhandled";
    case HubDrop::WholeRefused: return "whole_refused";
    case HubDrop::NoRoute: return "no_route";
    case HubDrop::NextHopFull: return "next_hop_full";
  }
  return "unknown";
}

void HubDrops::bind(node::StatsManager& stats, const std::string& network_name) {
  for (size_t i = 0; i < kHubDropCount; ++i) {
    stats_[i] = stats.get_counter("traffic_packets_dropped",
                                  {{"network_name", network_name}, {"reason", std::string(to_string(HubDrop(i)))}});
  }
}

PacketHub::PacketHub(PacketHubParams p)
    : p_(std::move(p)),
      algo_(tunnel::compression_algo_from_pb(p_.ctx->flags_snapshot()->data_compress_algo)
                .value_or(tunnel::CompressorAlgo::None)),
      secure_mode_([&] {
        auto sm = p_.ctx->config().get_secure_mode();
        return sm && sm->enabled;
      }()),
      encryption_on_(p_.ctx->flags_snapshot()->enable_encryption) {
  exit_nodes_.with([&](auto& v) { v = p_.ctx->config().get_exit_nodes(); });
  auto stats = p_.ctx->get_stats_manager();
  const node::LabelSet labels{{"network_name", p_.ctx->get_network_identity().network_name}};
  tx_.self_tx_packets = stats->get_counter("traffic_packets_self_tx", labels);
  tx_.self_tx_bytes = stats->get_counter("traffic_bytes_self_tx", labels);
  tx_.tx_before = stats->get_counter("compression_bytes_tx_before", labels);
  tx_.tx_after = stats->get_counter("compression_bytes_tx_after", labels);
  drops_.bind(*stats, p_.ctx->get_network_identity().network_name);
}

void PacketHub::set_exit_nodes(std::vector<asio::ip::address> nodes) {
  exit_nodes_.with([&](auto& v) { v = std::move(nodes); });
}

bool PacketHub::has_direct_conn(uint32_t peer) const {
  if (auto p = p_.peer_map->get_peer_by_id(peer)) return p->open_conn_count() > 0;
  return p_.foreign_client && p_.foreign_client->has_peer(peer);
}

void PacketHub::mark_p2p_demand(uint32_t dst) {
  if (dst == p_.my_peer_id) return;
  const auto flags = p_.ctx->flags_snapshot();
  if (flags->disable_p2p || !flags->lazy_p2p || has_direct_conn(dst)) return;
  const auto now = p_.ctx->clock()->now();
  const bool raise = p2p_demand_.with([&](auto& m) {
    auto [it, fresh] = m.try_emplace(dst, now);
    const bool resumed = !fresh && now - it->second > kP2pDemandWindow;
    it->second = now;
    return fresh || resumed;
  });
  if (raise) {
    p2p_events_.fetch_add(1);
    p2p_signal_.notify_all();
  }
}

bool PacketHub::has_recent_p2p_demand(uint32_t peer, async::TimePoint now) const {
  if (has_direct_conn(peer)) return false;
  return p2p_demand_.with([&](const auto& m) {
    auto it = m.find(peer);
    if (it == m.end()) return false;
    return now <= it->second || now - it->second <= kP2pDemandWindow;
  });
}

std::optional<async::TimePoint> PacketHub::p2p_demand_at(uint32_t peer) const {
  return p2p_demand_.with([&](const auto& m) -> std::optional<async::TimePoint> {
    auto it = m.find(peer);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

void PacketHub::sweep_p2p_demand() {
  const auto now = p_.ctx->clock()->now();
  std::vector<uint32_t> ids;
  p2p_demand_.with([&](const auto& m) {
    for (const auto& [id, at] : m) ids.push_back(id);
  });
  std::vector<uint32_t> gone;
  for (uint32_t id : ids) {
    const bool expired = p2p_demand_.with([&](const auto& m) {
      auto it = m.find(id);
      return it != m.end() && now > it->second && now - it->second > kP2pDemandWindow;
    });
    if (expired || has_direct_conn(id)) gone.push_back(id);
  }
  p2p_demand_.with([&](auto& m) {
    for (uint32_t id : gone) m.erase(id);
    if (m.bucket_count() > m.size() + 16) m.rehash(0);
  });
}

CoreResult<void> PacketHub::check_p2p_only(uint32_t dst) const {
  if (p_.ctx->flags_snapshot()->p2p_only && !p_.peer_map->has_peer(dst)) return core_error(route_error());
  return {};
}

CoreResult<void> PacketHub::compress_and_encrypt(ZCPacket& packet) {
  if (auto r = tunnel::compress_packet(packet, algo_); !r) {
    return core_error(CoreError::anyhow(fmt::format("compress failed: {}", r.error())));
  }
  if (secure_mode_) return {};  // sealed per session by the relay and connection layers
  if (auto r = p_.encryptor->encrypt(packet); !r) {
    return core_error(CoreError::anyhow(fmt::format("encrypt failed: {}", r.error())));
  }
  return {};
}

asio::awaitable<CoreResult<void>> PacketHub::send_msg(ZCPacket packet, uint32_t dst) {
  mark_p2p_demand(dst);
  if (auto r = check_p2p_only(dst); !r) co_return r;
  tx_.tx_before.add(packet.size());
  if (auto r = compress_and_encrypt(packet); !r) {
    drops_.add(HubDrop::CipherFailed);
    co_return r;
  }
  const size_t len = packet.size();
  tx_.tx_after.add(len);
  auto r = co_await send_msg_internal(std::move(packet), dst, true);
  if (r) {
    tx_.self_tx_bytes.add(len);
    tx_.self_tx_packets.add(1);
  }
  co_return r;
}

asio::awaitable<CoreResult<void>> PacketHub::send_msg_internal(ZCPacket packet, uint32_t dst, bool record_metrics) {
  const auto h = packet.try_peer_manager_header();
  if (!h) co_return core_error(CoreError::anyhow("packet without peer manager header"));
  const auto policy = h->is_latency_first() ? NextHopPolicy::LeastCost : NextHopPolicy::LeastHop;
  const uint8_t type = h->packet_type();
  const size_t len = packet.size();
  auto& pm = *p_.peer_map;
  const auto& fc = p_.foreign_client;

  CoreResult<void> r;
  if (pm.has_peer(dst)) {
    r = co_await pm.send_msg_directly(std::move(packet), dst);
  } else if (fc && fc->has_peer(dst)) {
    r = co_await fc->send_msg(std::move(packet), dst);
  } else if (auto gateway = pm.get_gateway_peer_id(dst, policy)) {
    if (pm.has_peer(*gateway) || (fc && fc->has_peer(*gateway))) {
      auto sent = co_await p_.relay->send_msg(std::move(packet), dst, policy);
      if (!sent && sent.error().full_text() == next_hop_full().to_string()) {
        r = core_error(next_hop_full());
      } else if (!sent) {
        r = core_error(CoreError::anyhow(sent.error().full_text()));
      }
    } else {
      drops_.add(HubDrop::NoRoute);
      logger().trace("cannot send msg to peer through gateway gateway={} dst_peer_id={}", *gateway, dst);
      r = core_error(route_error());
    }
  } else {
    drops_.add(HubDrop::NoRoute);
    logger().trace("no gateway for peer dst_peer_id={}", dst);
    r = core_error(route_error());
  }
  if (!r && r.error() == next_hop_full()) drops_.add(HubDrop::NextHopFull);
  if (r && record_metrics && p_.metrics) co_await p_.metrics->record_tx(dst, len, type);
  co_return r;
}

asio::awaitable<CoreResult<void>> PacketHub::send_msg_by_ip(ZCPacket packet, asio::ip::address ip,
                                                            bool from_own_address, PacketType type) {
  if (logger().should_log(spdlog::level::trace)) {
    logger().trace("do send_msg in peer manager, msg: {}, ip_addr: {}", packet.debug_string(), ip.to_string());
  }
  packet.fill_peer_manager_hdr(p_.my_peer_id, 0, type);
  co_await pipelines_.walk_nic(packet);
  const auto acl = p_.ctx->get_acl_filter();

  if (const uint32_t to = packet.try_peer_manager_header()->to_peer_id(); to != 0) {
    if (acl && !acl->pass_outbound(packet, to)) co_return CoreResult<void>{};
    mark_p2p_demand(to);
    co_return co_await send_msg_internal(std::move(packet), to, true);
  }

  boost::container::small_vector<uint32_t, 4> dsts;
  bool exit_node = false;
  auto first_route = [&]() -> std::shared_ptr<RouteTrait> {
    auto routes = p_.peer_map->list_routes();
    return routes.empty() ? nullptr : routes.front();
  };
  auto owner = [&](const asio::ip::address& a) { return p_.peer_map->get_peer_id_by_ip(a); };
  auto exit_candidate = [&](bool v4) -> std::optional<uint32_t> {
    return exit_nodes_.with([&](const auto& nodes) -> std::optional<uint32_t> {
      for (const auto& n : nodes) {
        if (n.is_v4() != v4) continue;
        if (auto id = owner(n)) return id;
      }
      return std::nullopt;
    });
  };

  if (ip.is_v4()) {
    const auto v4 = ip.to_v4();
    const auto own = p_.ctx->get_ipv4();
    const unsigned prefix = own ? own->prefix_length() : 24;
    const uint32_t a = v4.to_uint();
    // A directed broadcast is one only inside the virtual network: the same
    // address in a proxied subnet is an ordinary host there.
    const bool broadcast = a == 0xFFFFFFFFu || (a >> 28) == 0xE ||
                           (host_bits_set(a, prefix) && p_.ctx->is_ip_in_virtual_network(ip));
    if (broadcast) {
      if (auto route = first_route()) {
        for (const auto& e : route->list_routes()) {
          if (e.peer_id != p_.my_peer_id && e.ipv4_addr) dsts.push_back(e.peer_id);
        }
      }
    } else if (auto id = owner(ip)) {
      dsts.push_back(*id);
    } else if (!p_.ctx->is_ip_in_virtual_network(ip)) {
      if (auto id = exit_candidate(true)) {
        dsts.push_back(*id);
        exit_node = true;
      }
    }
  } else {
    const auto v6 = ip.to_v6();
    const auto own = p_.ctx->get_ipv6();
    const unsigned prefix = own ? own->prefix_length() : 64;
    const bool multicast =
        v6.to_bytes()[0] == 0xff || (host_bits_set(v6, prefix) && p_.ctx->is_ip_in_virtual_network(ip));
    if (multicast) {
      std::set<uint32_t> ids;
      for (const auto& route : p_.peer_map->list_routes()) {
        for (const auto& e : route->list_routes()) ids.insert(e.peer_id);
      }
      dsts.assign(ids.begin(), ids.end());
    } else if (auto id = owner(ip)) {
      dsts.push_back(*id);
    } else if (!is_link_local(v6)) {
      // Beyond the mesh, a node with a public lease sends through its provider.
      if (auto provider = p_.peer_map->public_ipv6_provider()) {
        dsts.push_back(*provider);
      } else if (auto id = exit_candidate(false)) {
        dsts.push_back(*id);
        exit_node = true;
      }
    }
  }

  if (dsts.empty()) {
    drops_.add(HubDrop::NoRoute);
    if (logger().should_log(spdlog::level::trace)) logger().trace("no peer id for ip: {}", ip.to_string());
    co_return CoreResult<void>{};
  }
  // Judged per destination, so rules on the destination's groups apply.
  if (acl) {
    dsts.erase(std::remove_if(dsts.begin(), dsts.end(), [&](uint32_t dst) { return !acl->pass_outbound(packet, dst); }),
               dsts.end());
  }
  if (dsts.empty()) co_return CoreResult<void>{};

  tx_.tx_before.add(packet.size());
  if (auto r = compress_and_encrypt(packet); !r) {
    drops_.add(HubDrop::CipherFailed);
    co_return r;
  }
  tx_.tx_after.add(packet.size());
  {
    auto h = packet.mut_peer_manager_header();
    h->set_latency_first(p_.ctx->use_latency_first());
    h->set_exit_node(exit_node);
  }

  std::vector<CoreError> errs;
  for (size_t i = 0; i < dsts.size(); ++i) {
    const uint32_t dst = dsts[i];
    if (dsts.size() == 1) mark_p2p_demand(dst);
    if (auto r = check_p2p_only(dst); !r) {
      errs.push_back(r.error());
      continue;
    }
    ZCPacket copy = i + 1 == dsts.size() ? std::move(packet) : packet.clone();
    auto h = copy.mut_peer_manager_header();
    h->set_to_peer_id(dst);
    if (from_own_address && dst == p_.my_peer_id && !p_.ctx->is_local_virtual_ip(ip)) {
      h->set_flags(h->flags() | tunnel::PeerFlags::kNoProxy | tunnel::PeerFlags::kNotToNic);
    }
    tx_.self_tx_bytes.add(copy.size());
    tx_.self_tx_packets.add(1);
    if (auto r = co_await send_msg_internal(std::move(copy), dst, true); !r) errs.push_back(r.error());
  }
  if (logger().should_log(spdlog::level::trace)) {
    logger().trace("do send_msg in peer manager done dst_peers={}", fmt::join(dsts, ", "));
  }
  if (!errs.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < errs.size(); ++i) list += (i ? ", " : "") + errs[i].to_string();
    list += "]";
    logger().trace("send_msg has error errs={}", list);
    co_return core_error(CoreError::anyhow("send_msg has error: " + list));
  }
  co_return CoreResult<void>{};
}

}  // namespace tessarin::peers
