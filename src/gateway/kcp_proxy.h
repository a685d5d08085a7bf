// TCP flows carried between nodes inside KCP streams.
//
// Source side (flag enable_kcp_proxy): the node's own TCP flows toward a node
// that advertises kcp_input are diverted by a WrappedSrcNicFilter into a
// TcpProxy instance whose connector opens one KCP connection per flow to
// that node; the connection's SYN carries a KcpConnData naming the client
// and the destination. Destination side (unless disable_kcp_input): accepts
// those connections, admits the destination as the subnet proxy would,
// runs the ACL, connects to it and relays.
//
// Each side has its own KcpEndpoint joined to the peer manager by a carrier:
// a peer-side filter that feeds KcpSrc (destination side) or KcpDst (source
// side) packets into the endpoint, and a task that sends what the endpoint
// emits to the peer named in the packet's connection id. The carrier takes
// a packet only from the peer whose session id it claims, so a peer can
// neither speak for another one's connections nor charge its connections
// to another peer's share of the endpoint.
//
// Lifetime: KcpProxy is held by the instance; stop() ends the tasks of both
// sides (the filters stay registered and find their endpoints closed).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_set.h"
#include "base/time_source.h"
#include "gateway/gateway.h"
#include "gateway/kcp_conn_data.h"
#include "gateway/proxy_stream.h"
#include "gateway/own_client.h"
#include "gateway/wrapped_proxy.h"
#include "kcp_endpoint/endpoint.h"
#include "kcp_endpoint/stream.h"
#include "pb/api_instance.pb.h"
#include "peers/hub/packet_pipeline.h"

namespace tessarin::gateway {

// What the carrier does with one peer packet.
enum class KcpCarrierVerdict : uint8_t {
  Pass,         // not a packet of this side: handed on
  Take,         // into the endpoint
  Malformed,    // shorter than the KCP header: dropped
  ForeignPeer,  // its connection id names a peer other than its sender, or not this node: dropped
  NotAccepted,  // opens a connection on the side that never accepts one: dropped
  QueueFull,    // the endpoint's input is full: dropped (the sender retransmits)
};
inline constexpr size_t kKcpCarrierVerdictCount = 6;

KcpCarrierVerdict classify_kcp_input(const tunnel::PeerManagerHeaderView& hdr, std::span<const uint8_t> payload,
                                     uint32_t my_peer_id, bool is_src);

// The peer packet that carries `packet` out of a side's endpoint, and the
// peer it goes to (dst_session_id on the source side, src_session_id on the
// destination side). None for a packet without its header.
std::optional<std::pair<tunnel::ZCPacket, uint32_t>> wrap_kcp_output(const kcp_endpoint::KcpPacket& packet,
                                                                    uint32_t my_peer_id, bool is_src);

class KcpPacketReceiver final : public peers::PeerPacketFilter {
 public:
  KcpPacketReceiver(std::shared_ptr<kcp_endpoint::KcpEndpoint> ep, uint32_t my_peer_id, bool is_src);
  boost::asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(
      tunnel::ZCPacket packet) override;
  bool may_take(const tunnel::PeerManagerHeaderView& hdr) const override {
    return hdr.packet_type() == uint8_t(is_src_ ? tunnel::PacketType::KcpDst : tunnel::PacketType::KcpSrc);
  }
  uint64_t dropped(KcpCarrierVerdict v) const { return counts_[size_t(v)].load(std::memory_order_relaxed); }

 private:
  const kcp_endpoint::ChannelSender<kcp_endpoint::KcpPacket> input_;
  const std::shared_ptr<kcp_endpoint::KcpEndpoint> ep_;  // kept alive while registered
  const uint32_t my_peer_id_;
  const bool is_src_;
  std::atomic<uint64_t> counts_[kKcpCarrierVerdictCount]{};
};

// Sends what a side's endpoint emits, one packet at a time, until the
// endpoint is gone.
boost::asio::awaitable<void> handle_kcp_output(std::weak_ptr<peers::PeerManager> pm,
                                               kcp_endpoint::ChannelReceiver<kcp_endpoint::KcpPacket> output,
                                               uint32_t my_peer_id, bool is_src,
                                               std::shared_ptr<const TimeSource> clock);

// A KCP stream as one end of a proxied flow.
class KcpProxyStream final : public ProxyStream {
 public:
  explicit KcpProxyStream(kcp_endpoint::KcpStream s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override;
  boost::asio::awaitable<Result<void>> shutdown_send() override;
  kcp_endpoint::KcpStream& stream() { return s_; }

 private:
  kcp_endpoint::KcpStream s_;
};

inline constexpr auto kKcpAttemptInterval = std::chrono::milliseconds(200);
inline constexpr size_t kKcpAttempts = 5;
inline constexpr auto kKcpConnectTimeout = std::chrono::seconds(10);

class KcpDstConnector final : public DstConnector {
 public:
  KcpDstConnector(boost::asio::any_io_executor ex, std::shared_ptr<kcp_endpoint::KcpEndpoint> ep,
                  std::shared_ptr<const WrappedPeerView> view, std::shared_ptr<async::Clock> clock);
  pb::api::instance::TcpProxyEntryTransportType transport_type() const override {
    return pb::api::instance::TcpProxyEntryTransportType::Kcp;
  }
  std::string_view label() const override { return "KCP"; }
  tunnel::PacketType diverted_type() const override { return tunnel::PacketType::DataWithKcpSrcModified; }
  boost::asio::awaitable<Result<std::unique_ptr<ProxyStream>>> connect(ip::tcp::endpoint src,
                                                                      ip::tcp::endpoint nat_dst) override;

