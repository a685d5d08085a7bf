#include "connector/tcp_hole_punch.h"

#include <random>

#include "async/timeout.h"
#include "base/log.h"
#include "base/random.h"
#include "proto/convert.h"
#include "rpc/stub.h"
#include "tunnel/tcp.h"

TESSARIN_LOGGER("tessarin::connector::tcp_hole_punch")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector::punch {

namespace ip = asio::ip;
using Rpc = pb::peer_rpc::TcpHolePunchRpc;
using rpc::RpcError;

namespace {

bool tcp_type_known(int32_t t) { return t > 0 && t <= 9; }

std::string url_text(const Endpoint& e) {
  const auto a = e.address();
  return fmt::format("tcp://{}:{}", a.is_v6() ? "[" + a.to_string() + "]" : a.to_string(), e.port());
}

template <class T>
rpc::RpcResult<T> refuse(std::string text) {
  logger().error("exchange_mapped_addr error={}", text);
  return rpc::rpc_error(RpcError::execution(std::move(text)));
}

}  // namespace

// The peer's one loop: its job slot is held until the loop ends.
static asio::awaitable<void> server_loop(PunchEnv env, Endpoint target, uint16_t port, uint32_t peer,
                                         PeerJobs::Guard job) {
  (void)job;
  (void)co_await connect_loop(env, target, port, kServerConnectAttempts, true, peer);
}

Result<uint16_t> select_local_port(bool is_v6) {
  asio::io_context io;
  ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  const ip::tcp::endpoint bind_addr(is_v6 ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any()), 0);
  a.open(bind_addr.protocol(), ec);
  if (!ec) a.bind(bind_addr, ec);
  if (!ec) a.listen(1, ec);
  if (ec) return make_error(ec.message());
  const auto local = a.local_endpoint(ec);
  if (ec) return make_error(ec.message());
  logger().debug("tcp hole punch selected local port port={}", local.port());
  return local.port();
}

asio::awaitable<Result<void>> connect_loop(const PunchEnv& env, Endpoint target, uint16_t local_port,
                                           int max_attempts, bool is_client, std::optional<uint32_t> peer) {
  logger().info("tcp hole punch server start connect loop a_mapped_addr={}:{} local_port={}",
                target.address().to_string(), target.port(), local_port);
  auto url = Url::parse(url_text(target));
  if (!url) co_return std::unexpected(url.error());
  tunnel::TcpTunnelConnector connector(*url);
  const ip::address any = target.address().is_v6() ? ip::address(ip::address_v6::any())
                                                    : ip::address(ip::address_v4::any());
  connector.set_bind_addrs({tunnel::SocketAddr{any, local_port}});
  const auto start = env.clock->now();
  int attempts = 0;
  for (;;) {
    if (env.clock->now() - start >= kConnectLoopLimit || attempts >= max_attempts) {
      logger().warn("tcp hole punch server connect loop timeout a_mapped_addr={}:{} local_port={} attempts={}",
                    target.address().to_string(), target.port(), local_port, attempts);
      co_return make_error("tcp hole punch server connect loop timeout");
    }
    ++attempts;
    auto t = co_await async::with_timeout(*env.clock, connector.connect(), kConnectAttemptTimeout);
    if (!t || !*t) {
      logger().trace("tcp hole punch server connect attempt failed attempts={}", attempts);
      const auto pause = std::uniform_int_distribution<int>(10, 99)(thread_rng());
      co_await env.clock->sleep_for(std::chrono::milliseconds(pause));
      continue;
    }
    Result<void> added;
    if (is_client) {
      auto r = co_await env.host->add_client_tunnel(std::move(**t), peer, false);
      if (!r) added = make_error(r.error().to_string());
    } else if (env.server_sink) {
      added = co_await env.server_sink->add_tunnel_as_server(std::move(**t), false);
    } else {
      added = make_error("no server side for tunnels");
    }
    if (added) {
      logger().info("tcp hole punch server connected and added tunnel local_port={} attempts={} is_client={}",
                    local_port, attempts, is_client);
      co_return Result<void>{};
    }
    logger().error("tcp hole punch server connected and added client tunnel failed local_port={} attempts={} e={}",
                   local_port, attempts, added.error());
  }
}

