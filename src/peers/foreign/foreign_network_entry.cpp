#include "peers/foreign/foreign_network_entry.h"

#include <chrono>

#include <fmt/format.h>

#include "async/periodic.h"
#include "base/log.h"
#include "config/toml_config_loader.h"
#include "crypto/primitives.h"
#include "peers/foreign/foreign_network_rpc.h"
#include "peers/map/peer_rpc_service.h"

TESSARIN_LOGGER("tessarin::peers::foreign_network_manager")

namespace tessarin::peers {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kRelayEvictInterval = 30s;

// The entry's own configuration: the hosted network's identity, this node's
// host name behind a prefix, secure mode, mapped listeners and flags (relay
// of stream proxies as this node allows it for foreign networks).
config::TomlConfigLoader derive_config(const node::GlobalCtx& node_ctx, const config::NetworkIdentity& network) {
  config::TomlConfigLoader cfg;
  cfg.set_network_identity(network);
  cfg.set_hostname("PublicServer_" + node_ctx.get_hostname());
  cfg.set_secure_mode(node_ctx.config().get_secure_mode());
  cfg.set_mapped_listeners(node_ctx.config().get_mapped_listeners());
  // The STUN collector is shared with this node, which takes its servers
  // from the context's configuration: keep this node's list.
  cfg.set_stun_servers(node_ctx.config().get_stun_servers());
  cfg.set_stun_servers_v6(node_ctx.config().get_stun_servers_v6());
  auto flags = node_ctx.get_flags();
  flags.disable_relay_kcp = !flags.enable_relay_foreign_network_kcp;
  flags.disable_relay_quic = !flags.enable_relay_foreign_network_quic;
  (void)cfg.set_flags(flags);
  return cfg;
}

// The route's view of a hosted network: its directly connected peers, and
// the other nodes of this node's network that genuinely host it too
// (reached through foreign-network packets), so the route syncs with them as
// neighbours.
class EntryRouteInterface final : public RouteInterface {
 public:
  EntryRouteInterface(std::weak_ptr<PeerMap> map, uint32_t my_peer_id, std::shared_ptr<VouchedHosts> hosts)
      : map_(std::move(map)), my_peer_id_(my_peer_id), hosts_(std::move(hosts)) {}

