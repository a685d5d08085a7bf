#include "gateway/gateway.h"

#include "base/log.h"
#include "node/global_ctx.h"
#include "peers/manager/peer_manager.h"

TESSARIN_LOGGER("tessarin::gateway::tcp_proxy")

namespace tessarin::gateway {

namespace asio = boost::asio;

std::shared_ptr<SubnetProxy> SubnetProxy::create(asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx,
                                                 const std::shared_ptr<peers::PeerManager>& pm,
                                                 GatewayOptions options) {
  auto host = std::make_shared<NodeGatewayHost>(ex, ctx, pm, pm->my_peer_id(), ctx->clock());
  return std::make_shared<SubnetProxy>(ex, std::move(host), ctx, std::move(options));
}

SubnetProxy::SubnetProxy(asio::any_io_executor ex, std::shared_ptr<GatewayHost> host,
                         std::weak_ptr<node::GlobalCtx> ctx, GatewayOptions options)
    : ex_(ex), host_(std::move(host)), ctx_(std::move(ctx)), options_(std::move(options)), tasks_(ex) {}

SubnetProxy::~SubnetProxy() { stop(); }

asio::awaitable<Result<void>> SubnetProxy::start(peers::PeerManager& pm) {
  auto ctx = ctx_.lock();
  if (!ctx || started_) co_return Result<void>{};
  const auto flags = ctx->get_flags();
  const bool wanted = !ctx->config().get_proxy_cidrs().empty() || flags.enable_exit_node || flags.no_tun;
  if (!wanted || (flags.proxy_forward_by_system && !flags.no_tun)) co_return Result<void>{};
  started_ = true;
  cidrs_->apply(ctx->config().get_proxy_cidrs());
  tasks_.spawn(CidrSet::run_refresh(cidrs_, ctx_, host_->clock()), "proxy cidr refresh");

  // Without an adapter (or when asked to) TCP flows end in a user-space
  // network of the proxy; otherwise in the system's stack, through the
  // adapter, on the node's virtual address (bound once there is one).
  const bool user_stack = flags.no_tun || flags.use_smoltcp;
  auto* stats = ctx->get_stats_manager().get();
  const std::string& network = ctx->get_network_identity().network_name;
  auto tcp = std::make_shared<TcpProxy>(ex_, host_, cidrs_, options_);
  tcp->report_drops(stats, network);
  if (auto r = user_stack ? tcp->start_user_stack() : tcp->start(); !r) {
    logger().error("tcp proxy not started: {}", r.error().full_text());
    co_return r;
  }
  tcp_ = tcp;
  co_await pm.add_packet_process_pipeline(tcp_);
  if (!user_stack) co_await pm.add_nic_packet_process_pipeline(tcp_);

  auto icmp = std::make_shared<IcmpProxy>(ex_, host_, cidrs_, options_);
  icmp->report_drops(stats, network);
  if (auto r = icmp->start(); !r) {
    logger().error("start icmp proxy failed: {}", r.error().full_text());
    co_return r;
  }
  icmp_ = icmp;
  co_await pm.add_packet_process_pipeline(icmp_);

  udp_ = std::make_shared<UdpProxy>(ex_, host_, cidrs_, options_);
  udp_->report_drops(stats, network);
  udp_->start();
  co_await pm.add_packet_process_pipeline(udp_);
  co_return Result<void>{};
}

void SubnetProxy::stop() {
  tasks_.stop();
  if (tcp_) tcp_->stop();
  if (udp_) udp_->stop();
  if (icmp_) icmp_->stop();
}

}  // namespace tessarin::gateway
