#include "gateway/quic_proxy.h"

#include "base/log.h"
#include "node/global_ctx.h"
#include "peers/manager/peer_manager.h"

TESSARIN_LOGGER("tessarin::gateway::quic_proxy")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::gateway {

namespace asio = boost::asio;

std::shared_ptr<QuicProxy> QuicProxy::create(asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx,
                                             const std::shared_ptr<peers::PeerManager>& pm, GatewayOptions options) {
  auto host = std::make_shared<NodeGatewayHost>(ex, ctx, pm, pm->my_peer_id(), ctx->clock());
  auto view = std::make_shared<NodeWrappedPeerView>(pm, ctx, pm->my_peer_id());
  return std::make_shared<QuicProxy>(ex, std::move(host), ctx, pm, std::move(view), std::move(options));
}

QuicProxy::QuicProxy(asio::any_io_executor ex, std::shared_ptr<GatewayHost> host, std::weak_ptr<node::GlobalCtx> ctx,
                     std::weak_ptr<peers::PeerManager> pm, std::shared_ptr<const WrappedPeerView> view,
                     GatewayOptions options)
    : ex_(ex), host_(std::move(host)), ctx_(std::move(ctx)), pm_(std::move(pm)), view_(std::move(view)),
      options_(std::move(options)), tasks_(ex) {}

QuicProxy::~QuicProxy() { stop(); }

asio::awaitable<Result<void>> QuicProxy::start(peers::PeerManager& pm) {
  auto ctx = ctx_.lock();
  if (!ctx) co_return Result<void>{};
  const auto flags = ctx->get_flags();
  if (!flags.enable_quic_proxy && flags.disable_quic_input) co_return Result<void>{};
  logger().trace("quic proxy starting");
  if (endpoint_) {
    logger().error("quic proxy already running");
    co_return Result<void>{};
  }
  socket_ = std::make_shared<QuicPeerSocket>(ex_, host_->my_peer_id());
  report_quic_socket_drops(socket_->drops(), ctx->get_stats_manager().get(), ctx->get_network_identity().network_name);
  endpoint_ = tunnel::quic::Endpoint::create(socket_, quic_proxy_transport_config(), host_->clock());
  endpoint_.set_server_enabled(!flags.disable_quic_input);
  // The sender holds the peer manager weakly: the node owns the proxy, not
  // the other way round.
  auto send = [pm = pm_](tunnel::ZCPacket p, uint32_t to) -> asio::awaitable<peers::CoreResult<void>> {
    auto m = pm.lock();
    if (!m) co_return peers::core_error(peers::CoreError::anyhow("peer manager is not available"));
    co_return co_await m->send_msg(std::move(p), to);
  };
  tasks_.spawn(run_quic_packet_sender(socket_->outgoing(), socket_->drops_handle(), host_->my_peer_id(), send),
               "run");
  cidrs_->apply(ctx->config().get_proxy_cidrs());
  tasks_.spawn(CidrSet::run_refresh(cidrs_, ctx_, host_->clock()), "quic proxy cidr refresh");
  if (flags.enable_quic_proxy) {
    if (auto r = co_await start_src(pm); !r) co_return r;
  }
  if (!flags.disable_quic_input) co_await start_dst(pm);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> QuicProxy::start_src(peers::PeerManager& pm) {
  if (src_) {
    logger().error("quic proxy src already running");
    co_return Result<void>{};
  }
  auto connector = std::make_shared<QuicDstConnector>(ex_, host_->clock(), endpoint_, view_);
  auto tcp = std::make_shared<TcpProxy>(ex_, host_, cidrs_, options_, connector);
  if (auto ctx = ctx_.lock()) tcp->report_drops(ctx->get_stats_manager().get(), ctx->get_network_identity().network_name);
  logger().trace("quic proxy src starting");
  // The instance's listener is on the node's virtual address: without one
  // there is nothing to divert into.
  if (auto r = tcp->start(); !r) {
    logger().error("quic proxy src not started: {}", r.error().full_text());
    co_return std::unexpected(std::move(r.error()).context("quic proxy src not started"));
  }
  src_ = tcp;
  co_await pm.add_nic_packet_process_pipeline(std::make_shared<WrappedSrcNicFilter>(kQuicTransport, src_, view_));
  co_await pm.add_packet_process_pipeline(src_);
  co_await pm.add_packet_process_pipeline(
      std::make_shared<QuicPacketReceiver>(socket_->incoming(), socket_->drops_handle(), QuicProxyRole::Src));
  co_return Result<void>{};
}

asio::awaitable<void> QuicProxy::start_dst(peers::PeerManager& pm) {
  if (dst_) {
    logger().error("quic proxy dst already running");
    co_return;
  }
  QuicDstOptions opts;
  opts.streams = options_.tcp_caps;
  opts.own_ports = options_.own_ports;
  opts.own_clients = std::make_shared<OwnAddressClients>(
      host_->my_peer_id(), host_->clock(),
      [weak = pm_](std::shared_ptr<peers::NicPacketFilter> f) -> asio::awaitable<void> {
        if (auto p = weak.lock()) co_await p->add_nic_packet_process_pipeline(std::move(f));
      });
  auto acl = [ctx = ctx_]() -> std::shared_ptr<node::AclFilter> {
    auto c = ctx.lock();
    return c ? c->get_acl_filter() : nullptr;
  };
  dst_ = std::make_shared<QuicStreamReceiver>(ex_, host_, cidrs_, view_, std::move(acl), opts);
  if (auto ctx = ctx_.lock()) {
    dst_->drops()->report_streams(ctx->get_stats_manager().get(), "quic", ctx->get_network_identity().network_name);
  }
  logger().trace("quic proxy dst starting");
  co_await pm.add_packet_process_pipeline(
      std::make_shared<QuicPacketReceiver>(socket_->incoming(), socket_->drops_handle(), QuicProxyRole::Dst));
  tasks_.spawn(dst_->accept_loop(endpoint_), "quic proxy accept");
}

void QuicProxy::stop() {
  tasks_.stop();
  if (src_) src_->stop();
  if (endpoint_) endpoint_.close();
  if (socket_) socket_->close();
}

}  // namespace tessarin::gateway
