// The packet hub of one node: receives every packet its connections read,
// forwards those for other nodes, delivers those for this node through the
// peer-side pipeline, and sends packets by peer id or by destination address
// (compressed and encrypted once, directly or through a relay).
// hub_recv.cpp holds the receive direction, hub_send.cpp the send direction.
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
#include "node/global_ctx.h"
#include "peers/core_error.h"
#include "peers/foreign_network.h"
#include "peers/packet_cipher.h"
#include "peers/packet_pipeline.h"
#include "peers/peer_map.h"
#include "peers/relay_peer_map.h"
#include "peers/traffic_metrics.h"
#include "tunnel/compressor.h"

namespace tessarin::peers {

// Why the hub dropped a packet on its own account.
enum class HubDrop : uint8_t {
  Unsealed,        // unencrypted packet of a sealed type while encryption is on
  CipherFailed,    // compress or encrypt failed on an outgoing or forwarded packet
  SourceRefused,   // inner source address not the sender's
  HopLimit,        // forward counter above 7
  RelayDisabled,   // relayed data while relay data is disabled
  DecryptFailed,   // decrypt or secure decrypt failed, or no session
  DecompressFailed,
  Unhandled,       // no pipeline consumer took it
  WholeRefused,    // a super-packet whose next hop cannot take it, and that cannot be cut here
  NoRoute,         // no peer owns the destination address, or no connected next hop toward the peer
  NextHopFull,     // the next hop's queue had no room (a stalled or slow neighbour)
};
inline constexpr size_t kHubDropCount = 11;
// The reason's label in the statistics ("next_hop_full").
std::string_view to_string(HubDrop reason);

// The hub's drops by reason, also kept in the node's statistics as
// "traffic_packets_dropped" {network_name, reason}, where the management
// API and `tessarin-node` read them.
class HubDrops {
 public:
  void bind(node::StatsManager& stats, const std::string& network_name);
  void add(HubDrop r) {
    counts_.add(r);
    stats_[size_t(r)].add();
  }
  uint64_t get(HubDrop r) const { return counts_.get(r); }
  uint64_t total() const { return counts_.total(); }

 private:
  ReasonCounters<HubDrop, kHubDropCount> counts_;
  std::array<node::Counter, kHubDropCount> stats_;
};

// A relay forwards while the counter is at most 7; from 3 hops on it
// stops asking for latency-first next hops.
inline constexpr uint8_t kMaxForwardCounter = 7;
inline constexpr uint8_t kLatencyFirstHopLimit = 3;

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
  NicChan nic_chan;
};

class PacketHub {
 public:
  explicit PacketHub(PacketHubParams p);

  // --- receive (hub_recv.cpp)
  // Reads the packet channel until it closes; one task per node.
  static boost::asio::awaitable<void> run_recv_loop(std::shared_ptr<PacketHub> hub);
  static bool is_relay_data(const tunnel::ZCPacket& packet);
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
  boost::asio::awaitable<CoreResult<void>> send_msg(tunnel::ZCPacket packet, uint32_t dst);
  // `type` is Data, or DataGso for a super-packet carried whole.
  boost::asio::awaitable<CoreResult<void>> send_msg_by_ip(tunnel::ZCPacket packet, boost::asio::ip::address ip,
                                                          bool from_own_address,
                                                          tunnel::PacketType type = tunnel::PacketType::Data);
  // --- whole super-packets (hub_super.cpp)
  // Whether a super-packet for `ip` can go whole: the connection to its
  // owner, or to the relay toward it, carries super-packets. A relay that
  // cannot pass it on whole cuts it (forward_super_packet), which needs the
  // network's packet key: not in secure mode, where only the direct case holds.
  bool carries_whole(const boost::asio::ip::address& ip) const;
  // Whether the connection toward `dst` (directly or to its gateway) carries
  // super-packets.
  bool next_hop_carries_whole(uint32_t dst) const;
  // Forwards a super-packet whose next hop cannot take it: opened, cut into
  // packets and each sealed again; dropped in secure mode.
  boost::asio::awaitable<void> forward_cut(tunnel::ZCPacket packet, uint32_t dst);
  boost::asio::awaitable<CoreResult<void>> send_msg_internal(tunnel::ZCPacket packet, uint32_t dst,
                                                             bool record_metrics);
  CoreResult<void> compress_and_encrypt(tunnel::ZCPacket& packet);
  void mark_p2p_demand(uint32_t dst);
  CoreResult<void> check_p2p_only(uint32_t dst) const;
  bool has_direct_conn(uint32_t peer) const;
  // The demand table's recency test: younger than 30 s (inclusive).
  bool has_recent_p2p_demand(uint32_t peer, async::TimePoint now) const;
  // When this node last wanted a direct path to the peer.
  std::optional<async::TimePoint> p2p_demand_at(uint32_t peer) const;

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
  bool secure_mode() const { return secure_mode_; }
  bool encryption_on() const { return encryption_on_; }

  struct TxCounters {
    node::Counter self_tx_packets, self_tx_bytes, tx_before, tx_after;
  };
  TxCounters& tx_counters() { return tx_; }

 private:
  bool sealing_required() const { return encryption_on_ || secure_mode_; }
  bool source_belongs_to_sender(const tunnel::ZCPacket& packet, uint32_t from) const;
  friend struct RecvLoop;

  const PacketHubParams p_;
  const tunnel::CompressorAlgo algo_;
  const bool secure_mode_;
  const bool encryption_on_;
  std::shared_ptr<RouteTrait> route_;
  PacketPipelines pipelines_;
  Guarded<std::vector<boost::asio::ip::address>> exit_nodes_;
  Guarded<std::unordered_map<uint32_t, async::TimePoint>> p2p_demand_;
  async::Notifier p2p_signal_;
  std::atomic<uint64_t> p2p_events_{0};
  TxCounters tx_;
  HubDrops drops_;
};

}  // namespace tessarin::peers
