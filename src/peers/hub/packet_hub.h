// The packet hub of one node: the driver of its packet router. It asks the
// router (packet_router.h) at each hook what to do with a packet and carries
// the verdict out: sends, seals, opens, delivers to the peer-side pipeline.
// hub_recv.cpp holds the receive direction, hub_send.cpp the send direction
// and the one sealing stage, hub_super.cpp the cutting of super-packets.
//
// Lifetime: shared; the peer manager owns it, its tasks hold a share and end
// when the peer manager stops them.
// Thread-safety: every member may be called from any task.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "async/clock.h"
#include "async/notifier.h"
#include "base/guarded.h"
#include "base/reason_counters.h"
#include "nic/adapter_outbox.h"
#include "node/global_ctx.h"
#include "peers/core/core_error.h"
#include "peers/map/foreign_network.h"
#include "peers/core/packet_cipher.h"
#include "peers/conn/packet_inbox.h"
#include "peers/hub/packet_pipeline.h"
#include "peers/hub/hub_drops.h"
#include "peers/map/peer_map.h"
#include "peers/relay/relay_peer_map.h"
#include "peers/map/traffic_metrics.h"
#include "tunnel/packet/compressor.h"

namespace tessarin::peers {

struct PacketHubParams {
  uint32_t my_peer_id = 0;
  std::shared_ptr<node::GlobalCtx> ctx;
  std::shared_ptr<PeerMap> peer_map;
  std::shared_ptr<ForeignNetworkHost> foreign_host;
  std::shared_ptr<ForeignNetworkClient> foreign_client;
  std::shared_ptr<RelayPeerMap> relay;
  std::shared_ptr<PacketCipher> encryptor;
  std::shared_ptr<TrafficMetrics> metrics;
  PacketRecvChan packet_recv_chan;
  std::shared_ptr<nic::AdapterOutbox> adapter_outbox;
};

class PacketHub {
 public:
  explicit PacketHub(PacketHubParams p);

  // --- receive (hub_recv.cpp)
  // Reads the packet channel until it closes; one task per node.
  static boost::asio::awaitable<void> run_recv_loop(std::shared_ptr<PacketHub> hub);
  // Packets received back to back (moved from), on the caller's thread;
  // never waits for room. Their data for the host leaves as one run.
  static boost::asio::awaitable<void> receive(std::weak_ptr<PacketHub> hub, std::span<tunnel::ZCPacket> batch);
  // receive() as the packet inbox's receiver; holds the hub weakly.
  static std::shared_ptr<const PacketInbox::Receiver> inline_receiver(const std::shared_ptr<PacketHub>& hub);
  // Whether neighbour `via` may hand over the foreign-network carrier
  // `packet`: never one naming this node's own id in its network as sender;
  // one addressed to this node only from the node of this network that
  // genuinely hosts the sender's network (or from the next hop toward it),
  // with an inner sender that is that host's entry or reached through it.
  // The connections' filters ask it (conn_filter.h).
  bool admit_carrier(uint32_t via, const tunnel::ZCPacket& packet) const;
  // Decompression bounded by the header's `len` and a hard ceiling.
  static Result<void> decompress_packet(tunnel::ZCPacket& packet);

  // --- send (hub_send.cpp)
  // A packet with its header filled, from this node to `dst`.
  boost::asio::awaitable<CoreResult<void>> send_msg(tunnel::ZCPacket packet, uint32_t dst);
  // An IP packet for `ip` from the adapter, the broadcast relay or a proxy.
  // `type` is Data, or DataGso for a super-packet carried whole.
  boost::asio::awaitable<CoreResult<void>> send_msg_by_ip(tunnel::ZCPacket packet, boost::asio::ip::address ip,
                                                          bool from_own_address,
                                                          tunnel::PacketType type = tunnel::PacketType::Data);
  // An RPC packet with its header filled.
  boost::asio::awaitable<Result<void>> send_rpc(tunnel::ZCPacket packet, uint32_t dst);
  // The one sealing stage of the send direction: compress when the verdict
  // says so, then seal with the key it names (the network key here; the
  // connection seals Hop, the relay map Session in carry()).
  CoreResult<void> seal(tunnel::ZCPacket& packet, const Verdict& v);
  // The one opening stage of the receive direction: the key the verdict
  // names opens the packet (the pair's session, or the network key); false
  // (logged) when it cannot.
  boost::asio::awaitable<bool> open(tunnel::ZCPacket& packet, const Verdict& v);
  // Carries out a Send verdict; `record_metrics` counts it per peer.
  boost::asio::awaitable<CoreResult<void>> carry(tunnel::ZCPacket packet, const Verdict& v, bool record_metrics);
  // Packets passed on to neighbour `via` (Send verdicts, Neighbour path),
  // handed to its connection as one run, as carry() would each; what finds
  // no room or no connection is dropped and counted.
  void forward_run(uint32_t via, std::span<tunnel::ZCPacket> run);
  void mark_p2p_demand(uint32_t dst);
  bool has_direct_conn(uint32_t peer) const;
  // The demand table's recency test: younger than 30 s (inclusive).
  bool has_recent_p2p_demand(uint32_t peer, async::TimePoint now) const;
  // When this node last wanted a direct path to the peer.
  std::optional<async::TimePoint> p2p_demand_at(uint32_t peer) const;

