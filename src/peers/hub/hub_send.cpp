// The send direction of the packet hub: adapter to wire (and this node's
// own packets and RPC), and the hub's view of the node for its router.
// Every decision is the router's (packet_router.cpp); this file carries it
// out. Stages, on the task that hands the packet over (the adapter pump,
// a proxy, the RPC layer); no stage waits for room:
//   1. send_msg_by_ip: fill the peer header (from this node, type Data or
//      DataGso, forward counter 1);
//   2. the NIC-side pipeline: every consumer sees the packet; one may name
//      a peer in the header (the stream proxies and the own-address client
//      turn name this node itself, whose receive step takes it on);
//   3. router adapter_in (stages 10 to 12): the destinations and the
//      outbound ACL; no destination: drop, counted;
//   4. router adapter_out per destination: p2p-only rule, next hop (stage
//      9), seal, header flags; a lone super-packet its next hop cannot
//      carry whole is cut here (send_cut, hub_super.cpp: one block, each
//      piece sealed, the run into the connection's queue in one call);
//   5. seal(), the one sealing stage: compress, then the key the verdict
//      names (the network key here; Hop: the connection's session at its
//      writer; Session: the relay map in carry()), once for every copy;
//   6. carry(), per copy with its flags: the neighbour connection's bounded
//      queue, the foreign client's connection, or the relay map (seals end
//      to end; at most 32 packets wait behind a running handshake, and
//      leave by the route's next hop when it ends); a full queue drops and
//      counts (next_hop_full, handshake_queue_full), as does a next hop
//      gone (no_route);
//   7. hand-off: an idle connection (empty queue, no write running) is
//      written by the sender itself, without blocking (tunnel/mpsc.cpp);
//      otherwise the connection's writer task takes the queue to its
//      tunnel (sealing the hop there in secure mode).
// send_msg (this node's own packets, e.g. the stream proxies' carriers):
// p2p demand, router own_out, seal (5), carry (6).
// send_rpc: router rpc_out (stage 13), seal (5), carry (6).
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "peers/hub/packet_hub.h"

TESSARIN_LOGGER("tessarin::peers::peer_manager")

namespace tessarin::peers {
namespace asio = boost::asio;
using tunnel::PacketType;
using tunnel::ZCPacket;

namespace {

constexpr auto kP2pDemandWindow = std::chrono::seconds(30);

CoreError route_error() { return {CoreErrorKind::RouteError, ""}; }

bool conn_carries_whole(const std::shared_ptr<Peer>& peer) {
  if (!peer) return false;
  const auto conn = peer->preferred_conn();
  return conn && conn->carries_super_packets();
}

}  // namespace

class PacketHub::HubView final : public RouterView {
 public:
  explicit HubView(const PacketHub& hub) : h_(hub), p_(hub.p_) {}