 private:
  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<kcp_endpoint::KcpEndpoint> ep_;
  const std::shared_ptr<const WrappedPeerView> view_;
  const std::shared_ptr<async::Clock> clock_;
};

// The destination side's flows, listed as "kcp_dst".
class KcpDstEntries {
 public:
  void insert(const kcp_endpoint::ConnId& id, pb::api::instance::TcpProxyEntry e);
  void set_state(const kcp_endpoint::ConnId& id, pb::api::instance::TcpProxyEntryState s);
  void erase(const kcp_endpoint::ConnId& id);
  std::vector<pb::api::instance::TcpProxyEntry> list() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<kcp_endpoint::ConnId, pb::api::instance::TcpProxyEntry, kcp_endpoint::ConnIdHash> map_;
};

// What a destination-side stream task needs of the node.
struct KcpDstContext {
  std::shared_ptr<CidrSet> cidrs;
  std::shared_ptr<GatewayHost> host;
  std::shared_ptr<const WrappedPeerView> view;
  std::shared_ptr<node::AclFilter> acl;  // may be null: everything passes
  std::shared_ptr<KcpDstEntries> entries;
  OwnPortAllowList allow;
  std::shared_ptr<GatewayDrops> drops = std::make_shared<GatewayDrops>();  // refused streams, by reason
  // Connects to the node's own address as the stream's client; null: from
  // the node itself.
  std::shared_ptr<OwnAddressClients> own_clients;
};

// One accepted stream: set-up (conn data, admission, ACL, TCP connect), then
// the relay. Its entry exists while it runs.
// An endpoint's drops in the statistics as "traffic_packets_dropped"
// {network_name, reason "kcp_<reason>"}; before it runs.
void report_kcp_drops(kcp_endpoint::KcpEndpoint& ep, const node::GlobalCtx& ctx);

boost::asio::awaitable<Result<void>> handle_one_in_stream(kcp_endpoint::KcpStream stream, KcpDstContext ctx);

// Both sides, started by the node's gateway step as the flags say.
class KcpProxy final : public ProxyService {
 public:
  KcpProxy(boost::asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx,
           std::shared_ptr<peers::PeerManager> pm, GatewayOptions options);
  ~KcpProxy() override;

  // Start-up failures are logged; the node runs on without the side.
  boost::asio::awaitable<Result<void>> start(peers::PeerManager& pm) override;
  void stop() override;

  // Null when the side is not running.
  std::shared_ptr<TcpProxy> src_tcp_proxy() const { return src_tcp_; }
  std::shared_ptr<KcpDstEntries> dst_entries() const { return dst_entries_; }
  // The destination side's refused streams; null when it is not running.
  std::shared_ptr<const GatewayDrops> dst_drops() const { return dst_drops_; }

 private:
  // Fails when the listener that takes the node's own flows cannot open.
  boost::asio::awaitable<Result<void>> start_src(peers::PeerManager& pm);
  boost::asio::awaitable<void> start_dst(peers::PeerManager& pm);
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<kcp_endpoint::KcpEndpoint> ep, KcpDstContext ctx,
                                                  std::shared_ptr<async::TaskSet> streams);

  const boost::asio::any_io_executor ex_;
  const std::weak_ptr<node::GlobalCtx> ctx_;
  const std::weak_ptr<peers::PeerManager> pm_;
  const GatewayOptions options_;
  std::shared_ptr<GatewayHost> host_;
  std::shared_ptr<const WrappedPeerView> view_;
  std::shared_ptr<kcp_endpoint::KcpEndpoint> src_ep_;
  std::shared_ptr<TcpProxy> src_tcp_;
  std::shared_ptr<kcp_endpoint::KcpEndpoint> dst_ep_;
  std::shared_ptr<KcpDstEntries> dst_entries_;
  std::shared_ptr<CidrSet> dst_cidrs_;
  std::shared_ptr<GatewayDrops> dst_drops_;
  std::shared_ptr<async::TaskSet> streams_;  // the destination side's stream tasks
  async::TaskSet tasks_;                     // output tasks, accept loop, network refresh
  bool started_ = false;
};

}  // namespace tessarin::gateway
