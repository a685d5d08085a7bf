// The QUIC proxy: TCP flows between nodes carried as streams of one QUIC
// endpoint per node, whose datagrams travel as peer packets. The endpoint is
// a client for this node's own flows (source side, with enable_quic_proxy)
// and a server for other nodes' flows (destination side, unless
// disable_quic_input).
//
//   auto quic = QuicProxy::create(ex, ctx, pm, options);
//   co_await quic->start(*pm);   // failures are logged; the node runs on
//   quic->stop();
//
// Lifetime: shared; the instance holds it, the pipelines hold its filters.
// stop() ends every task and closes the endpoint.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_set.h"
#include "gateway/gateway.h"
#include "gateway/quic_proxy_dst.h"
#include "gateway/quic_proxy_src.h"
#include "gateway/quic_socket.h"
#include "gateway/wrapped_proxy.h"

namespace tessarin::gateway {

class QuicProxy final : public ProxyService {
 public:
  static std::shared_ptr<QuicProxy> create(boost::asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx,
                                           const std::shared_ptr<peers::PeerManager>& pm, GatewayOptions options);
  QuicProxy(boost::asio::any_io_executor ex, std::shared_ptr<GatewayHost> host, std::weak_ptr<node::GlobalCtx> ctx,
            std::weak_ptr<peers::PeerManager> pm, std::shared_ptr<const WrappedPeerView> view,
            GatewayOptions options);
  ~QuicProxy() override;

  // Never fails the node: what cannot start is logged.
  boost::asio::awaitable<Result<void>> start(peers::PeerManager& pm) override;
  void stop() override;

  tunnel::quic::Endpoint endpoint() const { return endpoint_; }
  // Null while that side does not run.
  std::shared_ptr<TcpProxy> src() const { return src_; }
  std::shared_ptr<QuicStreamReceiver> dst() const { return dst_; }
  std::shared_ptr<QuicPeerSocket> socket() const { return socket_; }

 private:
  // Fails when the listener that takes the node's own flows cannot open.
  boost::asio::awaitable<Result<void>> start_src(peers::PeerManager& pm);
  boost::asio::awaitable<void> start_dst(peers::PeerManager& pm);

  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<GatewayHost> host_;
  const std::weak_ptr<node::GlobalCtx> ctx_;
  const std::weak_ptr<peers::PeerManager> pm_;
  const std::shared_ptr<const WrappedPeerView> view_;
  const GatewayOptions options_;
  const std::shared_ptr<CidrSet> cidrs_ = std::make_shared<CidrSet>();
  std::shared_ptr<QuicPeerSocket> socket_;
  tunnel::quic::Endpoint endpoint_;
  std::shared_ptr<TcpProxy> src_;
  std::shared_ptr<QuicStreamReceiver> dst_;
  async::TaskSet tasks_;  // sender, accept loop, network set refresh
};

}  // namespace tessarin::gateway