  bool is_neighbour(uint32_t peer) const override { return p_.peer_map->has_peer(peer); }
  bool is_client_peer(uint32_t peer) const override { return p_.foreign_client && p_.foreign_client->has_peer(peer); }
  std::optional<uint32_t> gateway(uint32_t dst, NextHopPolicy policy) const override {
    return p_.peer_map->get_gateway_peer_id(dst, policy);
  }
  std::optional<uint32_t> owner(const asio::ip::address& ip) const override {
    return p_.peer_map->get_peer_id_by_ip(ip);
  }
  std::optional<uint32_t> public_ipv6_provider() const override { return p_.peer_map->public_ipv6_provider(); }
  void routed_peers(bool v4, boost::container::small_vector<uint32_t, 4>& out) const override {
    if (v4) {
      const auto routes = p_.peer_map->list_routes();
      if (routes.empty()) return;
      for (const auto& e : routes.front()->list_routes()) {
        if (e.peer_id != p_.my_peer_id && e.ipv4_addr) out.push_back(e.peer_id);
      }
      return;
    }
    std::set<uint32_t> ids;
    for (const auto& route : p_.peer_map->list_routes()) {
      for (const auto& e : route->list_routes()) ids.insert(e.peer_id);
    }
    out.assign(ids.begin(), ids.end());
  }
  bool carries_whole(uint32_t peer) const override { return conn_carries_whole(p_.peer_map->get_peer_by_id(peer)); }
  bool takes_cut_runs(uint32_t peer) const override { return h_.takes_cut_runs(peer); }
  std::optional<bool> announces_public_server(uint32_t peer) const override {
    const auto info = p_.peer_map->get_route_peer_info(peer);
    if (!info || !info->feature_flag) return std::nullopt;
    return info->feature_flag->is_public_server;
  }
  std::optional<uint32_t> my_id_in_foreign(const std::string& network) const override {
    return p_.foreign_host ? p_.foreign_host->my_peer_id_in(network) : std::nullopt;
  }
  std::optional<uint32_t> hosting_node(const std::string& network, uint32_t id_there) const override {
    return p_.foreign_host ? p_.foreign_host->hosting_node(network, id_there) : std::nullopt;
  }
  bool reaches_through(const std::string& network, uint32_t peer, uint32_t via) const override {
    return p_.foreign_host && p_.foreign_host->reaches_through(network, peer, via);
  }
  std::optional<uint32_t> first_exit_node(bool v4) const override {
    return h_.exit_nodes_.with([&](const auto& nodes) -> std::optional<uint32_t> {
      for (const auto& n : nodes) {
        if (n.is_v4() != v4) continue;
        if (auto id = owner(n)) return id;
      }
      return std::nullopt;
    });
  }
  bool owns_exit_node(uint32_t peer) const override {
    return h_.exit_nodes_.with([&](const auto& nodes) {
      return std::ranges::any_of(nodes, [&](const auto& n) { return owner(n) == peer; });
    });
  }
  std::optional<asio::ip::network_v4> ipv4() const override { return p_.ctx->get_ipv4(); }
  std::optional<asio::ip::network_v6> ipv6() const override { return p_.ctx->get_ipv6(); }
  bool in_virtual_network(const asio::ip::address& ip) const override { return p_.ctx->is_ip_in_virtual_network(ip); }
  bool is_own_address(const asio::ip::address& ip) const override { return p_.ctx->is_local_virtual_ip(ip); }
  bool relay_data_disabled() const override { return p_.ctx->flags_snapshot()->disable_relay_data; }
  bool p2p_only() const override { return p_.ctx->flags_snapshot()->p2p_only; }
  bool latency_first() const override { return p_.ctx->use_latency_first(); }