asio::awaitable<rpc::RpcResult<pb::peer_rpc::TcpHolePunchResponse>> TcpPunchServer::exchange_mapped_addr(
    std::optional<uint32_t> caller, pb::peer_rpc::TcpHolePunchRequest r) {
  using R = pb::peer_rpc::TcpHolePunchResponse;
  if (!caller) co_return refuse<R>("punch request without a calling peer");
  const int32_t mine = env_.stun_info().tcp_nat_type;
  logger().debug("tcp hole punch rpc received my_tcp_nat_type={}", mine);
  if (!tcp_type_known(mine)) {
    logger().warn("tcp hole punch rpc rejected (unknown) my_tcp_nat_type={}", mine);
    co_return refuse<R>("tcp nat type unknown not supported");
  }
  if (!r.connector_mapped_addr) co_return refuse<R>("connector_mapped_addr is required");
  auto target = punch_target(*r.connector_mapped_addr, true);
  if (!target) {
    logger().warn("tcp hole punch rpc invalid connector addr");
    co_return refuse<R>("connector_mapped_addr is malformed");
  }
  if ((co_await vouched_targets(env_, *caller, {target->address()})).empty())
    co_return refuse<R>("punch target is not an address of the asking peer");
  auto job = jobs_->try_begin(*caller);
  if (!job) co_return refuse<R>("tcp hole punch loop for this peer is already running");
  const node::PunchAim aim{target->address(), kServerConnectAttempts};
  if (auto over = admit_job(env_, *caller, {&aim, 1})) co_return refuse<R>(*over);
  auto port = select_local_port(target->address().is_v6());
  if (!port) co_return refuse<R>(port.error().text());
  auto mapped = co_await env_.tcp_mapping(*port);
  if (!mapped) co_return refuse<R>("failed to get tcp port mapping: " + mapped.error().full_text());
  logger().info(
      "tcp hole punch rpc responding with listener mapped addr and start connecting a_mapped_addr={}:{} "
      "local_port={} mapped_addr={}:{}",
      target->address().to_string(), target->port(), *port, mapped->address().to_string(), mapped->port());
  loops_.spawn(server_loop(env_, *target, *port, *caller, std::move(*job)), "tcp hole punch connect loop");
  R resp;
  resp.listener_mapped_addr = proto::socket_addr_to_pb(*mapped);
  co_return resp;
}

namespace {
class TcpService {
 public:
  using S = Rpc;
  explicit TcpService(std::weak_ptr<TcpPunchServer> s) : s_(std::move(s)) {}
  asio::awaitable<rpc::RpcResult<pb::peer_rpc::TcpHolePunchResponse>> handle(S::ExchangeMappedAddr,
                                                                            rpc::BaseController c,
                                                                            pb::peer_rpc::TcpHolePunchRequest r) {
    auto s = s_.lock();
    if (!s) co_return rpc::rpc_error(RpcError::Shutdown{});
    co_return co_await s->exchange_mapped_addr(c.caller_peer_id, r);
  }

 private:
  std::weak_ptr<TcpPunchServer> s_;
};
}  // namespace

void register_tcp_punch_service(rpc::ServiceRegistry& registry, const std::shared_ptr<TcpPunchServer>& server) {
  registry.register_service(rpc::make_service_server<Rpc>(std::make_shared<TcpService>(server)),
                            server->env().network_name());
}

asio::awaitable<std::vector<TcpPunchTaskInfo>> TcpPunchClient::collect_peers_need_task() {
  std::vector<TcpPunchTaskInfo> out;
  const int32_t mine = env_.stun_info().tcp_nat_type;
  if (tcp_nat_cannot_punch(mine)) {
    logger().trace("tcp hole punch task collect skipped (symmetric) my_tcp_nat_type={}", mine);
    co_return out;
  }
  const auto f = env_.ctx ? env_.ctx->get_flags() : config::FlagsInConfig{};
  const P2pFlags flags{f.disable_p2p, f.lazy_p2p, f.need_p2p};
  const uint32_t me = env_.my_peer_id();
  const auto now = env_.clock->now();
  blacklist_.purge(now);
  for (const auto& route : env_.host->list_routes()) {
    const bool wanted = p2p_wanted_now(route.feature_flag, false, flags);
    bool demand = false;
    if (!wanted && p2p_permitted(route.feature_flag, false, flags) && !env_.host->has_direct_conn(route.peer_id)) {
      auto d = env_.host->p2p_demand(route.peer_id);
      demand = d && (now <= *d || now - *d <= kP2pDemandWindow);
    }
    if (!wanted && !demand) continue;
    if (route.peer_id == me) continue;
    if (blacklist_.contains(route.peer_id, now)) {
      logger().debug("tcp hole punch task collect skip blacklisted peer_id={}", route.peer_id);
      continue;
    }
    if (env_.host->has_direct_conn(route.peer_id)) continue;
    if (!tcp_type_known(route.tcp_nat_type)) {
      logger().debug("tcp hole punch task collect skip peer unknown peer_id={}", route.peer_id);
      continue;
    }
    logger().info("tcp hole punch task collect add peer peer_id={} my_peer_id={} my_tcp_nat_type={} peer_tcp_nat_type={}",
                  route.peer_id, me, mine, route.tcp_nat_type);
    out.push_back({route.peer_id});
  }
  co_return out;
}

