#include "gateway/wrapped_proxy.h"

#include <algorithm>
#include <climits>

#include "acl/filter.h"
#include "base/log.h"
#include "gateway/ipv4.h"
#include "gateway/tcp_proxy.h"
#include "node/global_ctx.h"
#include "peers/manager/peer_manager.h"

TESSARIN_LOGGER("tessarin::gateway::wrapped_proxy")

namespace tessarin::gateway {

namespace asio = boost::asio;

NodeWrappedPeerView::NodeWrappedPeerView(std::weak_ptr<peers::PeerManager> pm, std::weak_ptr<node::GlobalCtx> ctx,
                                         uint32_t my_peer_id)
    : pm_(std::move(pm)), ctx_(std::move(ctx)), my_peer_id_(my_peer_id) {}

std::optional<ip::address_v4> NodeWrappedPeerView::own_ipv4() const {
  auto ctx = ctx_.lock();
  if (!ctx) return std::nullopt;
  const auto v4 = ctx->get_ipv4();
  if (!v4) return std::nullopt;
  return v4->address();
}

bool NodeWrappedPeerView::latency_first() const {
  auto ctx = ctx_.lock();
  return ctx && ctx->get_flags().latency_first;
}

std::optional<uint32_t> NodeWrappedPeerView::owner_of(ip::address_v4 a) const {
  auto pm = pm_.lock();
  if (!pm) return std::nullopt;
  return pm->peer_map().get_peer_id_by_ip(ip::address(a));
}

std::optional<pb::peer_rpc::RoutePeerInfo> NodeWrappedPeerView::peer_info(uint32_t peer) const {
  auto pm = pm_.lock();
  if (!pm) return std::nullopt;
  return pm->peer_map().get_route_peer_info(peer);
}

std::optional<uint32_t> NodeWrappedPeerView::next_hop(uint32_t peer, bool latency_first) const {
  auto pm = pm_.lock();
  if (!pm) return std::nullopt;
  return pm->peer_map().get_gateway_peer_id(peer,
                                            latency_first ? peers::NextHopPolicy::LeastCost : peers::NextHopPolicy::LeastHop);
}

acl::GroupList NodeWrappedPeerView::groups_of(const ip::address& a) const {
  auto pm = pm_.lock();
  if (!pm) return acl::no_groups();
  const auto routes = pm->peer_map().list_routes();
  if (routes.empty()) return acl::no_groups();
  auto groups = routes.front()->get_peer_groups_by_ip(a);
  return groups ? groups : acl::no_groups();
}

bool is_peer_virtual_address(const WrappedPeerView& view, ip::address_v4 dst) {
  const auto owner = view.owner_of(dst);
  if (!owner) return false;
  const auto info = view.peer_info(*owner);
  return info && info->ipv4_addr && info->ipv4_addr->addr == dst.to_uint();
}

bool check_allow_to_dst(const WrappedPeerView& view, const WrappedTransport& t, ip::address_v4 dst) {
  const auto owner = view.owner_of(dst);
  if (!owner) return false;
  const auto info = view.peer_info(*owner);
  if (!info || !info->feature_flag || !((*info->feature_flag).*t.input)) return false;
  if (info->ipv4_addr && info->ipv4_addr->addr == dst.to_uint()) return false;
  const auto hop = view.next_hop(*owner, view.latency_first());
  if (!hop) return false;
  if (*hop == *owner) return true;
  const auto relay = view.peer_info(*hop);
  if (!relay) return false;
  return !(relay->feature_flag && ((*relay->feature_flag).*t.no_relay));
}

WrappedSrcNicFilter::WrappedSrcNicFilter(const WrappedTransport& t, std::shared_ptr<TcpProxy> proxy,
                                         std::shared_ptr<const WrappedPeerView> view)
    : t_(t), proxy_(std::move(proxy)), view_(std::move(view)) {}

asio::awaitable<bool> WrappedSrcNicFilter::try_process_packet_from_nic(tunnel::ZCPacket& packet) {
  // The instance's return path first: replies of its listener to the
  // node's own clients.
  if (co_await proxy_->try_process_packet_from_nic(packet)) co_return true;
  co_return process(packet);
}

bool WrappedSrcNicFilter::needs_cut_packets_to(const asio::ip::address& dst) const {
  return dst.is_v4() && check_allow_to_dst(*view_, t_, dst.to_v4());
}

// In order: only Data packets carrying IPv4/TCP that no proxy marked; a SYN opens a flow when the
// destination takes the transport and is not a peer's own virtual address,
// any other segment must belong to a flow
// the instance holds; only the node's own address as source (a packet the
// node routes for others stays on the plain path); then the packet is
// re-addressed to the node itself with the transport's type.
bool WrappedSrcNicFilter::process(tunnel::ZCPacket& packet) {
  const auto hdr = packet.try_peer_manager_header();
  // A packet some proxy already answered for stays where it was sent.
  if (!hdr || hdr->packet_type() != uint8_t(tunnel::PacketType::Data) || hdr->is_no_proxy()) return false;
  const auto seg = parse_tcp(packet.payload());
  if (!seg) return false;
  if (seg->syn_only()) {
    // Not a refusal: such flows are meant for the plain path.
    if (is_peer_virtual_address(*view_, seg->dst)) return false;
    if (!check_allow_to_dst(*view_, t_, seg->dst)) {
      logger().warn("{} proxy src: dst {} not allow wrapped input", t_.name, seg->dst.to_string());
      return false;
    }
  } else if (!proxy_->has_client(Endpoint4{seg->src.to_uint(), seg->sport})) {
    return false;
  }
  if (const auto own = view_->own_ipv4(); own && *own != seg->src) {
    logger().warn("{} nat 2 nat packet, src: {} dst: {} not allow wrapped input", t_.name, seg->src.to_string(),
                  seg->dst.to_string());
    return false;
  }
  auto mut = packet.mut_peer_manager_header();
  mut->set_to_peer_id(view_->my_peer_id());
  mut->set_packet_type(t_.diverted_type);
  diverted_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

Result<void> ProxyAclHandler::handle_packet(size_t size) const {
  auto* filter = dynamic_cast<acl::AclFilter*>(acl_filter.get());
  // Without rules the node's filter lets everything pass.
  if (!filter || !filter->enabled()) return {};
  acl::AclPacketInfo info;
  info.src_groups = src_groups;
  info.dst_groups = dst_groups;
  info.packet_size = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
  info.protocol = acl::Protocol::Tcp;
  info.src_port = src_port;
  info.dst_port = dst_port;
  info.src_ip = src_ip;
  info.dst_ip = dst_ip;
  const auto processor = filter->processor();
  const auto result = processor->process_packet(info, chain_type);
  acl::log_result(result, chain_type, *processor);
  if (result.action != acl::Action::Allow) return make_error("acl denied");
  return {};
}

ProxyAclHandler make_acl_handler(std::shared_ptr<node::AclFilter> filter, const WrappedPeerView& view,
                                 const ip::tcp::endpoint& src, const ip::tcp::endpoint& dst, bool own) {
  ProxyAclHandler h;
  h.acl_filter = std::move(filter);
  h.chain_type = own ? acl::ChainType::Inbound : acl::ChainType::Forward;
  h.src_groups = view.groups_of(src.address());
  h.dst_groups = view.groups_of(dst.address());
  h.src_ip = src.address();
  h.dst_ip = dst.address();
  h.src_port = src.port();
  h.dst_port = dst.port();
  return h;
}

asio::awaitable<Result<void>> relay_stream_with_acl(ProxyStream& carrier, ProxyStream& tcp, const ProxyAclHandler& acl) {
  // A denial during the relay is counted by the ACL only: the flow was
  // admitted at set-up.
  auto r = co_await copy_both_ways(carrier, tcp, [&acl](size_t n) { (void)acl.handle_packet(n); });
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

Result<WrappedDestination> admit_wrapped_destination(const CidrSet& cidrs, const GatewayHost& host,
                                                     const OwnPortAllowList& allow, const ip::tcp::endpoint& dst,
                                                     std::optional<Refusal>* why) {
  if (!dst.address().is_v4()) return make_error("ipv6 is not supported");
  const auto addressed = dst.address().to_v4();
  AdmissionRequest req{.dst = addressed, .port = dst.port(), .transport = Transport::Tcp, .proxied = std::nullopt,
                       .exit_route = false, .own_address = false};
  WrappedDestination out;
  if (auto m = cidrs.match(addressed)) {
    req.dst = m->real;
    req.proxied = m->network;
  } else if (host.is_own_virtual(addressed)) {
    // A stream to the node itself is held to what a proxied flow to it may
    // reach, with or without an adapter: a stream must not open what the
    // node's firewall keeps closed on its adapter.
    out.own = true;
    req.own_address = true;
  } else if (host.exit_node()) {
    req.exit_route = true;
  } else {
    if (why) *why = Refusal::NotProxied;
    return make_error("dst socket " + dst.address().to_string() + ":" + std::to_string(dst.port()) +
                      " is not proxied by this node");
  }
  out.real = ip::tcp::endpoint(req.dst, dst.port());
  out.connect_to = out.real;
  if (auto refused = check_admission(req, host, allow)) {
    if (why) *why = *refused;
    if (*refused == Refusal::ServicePort) {
      return make_error("dst socket " + req.dst.to_string() + ":" + std::to_string(dst.port()) +
                        " is in running listeners, ignore it");
    }
    return make_error("dst socket " + req.dst.to_string() + ":" + std::to_string(dst.port()) +
                      " refused: " + std::string(to_string(*refused)));
  }
  // Without an adapter the node answers for its address on loopback.
  if (out.own && host.no_tun()) out.connect_to = ip::tcp::endpoint(ip::address_v4::loopback(), dst.port());
  out.as_client = out.own && !host.no_tun();
  return out;
}

Result<WrappedDestination> admit_wrapped_stream(const CidrSet& cidrs, const GatewayHost& host,
                                                const OwnPortAllowList& allow, uint32_t peer,
                                                const ip::tcp::endpoint& src, const ip::tcp::endpoint& dst,
                                                GatewayDrops& drops) {
  if (!host.source_belongs(peer, src.address())) {
    drops.add(GatewayDrop::ForeignSource);
    return make_error("src " + src.address().to_string() + " is not an address of peer " + std::to_string(peer));
  }
  std::optional<Refusal> why;
  auto admitted = admit_wrapped_destination(cidrs, host, allow, dst, &why);
  if (!admitted) {
    if (why) {
      drops.refused(*why);
    } else {
      drops.add(GatewayDrop::Malformed);
    }
  }
  return admitted;
}

}  // namespace tessarin::gateway
