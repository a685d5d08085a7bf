// The packet loop of one hosted foreign network: a driver of the packet
// router (packet_router.cpp) with the entry's view of the network. One task
// takes, in arrival order, what the network's connections, the entry's RPC
// endpoint and the hub's carriers (ForeignNetworkManager::send_in_network)
// put on the entry's inbox, asks the router and carries out its verdict:
//   1. Drop: counted by reason (a buffer without a peer header, relay data
//      the network may not relay or over its rate, the hop limit, no route,
//      plaintext RPC in secure mode that no seal vouched for, a super-packet
//      its next hop cannot carry whole: the relay holds no key to cut it);
//   2. RelayHandshake: the entry's relay peer map answers it;
//   3. Open: a sealed packet is opened with the key the verdict names (the
//      pair's session; the network key is never held here); RPC goes to
//      the entry's RPC endpoint (its channel: full drops and counts), and
//      is counted against its sender; nothing else is for the entry;
//   4. Send: a member's counted as forwarded data or control (the
//      relay's own is sent, not forwarded), then to the neighbour
//      `via` (Neighbour: another member's data joins that neighbour's run,
//      handed to its connection in one call at the end of the batch taken
//      from the inbox or before the next packet that goes elsewhere),
//      sealed end to end by the relay map (Session), or
//      wrapped as a foreign-network carrier for node `via` of this node's
//      own network, onto the hub's inbox without waiting (Host: a full
//      inbox drops and counts, so a stalled hub or neighbour never stops
//      the network's other peers). A failed send that dropped the packet
//      is counted as the hub counts it (HubDrops::add_failed).
#include <fmt/format.h>

#include "base/log.h"
#include "peers/core/core_error.h"
#include "peers/foreign/foreign_network_entry.h"
#include "peers/core/packet_kinds.h"
#include "peers/hub/hub_drops.h"
#include "peers/map/peer.h"

TESSARIN_LOGGER("tessarin::peers::foreign_network_manager")

namespace tessarin::peers {
namespace asio = boost::asio;
using tunnel::PacketType;
using tunnel::ZCPacket;

namespace {

struct Counters {
  node::Counter self_rx_bytes, rx_packets, fwd_bytes, fwd_packets, ctl_fwd_bytes, ctl_fwd_packets;
};

// What the router sees of a hosted network: its peer map and route, the
// other hosts of the network in this node's own network, and its relay
// rules. It has no addresses, adapter or exit nodes of its own.
class EntryView final : public RouterView {
 public:
  EntryView(std::shared_ptr<PeerMap> map, std::shared_ptr<VouchedHosts> hosts, std::shared_ptr<node::GlobalCtx> node_ctx,
            std::shared_ptr<node::TokenBucket> bucket, bool relay_data_allowed)
      : map_(std::move(map)), hosts_(std::move(hosts)), node_ctx_(std::move(node_ctx)), bucket_(std::move(bucket)),
        relay_data_allowed_(relay_data_allowed) {}

  bool is_neighbour(uint32_t peer) const override { return map_->has_peer(peer); }
  bool is_client_peer(uint32_t) const override { return false; }
  std::optional<uint32_t> gateway(uint32_t dst, NextHopPolicy policy) const override {
    return map_->get_gateway_peer_id(dst, policy);
  }
  std::optional<uint32_t> owner(const asio::ip::address&) const override { return std::nullopt; }
  std::optional<uint32_t> public_ipv6_provider() const override { return std::nullopt; }
  void routed_peers(bool, boost::container::small_vector<uint32_t, 4>&) const override {}
  bool carries_whole(uint32_t peer) const override {
    const auto p = map_->get_peer_by_id(peer);
    const auto conn = p ? p->preferred_conn() : nullptr;
    return conn && conn->carries_super_packets();
  }
  std::optional<bool> announces_public_server(uint32_t) const override { return std::nullopt; }
  std::optional<uint32_t> my_id_in_foreign(const std::string&) const override { return std::nullopt; }
  std::optional<uint32_t> first_exit_node(bool) const override { return std::nullopt; }
  bool owns_exit_node(uint32_t) const override { return false; }
  std::optional<asio::ip::network_v4> ipv4() const override { return std::nullopt; }
  std::optional<asio::ip::network_v6> ipv6() const override { return std::nullopt; }
  bool in_virtual_network(const asio::ip::address&) const override { return false; }
  bool is_own_address(const asio::ip::address&) const override { return false; }
  // Only to a node whose record proves it hosts this very network (name and
  // digest): a member copying another's record, or a host of another
  // network of the name, must not draw this traffic.
  std::optional<uint32_t> home_host(uint32_t peer) const override { return hosts_->host_of(peer); }
  // A member's connection, or the connection of another genuine host that
  // the hub let the carrier through.
  bool opened_by_connection(uint32_t from) const override {
    return map_->get_peer_by_id(from) != nullptr || hosts_->host_of(from).has_value();
  }
  bool relay_budget(uint32_t bytes) const override { return !bucket_ || bucket_->try_consume(bytes); }
  bool relay_data_disabled() const override {
    return !relay_data_allowed_ || node_ctx_->flags_snapshot()->disable_relay_data;
  }
  bool p2p_only() const override { return false; }
  bool latency_first() const override { return false; }

