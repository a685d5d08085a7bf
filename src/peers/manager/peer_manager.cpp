#include "peers/manager/peer_manager.h"

#include <algorithm>

#include <random>

#include "async/wall_clock.h"
#include "base/log.h"
#include "base/log_span.h"
#include "peers/hub/adapter_port.h"
#include "peers/conn/conn_admission.h"
#include "peers/manager/hub_route_iface.h"

TESSARIN_LOGGER("tessarin::peers::peer_manager")

namespace tessarin::peers {
namespace asio = boost::asio;

namespace {
constexpr size_t kShrinkAtFreeSlots = 17;

// The node's calls, both ways, are counted in its statistics.
rpc::PeerRpcManagerOptions counted(rpc::PeerRpcManagerOptions o, std::shared_ptr<node::StatsManager> stats) {
  o.client.stats = stats;
  o.server.stats = std::move(stats);
  return o;
}

CoreResult<void> check_remote_addr(const tunnel::Tunnel& tunnel, const node::GlobalCtx& ctx) {
  const auto info = tunnel.info();
  if (!info) return core_error(CoreError::anyhow("tunnel info is not set"));
  if (!info->remote_addr) return core_error(CoreError::anyhow("tunnel info remote addr is not set"));
  const Url& url = *info->remote_addr;
  if (url.scheme() == "ring") return {};
  // Host names are not resolved here: only an address literal can be told
  // to lie inside the virtual network without a blocking lookup.
  const auto ip = url.ip();
  if (!ip) return {};
  if (ip->is_loopback()) return {};
  if (ctx.is_ip_in_virtual_network(*ip)) {
    return core_error(CoreError::anyhow(
        fmt::format("tunnel src {} is from the same network (ignore this error please)", ip->to_string())));
  }
  return {};
}
}  // namespace

PeerManager::PeerManager(PeerManagerParams params)
    : p_(std::move(params)), my_peer_id_(p_.my_peer_id),
      peer_map_(std::make_shared<PeerMap>(p_.deps.ctx, p_.deps.ex, p_.packet_recv_chan, p_.my_peer_id)),
      tasks_(p_.deps.ex) {
  const auto& ctx = p_.deps.ctx;
  const auto flags = ctx->flags_snapshot();
  if (p_.encryptor) {
    encryptor_ = p_.encryptor;
  } else if (flags->enable_encryption) {
    const auto k128 = ctx->derive_key_128();
    const auto k256 = ctx->derive_key_256();
    encryptor_ = create_encryptor(flags->encryption_algorithm, k128, k256);
  } else {
    encryptor_ = create_null_cipher();
  }
  metrics_ = std::make_shared<TrafficMetrics>(ctx->get_stats_manager(), ctx->get_network_identity().network_name,
                                              make_instance_id_resolver(peer_map_), my_peer_id_);
  relay_ = RelayPeerMap::create(RelayPeerMapParams{.peer_map = peer_map_,
                                                   .foreign_network_client = p_.foreign_client,
                                                   .ctx = ctx,
                                                   .my_peer_id = my_peer_id_,
                                                   .session_store = p_.deps.sessions});
  adapter_outbox_ = std::make_shared<nic::AdapterOutbox>(p_.nic_channel_capacity, p_.adapter_lanes);
  rpc_chan_ = std::make_shared<async::Channel<tunnel::ZCPacket>>(p_.rpc_channel_capacity);
  hub_ = std::make_shared<PacketHub>(PacketHubParams{.my_peer_id = my_peer_id_,
                                                     .ctx = ctx,
                                                     .peer_map = peer_map_,
                                                     .foreign_host = p_.foreign_host,
                                                     .foreign_client = p_.foreign_client,
                                                     .relay = relay_,
                                                     .encryptor = encryptor_,
                                                     .metrics = metrics_,
                                                     .packet_recv_chan = p_.packet_recv_chan,
                                                     .adapter_outbox = adapter_outbox_});
  adapter_port_ = std::make_shared<AdapterPort>(hub_, adapter_outbox_);
  rpc_transport_ = std::make_shared<HubRpcTransport>(hub_, rpc_chan_, my_peer_id_);
  rpc_ = std::make_unique<rpc::PeerRpcManager>(p_.deps.ex, rpc_transport_,
                                               counted(p_.rpc_options, ctx->get_stats_manager()));
  if (p_.foreign_host) {
    p_.foreign_host->set_home_routes([weak = std::weak_ptr<PeerMap>(peer_map_)] {
      auto map = weak.lock();
      return map ? map->list_routes() : std::vector<std::shared_ptr<RouteTrait>>{};
    });
  }
}

std::function<bool(uint32_t, const tunnel::ZCPacket&)> PeerManager::carrier_gate() const {
  return [weak = std::weak_ptr<PacketHub>(hub_)](uint32_t via, const tunnel::ZCPacket& packet) {
    auto hub = weak.lock();
    return hub && hub->admit_carrier(via, packet);
  };
}

PeerManager::~PeerManager() { stop(); }

asio::awaitable<void> PeerManager::say_goodbye() {
  std::vector<std::shared_ptr<PeerConn>> conns;
  for (const auto& map : {peer_map_, foreign_client_peer_map()}) {
    if (!map) continue;
    for (uint32_t id : map->list_peers()) {
      if (auto peer = map->get_peer_by_id(id)) {
        auto more = peer->conns();
        conns.insert(conns.end(), more.begin(), more.end());
      }
    }
  }
  for (const auto& conn : conns) conn->say_goodbye();
  // Each farewell leaves with its connection's next write; a stalled one
  // must not hold up the stop.
  auto clock = p_.deps.ctx->clock();
  const auto until = clock->now() + kGoodbyeWait;
  while (clock->now() < until &&
         !std::all_of(conns.begin(), conns.end(), [](const auto& c) { return c->goodbye_sent() || c->is_closed(); })) {
    co_await clock->sleep_for(kGoodbyePoll);
  }
  for (const auto& conn : conns) conn->signal_closed();
}

void PeerManager::set_route(std::shared_ptr<RouteTrait> route, RouteOpener open) {
  route_ = std::move(route);
  open_route_ = std::move(open);
}

std::shared_ptr<RouteInterface> PeerManager::make_route_interface() const {
  return std::make_shared<HubRouteInterface>(peer_map_, p_.foreign_client, p_.foreign_host, my_peer_id_,
                                             p_.deps.ctx->clock());
}

asio::awaitable<CoreResult<void>> PeerManager::send_msg(tunnel::ZCPacket packet, uint32_t dst) {
  return hub_->send_msg(std::move(packet), dst);
}

asio::awaitable<CoreResult<void>> PeerManager::send_msg_by_ip(tunnel::ZCPacket packet, asio::ip::address ip,
                                                              bool from_own_address, tunnel::PacketType type) {
  return hub_->send_msg_by_ip(std::move(packet), ip, from_own_address, type);
}

bool PeerManager::carries_whole(const asio::ip::address& ip) const { return hub_->carries_whole(ip); }

asio::awaitable<std::optional<tunnel::ZCPacket>> PeerManager::recv_for_nic() {
  auto guard = co_await nic_recv_mu_.lock();
  co_return co_await adapter_outbox_->recv();
}

asio::awaitable<void> PeerManager::add_packet_process_pipeline(std::shared_ptr<PeerPacketFilter> filter) {
  return hub_->pipelines().add_peer_filter(std::move(filter));
}

asio::awaitable<void> PeerManager::add_nic_packet_process_pipeline(std::shared_ptr<NicPacketFilter> filter) {
  return hub_->pipelines().add_nic_filter(std::move(filter));
}

std::optional<uint32_t> PeerManager::foreign_network_my_peer_id(const std::string& network) {
  return p_.foreign_host ? p_.foreign_host->my_peer_id_in(network) : std::nullopt;
}

uint32_t PeerManager::reserve_peer_id_for_network(const std::string& network) {
  return *reserved_ids_.get_or_insert(network, [] {
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::make_shared<const uint32_t>(static_cast<uint32_t>(rng()));
  });
}

void PeerManager::release_reservation(const std::string& network) {
  reserved_ids_.erase(network);
  if (reserved_ids_.capacity() - reserved_ids_.size() >= kShrinkAtFreeSlots) reserved_ids_.shrink();
}

asio::awaitable<CoreResult<void>> PeerManager::add_new_peer_conn(std::shared_ptr<PeerConn> conn) {
  const auto& sm = p_.deps.ctx->config().get_secure_mode();
  const bool own_secure = sm && sm->enabled;
  const bool conn_secure = !conn->remote_static_pubkey().empty();
  if (own_secure != conn_secure) {
    co_return core_error({CoreErrorKind::SecretKeyError, "same-network peers must use the same secure mode"});
  }
  if (auto r = check_network_identity(*conn, p_.deps.ctx->get_network_identity()); !r) co_return r;
  conn->set_carrier_gate(carrier_gate());
  conn->set_relayed_gate(peer_map_->relayed_gate());
  co_return co_await peer_map_->add_new_peer_conn(std::move(conn));
}

asio::awaitable<CoreResult<void>> PeerManager::add_tunnel_as_server(tunnel::TunnelPtr tunnel,
                                                                   bool is_directly_connected) {
  auto r = co_await accept_tunnel(std::move(tunnel), is_directly_connected);
  if (!r) {
    const auto reason = classify_accept_failure(r.error());
    accept_failures_.add(reason);
    // Strangers decide how often this happens.
    logger().debug("accept tunnel failed ({}): {}", to_string(reason), r.error());
    uint64_t held = 0;
    if (accept_logs_[static_cast<size_t>(reason)].take(p_.deps.ctx->clock()->now(), held)) {
      logger().info("accept tunnel failed ({}): {} since the last report", to_string(reason), held + 1);
    }
  }
  co_return r;
}

asio::awaitable<CoreResult<void>> PeerManager::accept_tunnel(tunnel::TunnelPtr tunnel, bool is_directly_connected) {
  const log::Span span(logger(), spdlog::level::trace, "add_tunnel_as_server", [&] {
    const auto info = tunnel->info();
    return fmt::format("tunnel={} is_directly_connected={}",
                       info && info->remote_addr ? info->remote_addr->str() : std::string("None"),
                       is_directly_connected);
  });
  // Per accepted tunnel, whoever sent it: debug only.
  logger().debug("add tunnel as server start");
  logger().debug("check remote addr not from virtual network");
  if (auto r = check_remote_addr(*tunnel, *p_.deps.ctx); !r) co_return r;
  auto conn = PeerConn::create(my_peer_id_, p_.deps, std::move(tunnel), std::nullopt, p_.packet_recv_chan);
  std::optional<std::string> foreign_network;
  auto hs = co_await conn->do_handshake_as_server_ext(*this, foreign_network);
  struct Release {
    PeerManager* self;
    std::optional<std::string>* network;
    ~Release() {
      if (*network) self->release_reservation(**network);
    }
  } release{this, &foreign_network};
  if (!hs) co_return hs;

  CoreResult<void> r;
  const auto own = p_.deps.ctx->get_network_identity();
  if (conn->get_network_identity().network_name == own.network_name) {
    // Count before admitting: a peer may not pile up connections.
    const size_t cur = peer_map_->open_conn_count(conn->get_peer_id());
    if (cur >= p_.max_direct_conns_per_peer) {
      co_return core_error(
          CoreError::anyhow(fmt::format("too many direct conns, cur: {}, max: {}", cur, p_.max_direct_conns_per_peer)));
    }
    conn->set_not_directly_connected(!is_directly_connected);
    r = co_await add_new_peer_conn(std::move(conn));
  } else if (p_.foreign_host) {
    // Private mode hosts only networks whose peers proved this node's secret.
    if (p_.deps.ctx->flags_snapshot()->private_mode) {
      const std::string network = conn->get_network_identity().network_name;
      const bool credential = p_.foreign_host->trusts_credential(network, conn->remote_static_pubkey());
      if (!proves_own_secret(*conn, *p_.deps.ctx, credential)) {
        co_return core_error(
            {CoreErrorKind::SecretKeyError, "private mode is turned on, foreign network secret mismatch"});
      }
    }
    conn->set_not_directly_connected(!is_directly_connected);
    r = co_await p_.foreign_host->add_peer_conn(std::move(conn));
  } else {
    r = core_error(CoreError::anyhow("foreign network is not hosted here"));
  }
  if (r) logger().info("add tunnel as server done");
  co_return r;
}

asio::awaitable<CoreResult<std::pair<uint32_t, ConnId>>> PeerManager::add_client_tunnel(
    tunnel::TunnelPtr tunnel, std::optional<uint32_t> expected_peer_id, bool is_directly_connected) {
  auto conn = PeerConn::create(my_peer_id_, p_.deps, std::move(tunnel), expected_peer_id, p_.packet_recv_chan);
  if (auto hs = co_await conn->do_handshake_as_client(); !hs) co_return std::unexpected(hs.error());
  conn->set_not_directly_connected(!is_directly_connected);
  const uint32_t peer_id = conn->get_peer_id();
  const ConnId conn_id = conn->get_conn_id();
  CoreResult<void> r;
  if (conn->get_network_identity().network_name == p_.deps.ctx->get_network_identity().network_name) {
    r = co_await add_new_peer_conn(std::move(conn));
  } else if (p_.foreign_client) {
    conn->set_carrier_gate(carrier_gate());
    // Members of this network reach it through the relay: this network's
    // route says which of them it may speak for.
    conn->set_relayed_gate(peer_map_->relayed_gate());
    r = co_await p_.foreign_client->add_new_peer_conn(std::move(conn));
  } else {
    r = core_error(CoreError::anyhow("no foreign network client for a shared node"));
  }
  if (!r) co_return std::unexpected(r.error());
  co_return std::pair{peer_id, conn_id};
}

}  // namespace tessarin::peers