  // --- whole super-packets (hub_super.cpp)
  // Whether a super-packet for `ip` can go whole: the connection to its
  // owner, or to the relay toward it, carries super-packets. A relay that
  // cannot pass it on whole cuts it (forward_cut), which needs the
  // network's packet key: not in secure mode, where only the direct case holds.
  // Also true where the next hop takes cut runs (takes_cut_runs): the
  // super-packet comes here whole and send_cut cuts it once.
  bool carries_whole(const boost::asio::ip::address& ip) const;
  // A super-packet from the adapter (unsealed) for a neighbour that takes cut
  // runs: cut into packets in one shared block, each sealed and queued in
  // turn under the one verdict `v`, with the header flags `flags`.
  boost::asio::awaitable<CoreResult<void>> send_cut(tunnel::ZCPacket packet, const Verdict& v, uint8_t flags);
  // Whether neighbour `peer`'s preferred connection takes cut runs.
  bool takes_cut_runs(uint32_t peer) const;
  // A super-packet whose next hop cannot take it (a Cut verdict): opened,
  // cut into packets and each sealed again as the verdict says.
  boost::asio::awaitable<void> forward_cut(tunnel::ZCPacket packet, const Verdict& v);

  // --- the router and what it sees
  const PacketRouter& router() const { return router_; }
  const RouterView& view() const { return *view_; }

  // --- state
  // Set before the hub runs; read-only afterwards.
  void set_route(std::shared_ptr<RouteTrait> route) { route_ = std::move(route); }
  const std::shared_ptr<RouteTrait>& route() const { return route_; }
  void set_exit_nodes(std::vector<boost::asio::ip::address> nodes);
  PacketPipelines& pipelines() { return pipelines_; }
  const PacketHubParams& parts() const { return p_; }
  const HubDrops& drops() const { return drops_; }
  HubDrops& drops() { return drops_; }
  async::Notifier& p2p_demand_signal() { return p2p_signal_; }
  uint64_t p2p_demand_events() const { return p2p_events_.load(); }
  // Drops demand entries older than 30 s or whose peer is now direct.
  void sweep_p2p_demand();
  bool secure_mode() const { return router_.params().secure_mode; }
  bool encryption_on() const { return router_.params().encryption_on; }

  struct TxCounters {
    node::Counter self_tx_packets, self_tx_bytes, tx_before, tx_after;
    node::Counter super_packets_cut;  // by send_cut, at the sender
  };
  struct RxCounters {
    explicit RxCounters(const node::GlobalCtx& ctx);
    node::Counter fwd_bytes, fwd_packets, ctl_fwd_bytes, ctl_fwd_packets, rx_bytes, rx_packets, rx_before, rx_after;
  };
  TxCounters& tx_counters() { return tx_; }

 private:
  class HubView;
  friend class HubView;
  friend struct HubReceive;

  const PacketHubParams p_;
  const tunnel::CompressorAlgo algo_;
  std::shared_ptr<RouteTrait> route_;
  PacketRouter router_;
  std::unique_ptr<RouterView> view_;
  PacketPipelines pipelines_;
  Guarded<std::vector<boost::asio::ip::address>> exit_nodes_;
  Guarded<std::unordered_map<uint32_t, async::TimePoint>> p2p_demand_;
  async::Notifier p2p_signal_;
  std::atomic<uint64_t> p2p_events_{0};
  TxCounters tx_;
  RxCounters rx_;
  HubDrops drops_;
};

}  // namespace tessarin::peers
