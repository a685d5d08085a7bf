// What the stream proxies (KCP, QUIC) share: the per-transport values, the
// NIC-side filter that diverts new TCP flows into the node's own TCP proxy
// instance of a transport when the node owning the destination takes that
// transport, the destination-admission check behind it, the checks a
// destination side runs on a proxied stream (which destinations it serves,
// the ACL) and the relay between the carrier stream and the TCP connection.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "acl/packet_info.h"
#include "base/error.h"
#include "node/stats_manager.h"
#include "gateway/admission.h"
#include "gateway/cidr_set.h"
#include "gateway/drops.h"
#include "gateway/host.h"
#include "gateway/proxy_stream.h"
#include "pb/common.pb.h"
#include "pb/peer_rpc.pb.h"
#include "peers/hub/packet_pipeline.h"
#include "tunnel/packet/packet.h"

namespace tessarin::node {
class GlobalCtx;
class AclFilter;
}  // namespace tessarin::node
namespace tessarin::peers {
class PeerManager;
}

namespace tessarin::gateway {

class TcpProxy;

// The values that tell one stream transport from the other.
struct WrappedTransport {
  std::string_view name;  // "Kcp", "Quic": printed in the filter's warnings
  pb::api::instance::TcpProxyEntryTransportType entry_type;
  tunnel::PacketType diverted_type;  // a diverted flow's packets to the node itself
  tunnel::PacketType to_dst_type;    // carrier packets, source side to destination side
  tunnel::PacketType to_src_type;    // and back
  bool pb::common::PeerFeatureFlag::* input;     // the destination node takes the transport
  bool pb::common::PeerFeatureFlag::* no_relay;  // a relay node refuses to carry it
};

inline const WrappedTransport kKcpTransport{
    .name = "Kcp",
    .entry_type = pb::api::instance::TcpProxyEntryTransportType::Kcp,
    .diverted_type = tunnel::PacketType::DataWithKcpSrcModified,
    .to_dst_type = tunnel::PacketType::KcpSrc,
    .to_src_type = tunnel::PacketType::KcpDst,
    .input = &pb::common::PeerFeatureFlag::kcp_input,
    .no_relay = &pb::common::PeerFeatureFlag::no_relay_kcp,
};
inline const WrappedTransport kQuicTransport{
    .name = "Quic",
    .entry_type = pb::api::instance::TcpProxyEntryTransportType::Quic,
    .diverted_type = tunnel::PacketType::DataWithQuicSrcModified,
    .to_dst_type = tunnel::PacketType::QuicSrc,
    .to_src_type = tunnel::PacketType::QuicDst,
    .input = &pb::common::PeerFeatureFlag::quic_input,
    .no_relay = &pb::common::PeerFeatureFlag::no_relay_quic,
};

// What the stream proxies read of the mesh around the node.
class WrappedPeerView {
 public:
  virtual ~WrappedPeerView() = default;
  virtual uint32_t my_peer_id() const = 0;
  // The node's virtual IPv4 address, if it has one.
  virtual std::optional<ip::address_v4> own_ipv4() const = 0;
  virtual bool latency_first() const = 0;
  // The peer that owns an address (virtual address or proxied network).
  virtual std::optional<uint32_t> owner_of(ip::address_v4 a) const = 0;
  virtual std::optional<pb::peer_rpc::RoutePeerInfo> peer_info(uint32_t peer) const = 0;
  virtual std::optional<uint32_t> next_hop(uint32_t peer, bool latency_first) const = 0;
  // The ACL groups of the peer owning `a` (never null).
  virtual acl::GroupList groups_of(const ip::address& a) const = 0;
};

// The node's own view (peer manager and node context, held weakly: a view
// of a node that is gone finds nothing).
class NodeWrappedPeerView final : public WrappedPeerView {
 public:
  NodeWrappedPeerView(std::weak_ptr<peers::PeerManager> pm, std::weak_ptr<node::GlobalCtx> ctx, uint32_t my_peer_id);
  uint32_t my_peer_id() const override { return my_peer_id_; }
  std::optional<ip::address_v4> own_ipv4() const override;
  bool latency_first() const override;
  std::optional<uint32_t> owner_of(ip::address_v4 a) const override;
  std::optional<pb::peer_rpc::RoutePeerInfo> peer_info(uint32_t peer) const override;
  std::optional<uint32_t> next_hop(uint32_t peer, bool latency_first) const override;
  acl::GroupList groups_of(const ip::address& a) const override;

