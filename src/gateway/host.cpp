#include "gateway/host.h"

#include <boost/asio/ip/udp.hpp>

#include "base/log.h"
#include "node/global_ctx.h"
#include "peers/manager/peer_manager.h"
#include "peers/core/source_check.h"

TESSARIN_LOGGER("tessarin::gateway::host")

namespace tessarin::gateway {

NodeGatewayHost::NodeGatewayHost(boost::asio::any_io_executor ex, std::weak_ptr<node::GlobalCtx> ctx,
                                 std::weak_ptr<peers::PeerManager> pm, uint32_t my_peer_id,
                                 std::shared_ptr<async::Clock> clock)
    : ex_(std::move(ex)), ctx_(std::move(ctx)), pm_(std::move(pm)), my_peer_id_(my_peer_id),
      clock_(std::move(clock)) {}

bool NodeGatewayHost::is_own_virtual(ip::address_v4 a) const {
  auto ctx = ctx_.lock();
  return ctx && ctx->is_local_virtual_ip(ip::address(a));
}

bool NodeGatewayHost::is_host_address(ip::address_v4 a) const {
  ip::udp::socket probe(ex_);
  boost::system::error_code ec;
  probe.open(ip::udp::v4(), ec);
  if (!ec) probe.bind(ip::udp::endpoint(a, 0), ec);
  return !ec;
}

bool NodeGatewayHost::is_service_port(uint16_t port, bool udp) const {
  auto ctx = ctx_.lock();
  if (!ctx) return true;
  for (const auto& url : ctx->get_running_listeners()) {
    const auto scheme = url.scheme();
    const bool listener_udp = scheme == "udp" || scheme == "quic";
    if (url.port() == port && listener_udp == udp) return true;
  }
  return !udp && node::is_protected_tcp_port(port);
}

std::optional<ip::network_v4> NodeGatewayHost::virtual_ipv4() const {
  auto ctx = ctx_.lock();
  if (!ctx) return std::nullopt;
  return ctx->get_ipv4();
}

bool NodeGatewayHost::no_tun() const {
  auto ctx = ctx_.lock();
  return ctx && ctx->no_tun();
}

bool NodeGatewayHost::exit_node() const {
  auto ctx = ctx_.lock();
  return ctx && ctx->enable_exit_node();
}

bool NodeGatewayHost::latency_first() const {
  auto ctx = ctx_.lock();
  return ctx && ctx->use_latency_first();
}

bool NodeGatewayHost::source_belongs(uint32_t peer, const ip::address& src) const {
  auto pm = pm_.lock();
  return pm && peers::sender_owns_address(pm->hub().view(), my_peer_id_, peer, src);
}

boost::asio::awaitable<bool> NodeGatewayHost::send_to_peer(tunnel::ZCPacket packet, uint32_t peer) {
  auto pm = pm_.lock();
  if (!pm) co_return false;
  auto r = co_await pm->send_msg(std::move(packet), peer);
  if (!r) {
    logger().debug("send to peer {} failed: {}", peer, r.error().to_string());
    co_return false;
  }
  co_return true;
}

}  // namespace tessarin::gateway