 private:
  std::shared_ptr<PeerMap> map_;
  std::shared_ptr<VouchedHosts> hosts_;
  std::shared_ptr<node::GlobalCtx> node_ctx_;
  std::shared_ptr<node::TokenBucket> bucket_;
  const bool relay_data_allowed_;
};

// The entry's loop: what it holds while it runs, and one step per verdict.
// Holds the entry's parts directly: it ends with the entry's task set.
struct EntryLoop {
  asio::awaitable<CoreResult<void>> carry(ZCPacket packet, const Verdict& v);
  void flush_run();
  asio::awaitable<void> handle(ZCPacket packet);
  void on_drop(const Verdict& v, const std::optional<tunnel::PeerManagerHeaderView>& hdr);
  asio::awaitable<void> deliver(ZCPacket packet, const Verdict& v, const tunnel::PeerManagerHeaderView& hdr);
  void count_forwarded(uint8_t type, size_t len);

  const std::string network;
  const uint32_t my;
  std::shared_ptr<TrafficMetrics> metrics;
  std::shared_ptr<RelayPeerMap> relay;
  RpcPacketChan rpc_chan;
  std::shared_ptr<PeerMap> map;
  PacketRecvChan hub_chan;
  std::shared_ptr<HubDrops> drops;
  const EntryView view;
  const PacketRouter router;
  Counters c;
  // The run passed on to neighbour `run_via`; kept across batches, so a
  // steady loop allocates nothing here.
  std::vector<ZCPacket> run{};
  uint32_t run_via = 0;
};

asio::awaitable<CoreResult<void>> EntryLoop::carry(ZCPacket packet, const Verdict& v) {
  switch (v.path) {
    case Path::Neighbour: co_return co_await map->send_msg_directly(std::move(packet), v.via);
    case Path::Session: {
      auto r = co_await relay->send_msg(std::move(packet), v.dst, v.policy, v.via);
      if (!r) co_return core_error(relay_send_error(r.error()));
      co_return CoreResult<void>{};
    }
    case Path::Host: {
      auto wrapped = ZCPacket::new_for_foreign_network(network, v.dst, packet);
      wrapped.fill_peer_manager_hdr(my, v.via, PacketType::ForeignNetworkPacket);
      if (!hub_chan->try_send(std::move(wrapped))) co_return core_error(next_hop_full());
      co_return CoreResult<void>{};
    }
    case Path::Client: break;
  }
  co_return core_error({CoreErrorKind::RouteError, ""});
}

void EntryLoop::flush_run() {
  if (run.empty()) return;
  const auto refused = map->send_run(run, run_via);
  if (!refused) {
    drops->add_failed(refused.error(), run.size());
    logger().debug("send packets to foreign peer failed e={} to_peer_id={}", refused.error(), run_via);
  } else {
    for (size_t i = 0; i < *refused; ++i) drops->add(HubDrop::NextHopFull);
  }
  run.clear();
}

// [1]
void EntryLoop::on_drop(const Verdict& v, const std::optional<tunnel::PeerManagerHeaderView>& hdr) {
  if (v.reason) drops->add(*v.reason);
  if (!hdr) {
    logger().warn("invalid packet, skip");
  } else if (v.reason == HubDrop::HopLimit) {
    logger().warn("forward counter exceed, drop packet hdr={}", hdr->debug_string());
  } else if (v.reason == HubDrop::NoRoute) {
    logger().debug("cannot find origin my peer id for foreign network. foreign_network_name={} to_peer_id={}",
                   network, hdr->to_peer_id());
  } else if (v.reason) {
    logger().debug("drop packet in foreign network from_peer_id={} to_peer_id={} packet_type={} reason={}",
                   hdr->from_peer_id(), hdr->to_peer_id(), hdr->packet_type(), to_string(*v.reason));
  }
}

// [3]
asio::awaitable<void> EntryLoop::deliver(ZCPacket packet, const Verdict& v, const tunnel::PeerManagerHeaderView& hdr) {
  const uint32_t from = hdr.from_peer_id();
  const uint8_t type = hdr.packet_type();
  if (v.open == Seal::Network) {
    // Sealed with a key the relay never holds.
    drops->add(HubDrop::DecryptFailed);
    co_return;
  }
  if (v.open == Seal::Session) {
    auto r = co_await relay->decrypt_if_needed(packet);
    if (!r || !*r) {
      if (!r) {
        logger().error("secure decrypt failed e={}", r.error());
      } else {
        logger().error("secure session not found");
      }
      drops->add(HubDrop::DecryptFailed);
      co_return;
    }
  }
  if (!is_rpc_type(type)) {
    drops->add(HubDrop::Unhandled);
    logger().trace("ignore packet in foreign network packet_type={} len={} from_peer_id={}", type, packet.size(),
                   from);
    co_return;
  }
  const size_t len = packet.size();
  if (from != my) co_await metrics->record_rx(from, len, type);
  c.self_rx_bytes.add(len);
  c.rx_packets.add(1);
  if (!rpc_chan->try_send(std::move(packet))) {
    drops->add(HubDrop::NextHopFull);
    logger().debug("drop rpc packet in foreign network: full or closed");
  }
}

void EntryLoop::count_forwarded(uint8_t type, size_t len) {
  if (is_data_type(type)) {
    c.fwd_bytes.add(len);
    c.fwd_packets.add(1);
  } else {
    c.ctl_fwd_bytes.add(len);
    c.ctl_fwd_packets.add(1);
  }
}

// One packet of the inbox, as the router decides.
asio::awaitable<void> EntryLoop::handle(ZCPacket packet) {
  const auto v = router.peer_in(view, packet);
  const bool joins_run =
      v.is(Verdict::Kind::Send) && v.path == Path::Neighbour && v.via != my && PeerMap::runs_as_data(packet, my);
  // Whatever else this packet causes comes after the run so far.
  if (!joins_run) flush_run();
  const auto hdr = packet.try_peer_manager_header();
  if (hdr && logger().should_log(spdlog::level::trace)) {
    logger().trace("recv packet in foreign network manager hdr={}", hdr->debug_string());
  }
  switch (v.kind) {
    case Verdict::Kind::Drop:
      on_drop(v, hdr);
      break;
    case Verdict::Kind::RelayHandshake:  // [2]
      (void)co_await relay->handle_responder(std::move(packet));
      break;
    case Verdict::Kind::Open:
    case Verdict::Kind::Deliver:
      co_await deliver(std::move(packet), v, *hdr);
      break;
    case Verdict::Kind::ForeignIn:  // a carrier inside a hosted network: nobody's
      drops->add(HubDrop::Unhandled);
      break;
    case Verdict::Kind::Send:  // [4]
    case Verdict::Kind::Cut: {
      const uint32_t from = hdr->from_peer_id();
      const uint8_t type = hdr->packet_type();
      const size_t len = packet.size();
      // This node's own packets are sent, not forwarded, as in its own network.
      if (from != my) count_forwarded(type, len);
      if (joins_run) {
        if (!run.empty() && run_via != v.via) flush_run();
        run_via = v.via;
        run.push_back(std::move(packet));
        break;
      }
      auto r = co_await carry(std::move(packet), v);
      if (!r) {
        drops->add_failed(r.error());
        logger().debug("send packet to foreign peer failed e={} to_peer_id={}", r.error(), v.dst);
      } else if (from == my) {
        co_await metrics->record_tx(v.dst, len, type);
      }
      break;
    }
  }
}

}  // namespace

asio::awaitable<void> ForeignNetworkEntry::recv_packet(std::shared_ptr<ForeignNetworkEntry> self) {
  auto chan = self->packet_chan_;
  const uint32_t my = self->my_peer_id();
  // The relay holds no network key: only end-to-end sessions seal here.
  const bool secure = self->relay_->secure_relay_enabled();
  auto stats = self->p_.node_ctx->get_stats_manager();
  const node::LabelSet labels{{"network_name", self->name()}};
  EntryLoop loop{
      self->name(),
      my,
      self->metrics_,
      self->relay_,
      self->rpc_chan_,
      self->peer_map_,
      self->p_.hub_chan,
      self->drops_,
      EntryView(self->peer_map_, self->hosts_, self->p_.node_ctx, self->bucket_, self->relay_data_allowed()),
      PacketRouter({.my_peer_id = my, .secure_mode = secure, .network_key = false, .own_hop_counted = false}),
      Counters{stats->get_counter("traffic_bytes_self_rx", labels), stats->get_counter("traffic_packets_rx", labels),
               stats->get_counter("traffic_bytes_forwarded", labels),
               stats->get_counter("traffic_packets_forwarded", labels),
               stats->get_counter("traffic_control_bytes_forwarded", labels),
               stats->get_counter("traffic_control_packets_forwarded", labels)}};
  self.reset();
  loop.run.reserve(kInboxBatch);

  std::vector<ZCPacket> taken;
  taken.reserve(kInboxBatch);
  for (;;) {
    auto next = co_await chan->recv();
    if (!next) co_return;
    taken.clear();
    taken.push_back(std::move(*next));
    chan->try_recv_many(taken, kInboxBatch - 1);
    for (auto& packet : taken) co_await loop.handle(std::move(packet));
    loop.flush_run();
  }
}

}  // namespace tessarin::peers
