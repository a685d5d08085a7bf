#include "peers/map/peer_map.h"

#include <algorithm>

#include <boost/uuid/uuid_io.hpp>

#include "base/log.h"
#include "peers/core/source_check.h"
#include "tunnel/framed.h"

TESSARIN_LOGGER("tessarin::peers::peer_map")

namespace tessarin::peers {
namespace asio = boost::asio;

namespace {
// The peer table gives its storage back once this many slots stand free.
constexpr size_t kShrinkAtFreeSlots = 17;
}  // namespace

PeerMap::PeerMap(std::shared_ptr<node::GlobalCtx> ctx, asio::any_io_executor ex, PacketRecvChan packet_recv_chan,
                 uint32_t my_peer_id)
    : ctx_(std::move(ctx)), ex_(ex), packet_recv_chan_(std::move(packet_recv_chan)), my_peer_id_(my_peer_id),
      tasks_(ex) {}

PeerMap::~PeerMap() {
  tasks_.stop();
  logger().debug("PeerMap is dropped self.my_peer_id={} network={}", my_peer_id_,
                 ctx_->get_network_identity().network_name);
}

asio::awaitable<CoreResult<void>> PeerMap::add_new_peer_conn(std::shared_ptr<PeerConn> conn) {
  const auto info = conn->get_conn_info();
  if (info.is_client && info.tunnel && info.tunnel->remote_addr) {
    const std::string url = info.tunnel->remote_addr->str();
    alive_client_urls_->with([&](auto& urls) { urls[url].push_back(conn->close_notifier()); });
    tasks_.spawn(watch_client_url(alive_client_urls_, conn->close_notifier(), url), "alive_client_url_watch");
  }
  if (!conn->has_relayed_gate()) conn->set_relayed_gate(relayed_gate());
  const uint32_t peer_id = conn->get_peer_id();
  for (;;) {
    // Get-or-insert under the shard lock: a concurrent first connection of
    // the same peer joins this peer instead of building a second one.
    auto peer = peers_.get_or_insert(peer_id, [&] { return Peer::create(peer_id, packet_recv_chan_, ctx_, ex_); });
    auto r = co_await peer->add_peer_conn(conn);
    if (!r && r.error().value() == Peer::kRetiredText) continue;  // let go meanwhile: look again
    if (!r) {
      // A peer built for this connection alone leaves again.
      if (peer->retire(/*only_if_empty=*/true)) {
        if (peers_.get(peer_id) == peer) peers_.erase(peer_id);
      }
      co_return r;
    }
    if (peer->take_announcement()) ctx_->issue_event(node::event::PeerAdded{peer_id});
    co_return r;
  }
}

asio::awaitable<void> PeerMap::watch_client_url(std::weak_ptr<ClientUrls> weak,
                                                std::shared_ptr<CloseNotifier> notifier, std::string url) {
  if (auto rx = notifier->subscribe()) (void)co_await rx->recv();
  auto urls = weak.lock();
  if (!urls) co_return;
  const size_t left = urls->with([&](auto& m) {
    auto it = m.find(url);
    if (it != m.end()) {
      std::erase(it->second, notifier);
      if (it->second.empty()) m.erase(it);
    }
    return m.size();
  });
  logger().debug("peer conn is closed, current alive conns: {} conn_id={}", left,
                 boost::uuids::to_string(notifier->conn_id()));
}

std::vector<uint32_t> PeerMap::list_peers() const {
  std::vector<uint32_t> out;
  peers_.for_each([&](uint32_t id, const std::shared_ptr<Peer>&) { out.push_back(id); });
  return out;
}

std::shared_ptr<Peer> PeerMap::get_peer_by_id(uint32_t peer_id) const { return peers_.get(peer_id); }

bool PeerMap::has_peer(uint32_t peer_id) const { return peer_id == my_peer_id_ || peers_.get(peer_id) != nullptr; }

std::optional<std::vector<PeerConnInfo>> PeerMap::list_peer_conns(uint32_t peer_id) const {
  auto peer = peers_.get(peer_id);
  if (!peer) return std::nullopt;
  return peer->list_peer_conns();
}

size_t PeerMap::open_conn_count(uint32_t peer_id) const {
  auto peer = peers_.get(peer_id);
  return peer ? peer->open_conn_count() : 0;
}

asio::awaitable<CoreResult<void>> PeerMap::send_msg_directly(tunnel::ZCPacket packet, uint32_t dst_peer_id) {
  if (dst_peer_id == my_peer_id_) {
    // Never waits for its own receive queue: full drops, and the caller counts it.
    auto sent = packet_recv_chan_->try_send(std::move(packet));
    if (sent) co_return CoreResult<void>{};
    if (sent.error().code == async::Errc::full) co_return core_error(next_hop_full());
    // Closed only while the node stops.
    logger().warn("send msg to self failed: channel closed");
    co_return core_error(CoreError::anyhow("send msg to self failed: channel closed"));
  }
  auto peer = peers_.get(dst_peer_id);
  if (!peer) {
    const auto text = fmt::format("peer map sengmsg directly no connected dst_peer_id: {}", dst_peer_id);
    logger().trace("{}", text);
    co_return core_error({CoreErrorKind::RouteError, text});
  }
  co_return co_await peer->send_msg(std::move(packet));
}

bool PeerMap::runs_as_data(const tunnel::ZCPacket& packet, uint32_t my_peer_id) {
  const auto hdr = packet.try_peer_manager_header();
  if (!hdr || hdr->from_peer_id() == my_peer_id) return false;
  const uint8_t type = hdr->packet_type();
  if (type != uint8_t(tunnel::PacketType::Data) && type != uint8_t(tunnel::PacketType::ForeignNetworkPacket))
    return false;
  const size_t at = packet.offsets().peer_manager_header_offset;
  return packet.size() >= at && packet.size() - at <= tunnel::kTcpMaxFrameBody;
}

CoreResult<size_t> PeerMap::send_run(std::span<tunnel::ZCPacket> run, uint32_t dst_peer_id) {
  const auto peer = peers_.get(dst_peer_id);
  const auto conn = peer ? peer->preferred_conn() : nullptr;
  if (!conn) return core_error({CoreErrorKind::PeerNoConnectionError, std::to_string(dst_peer_id)});
  const auto r = conn->send_run(run);
  if (!r) return core_error(CoreError::tunnel(r.error().to_string()));
  return r->packets;
}

void PeerMap::close_peer(uint32_t peer_id) {
  auto old = peers_.erase(peer_id);
  if (old) old->retire(/*only_if_empty=*/false);
  if (peers_.capacity() - peers_.size() >= kShrinkAtFreeSlots) peers_.shrink();
  ctx_->issue_event(node::event::PeerRemoved{peer_id});
  logger().info("peer is closed peer_id={} has_old_value={} peer_ref_counter={}", peer_id, old != nullptr,
                old ? fmt::format("Some({})", old.use_count()) : std::string("None"));
}

void PeerMap::clean_peer_without_conn() {
  std::vector<uint32_t> gone;
  for (uint32_t id : list_peers()) {
    auto conns = list_peer_conns(id);
    if (!conns || conns->empty()) gone.push_back(id);
  }
  for (uint32_t id : gone) close_peer(id);
}

bool PeerMap::is_client_url_alive(const Url& url) const {
  // A connection counts as gone from its close on, before this map's own
  // watcher has caught up: whoever hears of the close may redial at once.
  return alive_client_urls_->with([&](const auto& m) {
    auto it = m.find(url.str());
    return it != m.end() && std::any_of(it->second.begin(), it->second.end(),
                                        [](const auto& n) { return !n->is_closed(); });
  });
}

std::vector<StuckClientConn> PeerMap::stuck_client_conns() const {
  std::vector<std::shared_ptr<Peer>> peers;
  peers_.for_each([&](uint32_t, const std::shared_ptr<Peer>& p) { peers.push_back(p); });
  std::vector<StuckClientConn> out;
  for (const auto& peer : peers) {
    for (const auto& conn : peer->conns()) {
      const auto info = conn->tunnel_info();
      if (!conn->is_client() || conn->is_closed() || !info || !info->remote_addr) continue;
      if (conn->transport_stuck()) out.push_back({*info->remote_addr, peer->peer_id(), conn->get_conn_id()});
    }
  }
  return out;
}

std::vector<std::pair<uint32_t, ConnId>> PeerMap::stuck_client_conns(const Url& url) const {
  std::vector<std::pair<uint32_t, ConnId>> out;
  for (const auto& c : stuck_client_conns())
    if (c.url == url) out.emplace_back(c.peer_id, c.conn_id);
  return out;
}

void PeerMap::add_route(std::shared_ptr<RouteTrait> route) {
  routes_.with([&](auto& r) { r.push_back(std::move(route)); });
}

std::vector<std::shared_ptr<RouteTrait>> PeerMap::list_routes() const {
  return routes_.with([](const auto& r) { return r; });
}

std::optional<uint32_t> PeerMap::get_gateway_peer_id(uint32_t dst, NextHopPolicy policy) const {
  if (dst == my_peer_id_) return dst;
  if (policy == NextHopPolicy::LeastHop && peers_.get(dst)) return dst;
  return routes_.with([&](const auto& routes) -> std::optional<uint32_t> {
    for (const auto& route : routes) {
      if (auto hop = route->get_next_hop_with_policy(dst, policy)) return hop;
    }
    return std::nullopt;
  });
}

bool PeerMap::carries_from(uint32_t via, uint32_t src) const {
  return routes_.with([&](const auto& routes) {
    return std::ranges::any_of(routes, [&](const auto& route) { return route->carries_from(via, src); });
  });
}

std::function<bool(uint32_t, uint32_t)> PeerMap::relayed_gate() const {
  return [weak = weak_from_this()](uint32_t via, uint32_t from) {
    const auto map = weak.lock();
    return map && relayed_sender_plausible(*map, via, from);
  };
}

std::optional<uint32_t> PeerMap::get_peer_id_by_ip(const asio::ip::address& ip) const {
  return routes_.with([&](const auto& routes) -> std::optional<uint32_t> {
    for (const auto& route : routes) {
      if (auto id = route->get_peer_id_by_ip(ip)) return id;
    }
    return std::nullopt;
  });
}

std::optional<uint32_t> PeerMap::public_ipv6_provider() const {
  return routes_.with([](const auto& routes) -> std::optional<uint32_t> {
    if (routes.empty()) return std::nullopt;
    return routes.front()->get_public_ipv6_provider_peer_id();
  });
}

std::optional<pb::peer_rpc::RoutePeerInfo> PeerMap::get_route_peer_info(uint32_t peer_id) const {
  return routes_.with([&](const auto& routes) -> std::optional<pb::peer_rpc::RoutePeerInfo> {
    for (const auto& route : routes) {
      if (auto info = route->get_peer_info(peer_id)) return info;
    }
    return std::nullopt;
  });
}

asio::awaitable<CoreResult<void>> PeerMap::send_msg(tunnel::ZCPacket packet, uint32_t dst_peer_id,
                                                    NextHopPolicy policy) {
  auto gateway = get_gateway_peer_id(dst_peer_id, policy);
  if (!gateway) {
    co_return core_error(
        {CoreErrorKind::RouteError, fmt::format("peer map sengmsg no gateway for dst_peer_id: {}", dst_peer_id)});
  }
  co_return co_await send_msg_directly(std::move(packet), *gateway);
}

}  // namespace tessarin::peers