  asio::awaitable<std::vector<RoutePeerId>> list_peers() override {
    std::vector<RoutePeerId> out;
    auto map = map_.lock();
    if (!map) co_return out;
    for (uint32_t id : map->list_peers())
      if (map->open_conn_count(id) > 0) out.push_back(id);
    for (uint32_t id : hosts_->ids())
      if (id != my_peer_id_ && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    co_return out;
  }
  RoutePeerId my_peer_id() const override { return my_peer_id_; }
  bool need_periodic_requery_peers() const override { return true; }
  asio::awaitable<void> close_peer(RoutePeerId peer) override {
    if (auto map = map_.lock(); map && map->get_peer_by_id(peer)) map->close_peer(peer);
    co_return;
  }
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> get_peer_pinned_key(RoutePeerId peer) override {
    auto map = map_.lock();
    auto p = map ? map->get_peer_by_id(peer) : nullptr;
    co_return p ? p->pinned_public_key() : std::nullopt;
  }
  asio::awaitable<std::uint32_t> get_peer_identity_type(RoutePeerId peer) override {
    auto map = map_.lock();
    auto p = map ? map->get_peer_by_id(peer) : nullptr;
    if (!p) co_return kUnknownPeerKind;
    auto kind = p->pinned_identity_type();
    co_return kind ? static_cast<std::uint32_t>(*kind) : kUnknownPeerKind;
  }
  asio::awaitable<ForeignNetworkRouteMap> list_foreign_network_route_infos() override {
    co_return ForeignNetworkRouteMap{};
  }

 private:
  const std::weak_ptr<PeerMap> map_;
  const uint32_t my_peer_id_;
  const std::shared_ptr<VouchedHosts> hosts_;
};

// One relay budget per hosted network: another network of the same name
// must not spend this one's. Keyed by a hash of the digest, never the digest.
std::string bucket_name(const config::NetworkIdentity& network) {
  std::string out = network.network_name + "#";
  if (auto d = network.effective_digest()) {
    const auto h = crypto::sha256(crypto::ByteSpan(d->data(), d->size()));
    for (size_t i = 0; i < 16; ++i) out += fmt::format("{:02x}", h[i]);
  }
  return out;
}

}  // namespace

std::string identity_text(const config::NetworkIdentity& identity) {
  std::string fp = "none";
  if (auto d = identity.effective_digest()) {
    const auto h = crypto::sha256(crypto::ByteSpan(d->data(), d->size()));
    fp = fmt::format("{:02x}{:02x}{:02x}{:02x}", h[0], h[1], h[2], h[3]);
  }
  return fmt::format("network_name: {}, digest: {}", identity.network_name, fp);
}

std::shared_ptr<ForeignNetworkEntry> ForeignNetworkEntry::create(ForeignEntryParams params) {
  return std::make_shared<ForeignNetworkEntry>(Private{}, std::move(params));
}

ForeignNetworkEntry::ForeignNetworkEntry(Private, ForeignEntryParams params) : p_(std::move(params)), tasks_(p_.ex) {
  const auto& node_ctx = *p_.node_ctx;
  node::GlobalCtx::Services services;
  services.clock = node_ctx.clock();
  services.make_stun_collector = [collector = node_ctx.get_stun_info_collector()] { return collector; };
  ctx_ = node::GlobalCtx::create(p_.ex, derive_config(node_ctx, p_.network), std::move(services));
  for (const auto& url : node_ctx.get_running_listeners()) ctx_->add_running_listener(url);
  auto ff = ctx_->get_feature_flags();
  ff.is_public_server = true;
  ctx_->set_feature_flags(ff);
  ctx_->set_avoid_relay_data(wanted_avoid_relay_data());

  packet_chan_ = std::make_shared<PacketInbox>(kForeignPacketChannelCapacity);
  rpc_chan_ = std::make_shared<async::Channel<tunnel::ZCPacket>>(kForeignRpcChannelCapacity);
  peer_map_ = std::make_shared<PeerMap>(ctx_, p_.ex, packet_chan_, p_.my_peer_id);
  drops_->bind(*node_ctx.get_stats_manager(), p_.network.network_name);
  metrics_ = std::make_shared<TrafficMetrics>(node_ctx.get_stats_manager(), p_.network.network_name,
                                              make_foreign_instance_id_resolver(peer_map_), p_.my_peer_id);
  relay_ = RelayPeerMap::create(RelayPeerMapParams{
      .peer_map = peer_map_, .foreign_network_client = nullptr, .ctx = ctx_, .my_peer_id = p_.my_peer_id,
      .session_store = p_.sessions});
  auto transport = std::make_shared<ForeignNetworkRpcTransport>(peer_map_, rpc_chan_, p_.my_peer_id);
  rpc_ = std::make_unique<rpc::PeerRpcManager>(p_.ex, std::move(transport));
  // Members ask the relay for its addresses as they ask each other.
  register_direct_connector_service(*rpc_->rpc_registry(), ctx_);

  hosts_ = std::make_shared<VouchedHosts>(
      p_.network.network_name, p_.network.effective_digest(), ctx_->clock(), p_.home_routes,
      [owners = p_.owners, name = p_.network.network_name] {
        return owners ? owners(name, std::nullopt) : std::vector<uint32_t>{};
      });

  const uint64_t limit = node_ctx.get_flags().foreign_relay_bps_limit;
  if (limit != std::numeric_limits<uint64_t>::max()) {
    const uint64_t rate = std::max(limit, node::kMinLimiterRate);
    bucket_ = node_ctx.get_token_bucket_manager()->get_or_create(
        bucket_name(p_.network), node::TokenBucketParams{.capacity = rate, .fill_rate = rate, .refill_period = 10ms});
  }
}

ForeignNetworkEntry::~ForeignNetworkEntry() {
  stop();
  logger().debug("drop foreign network entry self.my_peer_id={} self.network={}", p_.my_peer_id,
                 identity_text(p_.network));
}

bool ForeignNetworkEntry::wanted_avoid_relay_data() const {
  const bool own = p_.node_ctx->get_feature_flags().avoid_relay_data;
  const bool disabled = ctx_ && ctx_->flags_snapshot()->disable_relay_data;
  return (p_.relay_data_allowed ? own : true) || disabled;
}

bool ForeignNetworkEntry::reaches_through(uint32_t peer, uint32_t via) const {
  return peer_map_->get_gateway_peer_id(peer, NextHopPolicy::LeastHop) == via ||
         peer_map_->get_gateway_peer_id(peer, NextHopPolicy::LeastCost) == via;
}

std::vector<uint32_t> ForeignNetworkEntry::connected_peers() const {
  std::vector<uint32_t> out;
  for (uint32_t id : peer_map_->list_peers())
    if (peer_map_->open_conn_count(id) > 0) out.push_back(id);
  return out;
}

Result<void> ForeignNetworkEntry::start(const ForeignEntryServicesFactory& factory,
                                        const ForeignEntryPeerCenterFactory& center_factory) {
  if (started_.exchange(true)) return {};
  Plugged plugged;
  if (factory) {
    auto iface = std::make_shared<EntryRouteInterface>(peer_map_, p_.my_peer_id, hosts_);
    auto s = factory(ForeignEntryServiceParams{.ex = p_.ex, .ctx = ctx_, .my_peer_id = p_.my_peer_id,
                                               .rpc = rpc_.get(), .peer_map = peer_map_,
                                               .route_interface = std::move(iface)});
    if (!s) return std::unexpected(s.error());
    plugged.services = std::move(*s);
  }
  if (center_factory) plugged.peer_center = center_factory(shared_from_this());
  // stop() sets the flag before it takes these, so one of the two sees them.
  const bool stopped = plugged_.with([&](Plugged& p) {
    if (stopped_.load()) return true;
    p = plugged;
    return false;
  });
  if (stopped) {
    if (plugged.peer_center) plugged.peer_center->stop();
    if (plugged.services) plugged.services->stop();
    return make_error("foreign network entry stopped");
  }
  tasks_.spawn(recv_packet(shared_from_this()), "foreign network packet loop");
  async::spawn_periodic(tasks_, ctx_->clock(), kRelayEvictInterval,
                        async::while_alive(std::weak_ptr(relay_), [](RelayPeerMap& r) { r.evict_idle_peers(); }),
                        "relay_idle_eviction_loop", {.first = async::FirstStep::AfterInterval});
  tasks_.spawn(feature_flag_follower(weak_from_this(), p_.node_ctx->subscribe()), "feature flag follower");
  rpc_->run();
  if (plugged.peer_center) {
    // Without its center the network still works, on the route's own costs.
    if (auto r = plugged.peer_center->init(); !r) {
      logger().warn("peer center of foreign network not started: {} network={}", r.error(),
                    identity_text(p_.network));
    } else if (auto calc = plugged.peer_center->route_cost_calculator(); calc && plugged.services) {
      plugged.services->set_route_cost_fn(std::move(calc));
    }
  }
  return {};
}

void ForeignNetworkEntry::stop() {
  if (stopped_.exchange(true)) return;
  tasks_.stop();
  const auto plugged = plugged_.load();
  if (plugged.peer_center) plugged.peer_center->stop();
  if (plugged.services) plugged.services->stop();
  for (uint32_t id : peer_map_->list_peers()) peer_map_->close_peer(id);
  relay_->stop();
  packet_chan_->close();
  rpc_chan_->close();
  ctx_->stop();
}

asio::awaitable<void> ForeignNetworkEntry::feature_flag_follower(std::weak_ptr<ForeignNetworkEntry> weak,
                                                                 node::EventBusReceiver events) {
  for (;;) {
    auto ev = co_await events.recv();
    auto entry = weak.lock();
    if (!entry) co_return;
    if (!ev && ev.error().code == async::Errc::closed) co_return;
    // A lag is followed like an event: the flag is recomputed from the
    // current state, not from what was missed.
    entry->ctx_->set_avoid_relay_data(entry->wanted_avoid_relay_data());
  }
}

}  // namespace tessarin::peers
