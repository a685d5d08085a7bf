#include "peers/map/peer_rpc_service.h"

#include <boost/asio.hpp>

#include "base/ip_address.h"
#include "base/log.h"
#include "proto/codec.h"
#include "proto/convert.h"
#include "rpc/stub.h"
#include "tunnel/socket_addr.h"
#include "tunnel/udp_header.h"

TESSARIN_LOGGER("tessarin::peers::peer_rpc_service")

namespace tessarin::peers {

namespace asio = boost::asio;
namespace ip = asio::ip;
using rpc::RpcError;

namespace {

// A punch may only leave towards a host on the network: never back into this
// computer, nor to a group or broadcast address a peer could aim it at.
bool is_punch_target(const ip::udp::endpoint& target) {
  if (target.port() == 0) return false;
  ip::address a = target.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  return !(a.is_v4() && a.to_v4() == ip::address_v4::broadcast());
}

bool is_running_udp_listener(const node::GlobalCtx& ctx, std::uint32_t port) {
  for (const auto& url : ctx.get_running_listeners())
    if (url.scheme() == "udp" && url.port() == port) return true;
  return false;
}

}  // namespace

asio::awaitable<rpc::RpcResult<pb::peer_rpc::GetIpListResponse>> DirectConnectorRpcService::handle(
    Service::GetIpList, rpc::BaseController, pb::peer_rpc::GetIpListRequest) {
  node::IpList snapshot;
  if (auto collector = ctx_->get_ip_collector()) snapshot = co_await collector->collect_ip_addrs();

  pb::peer_rpc::GetIpListResponse resp;
  if (snapshot.public_ipv4) resp.public_ipv4 = proto::ipv4_addr_to_pb(*snapshot.public_ipv4);
  for (const auto& a : snapshot.interface_ipv4s) resp.interface_ipv4s.push_back(proto::ipv4_addr_to_pb(a));
  // A peer dialling our own virtual address would loop through the tunnel.
  if (snapshot.public_ipv6 && !ctx_->is_own_ipv6(*snapshot.public_ipv6))
    resp.public_ipv6 = proto::ipv6_addr_to_pb(*snapshot.public_ipv6);
  for (const auto& a : snapshot.interface_ipv6s)
    if (!ctx_->is_own_ipv6(a)) resp.interface_ipv6s.push_back(proto::ipv6_addr_to_pb(a));
  for (const auto& url : ctx_->config().get_mapped_listeners()) resp.listeners.push_back(proto::url_to_pb(url));
  for (const auto& url : ctx_->get_running_listeners()) resp.listeners.push_back(proto::url_to_pb(url));

  logger().trace("get_ip_list: public_ipv4: {}, public_ipv6: {}, listeners: {}",
                 proto::debug_member_text(resp, "public_ipv4"), proto::debug_member_text(resp, "public_ipv6"),
                 proto::debug_member_text(resp, "listeners"));
  co_return resp;
}

asio::awaitable<rpc::RpcResult<pb::common::Void>> DirectConnectorRpcService::handle(
    Service::SendUdpHolePunchPacket, rpc::BaseController ctl, pb::peer_rpc::SendUdpHolePunchPacketRequest req) {
  if (!req.connector_addr)
    co_return refuse(DropReason::PunchNoTarget, std::string(to_string(DropReason::PunchNoTarget)));
  const ip::udp::endpoint target = proto::socket_addr_from_pb(*req.connector_addr);
  // Only our own running UDP listener may be asked, and only towards a real
  // remote host: otherwise a peer could make this node send datagrams from
  // any local port, or at itself.
  if (!is_punch_target(target))
    co_return refuse(DropReason::PunchTargetRefused,
                     fmt::format("connector_addr {} {}", tunnel::SocketAddr::from(target),
                                 to_string(DropReason::PunchTargetRefused)));
  // Only an address on the internet: a peer must not aim this node's
  // datagrams at hosts of its private networks.
  if (!is_public_unicast(target.address()))
    co_return refuse(DropReason::PunchTargetNotPublic,
                     fmt::format("connector_addr {} {}", tunnel::SocketAddr::from(target),
                                 to_string(DropReason::PunchTargetNotPublic)));
  if (req.listener_port > 0xffff || !is_running_udp_listener(*ctx_, req.listener_port))
    co_return refuse(DropReason::PunchPortNotListener, fmt::format("listener_port {} {}", req.listener_port,
                                                                   to_string(DropReason::PunchPortNotListener)));
  if (policy_.guard) {
    std::vector<ip::address> vouched;
    if (policy_.vouched && ctl.caller_peer_id) vouched = co_await policy_.vouched(*ctl.caller_peer_id, true);
    if (auto refused = policy_.guard->check_target(target.address(), vouched)) {
      // Counted by its own reason in the guard; here with the nearest.
      const auto reason = *refused == node::PunchRefusal::SpecialRange ? DropReason::PunchTargetNotPublic
                                                                        : DropReason::PunchTargetRefused;
      co_return refuse(reason, fmt::format("connector_addr {} {}", tunnel::SocketAddr::from(target),
                                           node::to_string(*refused)));
    }
    if (!ctl.caller_peer_id ||
        policy_.guard->admit(*ctl.caller_peer_id, kPunchRequests, ctx_->clock()->now()))
      co_return refuse(DropReason::PunchRateLimited, std::string(to_string(DropReason::PunchRateLimited)));
  }
  if (!take_punch_token())
    co_return refuse(DropReason::PunchRateLimited, std::string(to_string(DropReason::PunchRateLimited)));
  const auto port = static_cast<std::uint16_t>(req.listener_port);

  logger().info("Sending udp hole punch packet to {} from listener port {}", tunnel::SocketAddr::from(target), port);
  const bool v4 = target.address().is_v4();
  const ip::udp::endpoint listener(v4 ? ip::address(ip::address_v4::loopback()) : ip::address_v6::loopback(), port);
  const std::vector<std::uint8_t> request = tunnel::build_hole_punch_request(target);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < kPunchRequests; ++i) {
    ip::udp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(listener.protocol(), ec);
    if (!ec) sock.bind(ip::udp::endpoint(listener.address(), 0), ec);
    if (!ec) {
      auto [send_ec, n] =
          co_await sock.async_send_to(asio::buffer(request), listener, asio::as_tuple(asio::use_awaitable));
      ec = send_ec;
    }
    if (ec) co_return rpc::rpc_error(RpcError::TunnelError{tunnel::TunnelError::io(ec)});
    sock.close(ec);
    co_await ctx_->clock()->sleep_for(kPunchGap);
  }
  co_return pb::common::Void{};
}

rpc::RpcResult<pb::common::Void> DirectConnectorRpcService::refuse(DropReason reason, std::string text) {
  refusals_.add(reason);
  logger().trace("refused udp hole punch request: {}", text);
  return rpc::rpc_error(RpcError::execution(std::move(text)));
}

bool DirectConnectorRpcService::take_punch_token() {
  const auto now = ctx_->clock()->now();
  return punch_bucket_.with([&](PunchBucket& b) {
    if (b.last && now > *b.last)
      b.tokens = std::min(kPunchBurst, b.tokens + std::chrono::duration<double>(now - *b.last).count() * kPunchPerSecond);
    b.last = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  });
}

void register_direct_connector_service(rpc::ServiceRegistry& registry, std::shared_ptr<node::GlobalCtx> ctx,
                                       PunchPolicy policy) {
  const std::string network = ctx->get_network_identity().network_name;
  registry.register_service(
      rpc::make_service_server<DirectConnectorRpcService::Service>(
          std::make_shared<DirectConnectorRpcService>(std::move(ctx), std::move(policy))),
      network);
}

}  // namespace tessarin::peers