 private:
  const PacketHub& h_;
  const PacketHubParams& p_;
};

namespace {

RouterParams router_params(const PacketHubParams& p) {
  const auto sm = p.ctx->config().get_secure_mode();
  const bool secure = sm && sm->enabled;
  const auto id = p.ctx->get_network_identity();
  return {.my_peer_id = p.my_peer_id,
          .secure_mode = secure,
          .encryption_on = p.ctx->flags_snapshot()->enable_encryption,
          .credential_node = secure && (!id.network_secret || id.network_secret->empty())};
}

}  // namespace

PacketHub::PacketHub(PacketHubParams p)
    : p_(std::move(p)),
      algo_(tunnel::compression_algo_from_pb(p_.ctx->flags_snapshot()->data_compress_algo)
                .value_or(tunnel::CompressorAlgo::None)),
      router_(router_params(p_)),
      view_(std::make_unique<HubView>(*this)),
      rx_(*p_.ctx) {
  exit_nodes_.with([&](auto& v) { v = p_.ctx->config().get_exit_nodes(); });
  auto stats = p_.ctx->get_stats_manager();
  const node::LabelSet labels{{"network_name", p_.ctx->get_network_identity().network_name}};
  tx_.self_tx_packets = stats->get_counter("traffic_packets_self_tx", labels);
  tx_.self_tx_bytes = stats->get_counter("traffic_bytes_self_tx", labels);
  tx_.tx_before = stats->get_counter("compression_bytes_tx_before", labels);
  tx_.tx_after = stats->get_counter("compression_bytes_tx_after", labels);
  tx_.super_packets_cut = stats->get_counter("traffic_super_packets_cut", labels);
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

CoreResult<void> PacketHub::seal(ZCPacket& packet, const Verdict& v) {
  if (v.compress) {
    if (auto r = tunnel::compress_packet(packet, algo_); !r) {
      return core_error(CoreError::anyhow(fmt::format("compress failed: {}", r.error())));
    }
  }
  if (v.seal != Seal::Network) return {};  // Hop: the connection; Session: the relay map, in carry()
  if (auto r = p_.encryptor->encrypt(packet); !r) {
    return core_error(CoreError::anyhow(fmt::format("encrypt failed: {}", r.error())));
  }
  return {};
}

asio::awaitable<bool> PacketHub::open(ZCPacket& packet, const Verdict& v) {
  switch (v.open) {
    case Seal::None:
    case Seal::Hop: break;  // the connection opened it
    case Seal::Network:
      if (auto r = p_.encryptor->decrypt(packet); !r) {
        logger().error("decrypt failed e={}", r.error());
        co_return false;
      }
      break;
    case Seal::Session: {
      auto r = co_await p_.relay->decrypt_if_needed(packet);
      if (!r) {
        logger().error("secure decrypt failed e={}", r.error());
        co_return false;
      }
      if (!*r) {
        logger().error("secure session not found");
        co_return false;
      }
      break;
    }
  }
  co_return true;
}

asio::awaitable<CoreResult<void>> PacketHub::carry(ZCPacket packet, const Verdict& v, bool record_metrics) {
  if (!v.is(Verdict::Kind::Send)) {
    if (v.reason) drops_.add(*v.reason);
    if (v.reason == HubDrop::NoRoute) logger().trace("no next hop toward peer dst_peer_id={}", v.dst);
    co_return core_error(route_error());
  }
  const uint8_t type = packet.try_peer_manager_header()->packet_type();
  const size_t len = packet.size();
  CoreResult<void> r;
  switch (v.path) {
    case Path::Neighbour: r = co_await p_.peer_map->send_msg_directly(std::move(packet), v.via); break;
    case Path::Client: r = co_await p_.foreign_client->send_msg(std::move(packet), v.via); break;
    case Path::Host: r = core_error(route_error()); break;  // only a hosted network's view answers it
    case Path::Session: {
      auto sent = co_await p_.relay->send_msg(std::move(packet), v.dst, v.policy, v.via);
      if (!sent) r = core_error(relay_send_error(sent.error()));
      break;
    }
  }
  if (!r) drops_.add_failed(r.error());
  if (r && record_metrics && p_.metrics) co_await p_.metrics->record_tx(v.dst, len, type);
  co_return r;
}

void PacketHub::forward_run(uint32_t via, std::span<ZCPacket> run) {
  const auto refused = p_.peer_map->send_run(run, via);
  if (!refused) {
    drops_.add_failed(refused.error(), run.size());
    logger().debug("forward of {} packets to {} failed e={}", run.size(), via, refused.error());
    return;
  }
  for (size_t i = 0; i < *refused; ++i) drops_.add(HubDrop::NextHopFull);
}

asio::awaitable<CoreResult<void>> PacketHub::send_msg(ZCPacket packet, uint32_t dst) {
  mark_p2p_demand(dst);
  const auto h = packet.try_peer_manager_header();
  if (!h) co_return core_error(CoreError::anyhow("packet without peer manager header"));
  const auto policy = h->is_latency_first() ? NextHopPolicy::LeastCost : NextHopPolicy::LeastHop;
  const auto v = router_.own_out(*view_, dst, policy);
  if (!v.is(Verdict::Kind::Send)) co_return co_await carry(std::move(packet), v, true);
  tx_.tx_before.add(packet.size());
  if (auto r = seal(packet, v); !r) {
    drops_.add(HubDrop::CipherFailed);
    co_return r;
  }
  const size_t len = packet.size();
  tx_.tx_after.add(len);
  auto r = co_await carry(std::move(packet), v, true);
  if (r) {
    tx_.self_tx_bytes.add(len);
    tx_.self_tx_packets.add(1);
  }
  co_return r;
}

asio::awaitable<Result<void>> PacketHub::send_rpc(ZCPacket packet, uint32_t dst) {
  const auto v = router_.rpc_out(*view_, dst);
  if (!v.is(Verdict::Kind::Send)) {
    co_return std::unexpected(
        CoreError(CoreErrorKind::RouteError, fmt::format("no next hop toward peer {}", dst)).to_error());
  }
  if (auto r = seal(packet, v); !r) {
    drops_.add(HubDrop::CipherFailed);
    co_return std::unexpected(r.error().to_error());
  }
  auto r = co_await carry(std::move(packet), v, false);
  if (!r) co_return std::unexpected(r.error().to_error());
  co_return Result<void>{};
}

namespace {

void addressed(ZCPacket& packet, uint32_t dst, uint8_t flags) {
  auto h = packet.mut_peer_manager_header();
  h->set_to_peer_id(dst);
  h->set_flags(h->flags() | flags);
}

// One error that lists the failures of a send to several peers.
CoreResult<void> joined(const std::vector<CoreError>& errs) {
  if (errs.empty()) return {};
  std::string list = "[";
  for (size_t i = 0; i < errs.size(); ++i) list += (i ? ", " : "") + errs[i].to_string();
  list += "]";
  logger().trace("send_msg has error errs={}", list);
  return core_error(CoreError::anyhow("send_msg has error: " + list));
}

}  // namespace

asio::awaitable<CoreResult<void>> PacketHub::send_msg_by_ip(ZCPacket packet, asio::ip::address ip,
                                                            bool from_own_address, PacketType type) {
  if (logger().should_log(spdlog::level::trace)) {
    logger().trace("do send_msg in peer manager, msg: {}, ip_addr: {}", packet.debug_string(), ip.to_string());
  }
  packet.fill_peer_manager_hdr(p_.my_peer_id, 0, type);
  co_await pipelines_.walk_nic(packet);
  const auto acl = p_.ctx->get_acl_filter();
  auto fan = router_.adapter_in(*view_, packet, ip, acl.get());
  if (fan.drop) {
    drops_.add(*fan.drop);
    if (logger().should_log(spdlog::level::trace)) logger().trace("no peer id for ip: {}", ip.to_string());
    co_return CoreResult<void>{};
  }
  if (fan.dsts.empty()) co_return CoreResult<void>{};  // the ACL refused every destination
  // The router's verdict for every destination, before anything is sealed
  // (a super-packet may be cut first). At most a few: on the stack.
  const bool super_packet = type == PacketType::DataGso;
  boost::container::small_vector<Verdict, 4> verdicts;
  for (uint32_t dst : fan.dsts) {
    verdicts.push_back(router_.adapter_out(*view_, fan, dst, ip, super_packet, from_own_address));
  }
  const auto& dsts = fan.dsts;
  if (dsts.size() == 1) mark_p2p_demand(dsts.front());
  if (fan.as_is) co_return co_await carry(std::move(packet), verdicts.front(), true);
  if (verdicts.front().is(Verdict::Kind::Cut)) {
    co_return co_await send_cut(std::move(packet), verdicts.front(), verdicts.front().flags);
  }

  // One seal for every copy: the verdicts that send agree on it (compressed;
  // the network key in plain mode, the sessions' in secure mode).
  const auto sends = std::ranges::find_if(verdicts, [](const Verdict& v) { return v.is(Verdict::Kind::Send); });
  tx_.tx_before.add(packet.size());
  if (auto r = sends == verdicts.end() ? CoreResult<void>{} : seal(packet, *sends); !r) {
    drops_.add(HubDrop::CipherFailed);
    co_return r;
  }
  tx_.tx_after.add(packet.size());

  std::vector<CoreError> errs;
  for (size_t i = 0; i < dsts.size(); ++i) {
    const uint32_t dst = dsts[i];
    const Verdict& v = verdicts[i];
    if (!v.is(Verdict::Kind::Send)) {
      errs.push_back(route_error());
      if (v.reason) drops_.add(*v.reason);
      continue;
    }
    // The last destination takes the packet itself.
    ZCPacket copy = i + 1 == dsts.size() ? std::move(packet) : packet.clone();
    addressed(copy, dst, v.flags);
    tx_.self_tx_bytes.add(copy.size());
    tx_.self_tx_packets.add(1);
    auto r = co_await carry(std::move(copy), v, true);
    if (!r) errs.push_back(r.error());
  }
  if (logger().should_log(spdlog::level::trace)) {
    logger().trace("do send_msg in peer manager done dst_peers={}", fmt::join(dsts, ", "));
  }
  co_return joined(errs);
}

}  // namespace tessarin::peers
