// The node's gateway step: the proxies it starts and the packet pipelines
// they join. Each proxy kind is a ProxyService; the subnet proxy (kernel TCP,
// UDP and ICMP) is the first, and stream proxies join the same list.
//
//   auto ip = SubnetProxy::create(ex, ctx, pm, {});
//   if (auto r = co_await ip->start(*pm); !r) ...
//   ip->stop();
//
// Lifetime: shared; the instance holds it, the pipelines hold its proxies.
// stop() ends every task of every proxy.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "gateway/cidr_set.h"
#include "gateway/host.h"
#include "gateway/icmp_proxy.h"
#include "gateway/tcp_proxy.h"
#include "gateway/udp_proxy.h"

namespace tessarin::node {
class GlobalCtx;
}
namespace tessarin::peers {
class PeerManager;
}

namespace tessarin::gateway {

class ProxyService {
 public:
  virtual ~ProxyService() = default;
  // Starts the proxy and registers its filters with `pm`. A failure is the
  // node's start failure.
  virtual boost::asio::awaitable<Result<void>> start(peers::PeerManager& pm) = 0;
  virtual void stop() = 0;
};

class SubnetProxy final : public ProxyService {
 public:
  static std::shared_ptr<SubnetProxy> create(boost::asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx,
                                             const std::shared_ptr<peers::PeerManager>& pm, GatewayOptions options);
  SubnetProxy(boost::asio::any_io_executor ex, std::shared_ptr<GatewayHost> host, std::weak_ptr<node::GlobalCtx> ctx,
              GatewayOptions options);
  ~SubnetProxy() override;

  // Idle (nothing started) without proxy networks, exit node or no_tun, or
  // when the system forwards (proxy_forward_by_system with an adapter).
  // Without an adapter (or with use_smoltcp) the TCP proxy's listener is a
  // user-space network; with one, a socket on the virtual address. When
  // that cannot be had the TCP proxy stays off; UDP and ICMP run.
  boost::asio::awaitable<Result<void>> start(peers::PeerManager& pm) override;
  void stop() override;

  bool started() const { return started_; }
  // Null while not started.
  std::shared_ptr<TcpProxy> tcp() const { return tcp_; }
  std::shared_ptr<UdpProxy> udp() const { return udp_; }
  std::shared_ptr<IcmpProxy> icmp() const { return icmp_; }

 private:
  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<GatewayHost> host_;
  const std::weak_ptr<node::GlobalCtx> ctx_;
  const GatewayOptions options_;
  const std::shared_ptr<CidrSet> cidrs_ = std::make_shared<CidrSet>();
  std::shared_ptr<TcpProxy> tcp_;
  std::shared_ptr<UdpProxy> udp_;
  std::shared_ptr<IcmpProxy> icmp_;
  bool started_ = false;
  async::TaskSet tasks_;  // the network set's refresh
};

}  // namespace tessarin::gateway