 private:
  const std::weak_ptr<peers::PeerManager> pm_;
  const std::weak_ptr<node::GlobalCtx> ctx_;
  const uint32_t my_peer_id_;
};

// Whether `dst` is the virtual address of the peer that owns it. Flows to a
// peer's own address stay on the plain path: there the peer's ACL and its
// host's firewall on the adapter judge every packet, as without a proxy.
bool is_peer_virtual_address(const WrappedPeerView& view, ip::address_v4 dst);

// Whether a flow to `dst` may be carried by `t`: its owner advertises the
// transport, `dst` is not the owner's own virtual address, and the next hop
// toward it (when it is not the owner itself) does not refuse to relay it.
// Only the next hop is looked at.
bool check_allow_to_dst(const WrappedPeerView& view, const WrappedTransport& t, ip::address_v4 dst);

// Diverts TCP flows leaving the adapter into `proxy` (the TCP proxy instance
// of the transport): a new flow's SYN when its destination takes the
// transport, and every later segment of a flow the instance holds. A
// diverted packet is addressed to the node itself with the transport's
// packet type; the instance takes it there.
class WrappedSrcNicFilter final : public peers::NicPacketFilter {
 public:
  WrappedSrcNicFilter(const WrappedTransport& t, std::shared_ptr<TcpProxy> proxy,
                      std::shared_ptr<const WrappedPeerView> view);

  boost::asio::awaitable<bool> try_process_packet_from_nic(tunnel::ZCPacket& packet) override;
  // The instance rewrites one segment at a time.
  bool needs_cut_packets_to(const boost::asio::ip::address& dst) const override;

  // The decision without I/O: true when the packet was diverted (or the
  // instance's own return path rewrote it).
  bool process(tunnel::ZCPacket& packet);
  uint64_t diverted() const { return diverted_.load(std::memory_order_relaxed); }

 private:
  const WrappedTransport& t_;
  const std::shared_ptr<TcpProxy> proxy_;
  const std::shared_ptr<const WrappedPeerView> view_;
  std::atomic<uint64_t> diverted_{0};
};

// The ACL context of one proxied stream on a destination side.
struct ProxyAclHandler {
  std::shared_ptr<node::AclFilter> acl_filter;
  acl::ChainType chain_type = acl::ChainType::Forward;
  acl::GroupList src_groups = acl::no_groups();
  acl::GroupList dst_groups = acl::no_groups();
  ip::address src_ip;
  ip::address dst_ip;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;

  // Fails with "acl denied" unless the rules allow a packet of `size` bytes
  // of this flow. A node without rules allows everything.
  Result<void> handle_packet(size_t size) const;
};

// `dst` is the real destination (mapped networks already translated);
// `own` whether it is the node's own virtual address (the inbound chain).
ProxyAclHandler make_acl_handler(std::shared_ptr<node::AclFilter> filter, const WrappedPeerView& view,
                                 const ip::tcp::endpoint& src, const ip::tcp::endpoint& dst, bool own);

// Copies between the carrier stream and the TCP connection to the real
// destination until both directions ended; every chunk from the carrier is
// shown to the ACL, whose verdict is only counted (it does not cut the
// stream). Fails with the first transfer failure.
boost::asio::awaitable<Result<void>> relay_stream_with_acl(ProxyStream& carrier, ProxyStream& tcp,
                                                           const ProxyAclHandler& acl);

// Where a destination side connects for a proxied stream, once admitted.
struct WrappedDestination {
  ip::tcp::endpoint real;        // after mapped-network translation; what the ACL sees
  ip::tcp::endpoint connect_to;  // 127.0.0.1 for the node's own address without an adapter
  bool own = false;              // the node's own virtual address
  // The node's own address behind its adapter: connected as the stream's
  // client (OwnAddressClients), so that the service sees the peer.
  bool as_client = false;
};

// The destinations a destination side serves are those the subnet proxy
// would serve: hosts of the proxied (or mapped) networks, anything when
// this node is an exit node, and the node's own virtual address by the
// subnet proxy's own-address rule (its service ports never, other ports
// only when allow-listed; through the adapter from the stream's client, or
// without an adapter on loopback, as a proxied flow reaches it). Addresses that
// are never a host (unspecified, loopback, broadcast...) and IPv6 are
// refused; `why` tells a refusal's reason where it has one.
Result<WrappedDestination> admit_wrapped_destination(const CidrSet& cidrs, const GatewayHost& host,
                                                     const OwnPortAllowList& allow, const ip::tcp::endpoint& dst,
                                                     std::optional<Refusal>* why = nullptr);

// A destination side's checks on a new stream from `peer` (its
// authenticated sender), before anything is opened: the client the header
// names must be the peer's own (the node's one source check), then the
// destination is admitted as above. Each refusal is counted in `drops`.
Result<WrappedDestination> admit_wrapped_stream(const CidrSet& cidrs, const GatewayHost& host,
                                                const OwnPortAllowList& allow, uint32_t peer,
                                                const ip::tcp::endpoint& src, const ip::tcp::endpoint& dst,
                                                GatewayDrops& drops);

}  // namespace tessarin::gateway