asio::awaitable<peers::CoreResult<void>> TcpPunchClient::run_task(TcpPunchTaskInfo key) {
  auto backoff = tcp_backoff();
  for (;;) {
    co_await env_.clock->sleep_for(backoff.next());
    auto r = co_await do_punch_as_initiator(key.dst_peer_id);
    if (r) co_return peers::CoreResult<void>{};
    logger().error("do_punch_as_initiator error={}", r.error());
    if (blacklist_.contains(key.dst_peer_id, env_.clock->now())) {
      logger().warn("tcp hole punch initiator skipped (blacklisted) dst_peer_id={}", key.dst_peer_id);
      co_return peers::CoreResult<void>{};
    }
  }
}

asio::awaitable<Result<void>> TcpPunchClient::do_punch_as_initiator(uint32_t dst) {
  const int32_t mine = env_.stun_info().tcp_nat_type;
  if (tcp_nat_cannot_punch(mine)) {
    logger().debug("tcp hole punch initiator skipped (symmetric)");
    co_return Result<void>{};
  }
  auto port = select_local_port(false);
  if (!port) co_return std::unexpected(port.error());
  auto mapped = co_await env_.tcp_mapping(*port);
  if (!mapped) co_return std::unexpected(std::move(mapped.error()).context("failed to get tcp port mapping"));
  logger().info("tcp hole punch initiator got mapped addr, start rpc exchange dst_peer_id={} local_port={}", dst, *port);
  auto stub = env_.host->rpc_stub(dst, env_.network_name());
  if (!stub) co_return make_error("no rpc path to the peer");
  rpc::BaseController ctrl;
  ctrl.timeout_ms = 6000;
  pb::peer_rpc::TcpHolePunchRequest req;
  req.connector_mapped_addr = proto::socket_addr_to_pb(*mapped);
  auto resp = co_await rpc::ServiceClient<Rpc>(*stub).call<Rpc::ExchangeMappedAddr>(std::move(ctrl), std::move(req));
  if (!resp) {
    if (resp.error().get_if<RpcError::InvalidServiceKey>())
      blacklist_.insert(dst, env_.clock->now() + kPeerBlacklistTime);
    co_return make_error(resp.error().to_string());
  }
  if (!resp->listener_mapped_addr) co_return make_error("listener_mapped_addr is required");
  // Connections leave only towards a public address, whatever the peer says.
  auto remote = punch_target(*resp->listener_mapped_addr, true);
  if (!remote) co_return make_error("listener_mapped_addr is malformed");
  logger().info("tcp hole punch initiator rpc returned dst_peer_id={} remote_mapped_addr={}:{}", dst,
                remote->address().to_string(), remote->port());
  auto first = co_await connect_loop(env_, *remote, *port, 1, false, std::nullopt);
  if (first) {
    logger().info("tcp hole punch initiator connected to remote mapped addr with simultaneous connection dst_peer_id={}",
                  dst);
    co_return Result<void>{};
  }
  logger().debug("tcp hole punch initiator sent syn to remote mapped addr dst_peer_id={}", dst);
  auto url = Url::parse(fmt::format("tcp://0.0.0.0:{}", *port));
  if (!url) co_return std::unexpected(url.error());
  tunnel::TcpTunnelListener listener(*url);
  if (auto l = co_await listener.listen(); !l) co_return make_error(l.error().to_string());
  logger().info("tcp hole punch initiator listening dst_peer_id={} local_port={}", dst, *port);
  const auto until = env_.clock->now() + kInitiatorListen;
  for (;;) {
    auto t = co_await async::with_deadline(*env_.clock, listener.accept(), until);
    if (!t) break;
    if (!*t) {
      logger().error("tcp hole punch accept error: {}", t->error().to_string());
      // A listener that fails at once must not spin until the deadline.
      co_await env_.clock->sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!env_.server_sink) continue;
    auto added = co_await env_.server_sink->add_tunnel_as_server(std::move(**t), false);
    if (!added) logger().error("tcp hole punch add tunnel error: {}", added.error().full_text());
    else logger().info("tcp hole punch initiator accepted and added server tunnel dst_peer_id={}", dst);
  }
  co_return make_error("Timeout error: deadline has elapsed");
}

}  // namespace tessarin::connector::punch
