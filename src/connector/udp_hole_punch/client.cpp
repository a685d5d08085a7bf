#include "connector/udp_hole_punch/client.h"

#include "base/log.h"
#include "base/random.h"
#include "proto/convert.h"
#include "rpc/stub.h"

TESSARIN_LOGGER("tessarin::connector::udp_hole_punch")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector::punch {

using Rpc = pb::peer_rpc::UdpHolePunchRpc;
using namespace std::chrono_literals;

namespace {

constexpr size_t kSymSockets = 84;

bool recent_demand(const PunchEnv& env, uint32_t peer, async::TimePoint now) {
  if (env.host->has_direct_conn(peer)) return false;
  auto d = env.host->p2p_demand(peer);
  return d && (now <= *d || now - *d <= kP2pDemandWindow);
}

P2pFlags p2p_flags(const PunchEnv& env) {
  const auto f = env.ctx ? env.ctx->get_flags() : config::FlagsInConfig{};
  return {f.disable_p2p, f.lazy_p2p, f.need_p2p};
}

template <class M>
using CallOut = std::shared_ptr<std::optional<rpc::RpcResult<typename M::Response>>>;

template <class M>
asio::awaitable<void> remote_call(rpc::RpcClientStub stub, typename M::Request req, int32_t timeout_ms,
                                  std::shared_ptr<std::atomic<bool>> done, CallOut<M> out) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> d;
    ~Mark() { d->store(true); }
  } mark{done};
  rpc::BaseController ctrl;
  ctrl.timeout_ms = timeout_ms;
  auto r = co_await rpc::ServiceClient<Rpc>(std::move(stub)).call<M>(std::move(ctrl), std::move(req));
  if (!r) logger().debug("failed to call remote send punch packet e={}", r.error().to_string());
  if (out) *out = std::move(r);
}

// A remote call that runs beside the attempt; the attempt only looks at
// whether it has ended. Dropping it cancels the call.
struct RemoteCall {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<async::TaskSet> task;

  template <class M>
  void start(asio::any_io_executor ex, rpc::RpcClientStub stub, typename M::Request req, int32_t timeout_ms,
             CallOut<M> out = nullptr) {
    task = std::make_unique<async::TaskSet>(ex);
    task->spawn(remote_call<M>(std::move(stub), std::move(req), timeout_ms, done, std::move(out)), "remote punch call");
  }
  std::function<bool()> finished() const {
    return [d = done] { return d->load(); };
  }
};

std::vector<pb::common::Ipv4Addr> public_ipv4s(const pb::common::StunInfo& info) {
  std::vector<pb::common::Ipv4Addr> out;
  for (const auto& t : info.public_ip) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v4(t, ec);
    if (!ec) out.push_back(proto::ipv4_addr_to_pb(a));
  }
  return out;
}

Result<std::vector<UdpSocketPtr>> bind_many(asio::any_io_executor ex, size_t n) {
  std::vector<UdpSocketPtr> out;
  for (size_t i = 0; i < n; ++i) {
    auto s = bind_udp_v4(ex);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

uint32_t random_tid() { return static_cast<uint32_t>(thread_rng()()); }

bool lacks_public_addr(const AttemptResult& r) { return !r && r.error().is(kNoPublicAddr); }

}  // namespace

BackOff no_public_addr_backoff() {
  using std::chrono::milliseconds;
  return BackOff({milliseconds(60000), milliseconds(120000), milliseconds(300000)});
}

UdpPunchClient::Findings UdpPunchClient::findings(uint32_t dst) const {
  Findings f;
  const auto info = env_.stun_info ? env_.stun_info() : pb::common::StunInfo{};
  f.mine = info.udp_nat_type;
  f.my_public_ips = info.public_ip;
  for (const auto& route : env_.host->list_routes())
    if (route.peer_id == dst) f.peer = route.udp_nat_type;
  if (env_.ctx) f.reach = env_.ctx->get_reach();
  return f;
}

asio::awaitable<void> UdpPunchClient::wait_for_findings(uint32_t dst, BackOff& backoff, const Error& why) {
  const auto wait = backoff.next();
  node::log_budgeted(logger(), logs_.no_public_addr, env_.clock->now(), spdlog::level::info,
                     "hole punching cannot succeed without a public address on both sides, next try in {} s or "
                     "when the nat findings change, err: {}",
                     std::chrono::duration_cast<std::chrono::seconds>(wait).count(), why.full_text());
  const auto before = findings(dst);
  const auto until = env_.clock->now() + wait;
  while (env_.clock->now() < until) {
    co_await env_.clock->sleep_until(std::min(until, env_.clock->now() + kFindingsCheck));
    if (findings(dst) != before) co_return;
  }
}

asio::awaitable<std::vector<PunchTaskInfo>> UdpPunchClient::collect_peers_need_task() {
  std::vector<PunchTaskInfo> out;
  const auto mine = udp_nat_type_from(env_.stun_info().udp_nat_type);
  if (mine.cls == NatClass::Open) co_return out;
  const uint32_t me = env_.my_peer_id();
  const auto flags = p2p_flags(env_);
  const bool disable_sym = env_.ctx && env_.ctx->get_flags().disable_sym_hole_punching;
  const auto now = env_.clock->now();
  blacklist_.purge(now);
  for (const auto& route : env_.host->list_routes()) {
    const bool wanted = p2p_wanted_now(route.feature_flag, false, flags);
    const bool demand = p2p_permitted(route.feature_flag, false, flags) && recent_demand(env_, route.peer_id, now);
    if (!wanted && !demand) continue;
    if (route.udp_nat_type < 0 || route.udp_nat_type > 9) continue;
    const auto peer = udp_nat_type_from(route.udp_nat_type);
    if (blacklist_.contains(route.peer_id, now)) {
      logger().debug("peer is blacklisted, skipping peer_id={}", route.peer_id);
      continue;
    }
    if (route.peer_id == me || env_.host->has_direct_conn(route.peer_id)) continue;
    const auto method = choose_punch_method(mine, peer, disable_sym);
    if (method == UdpPunchMethod::None) continue;
    if (method == UdpPunchMethod::BothEasySym && me >= route.peer_id) continue;
    node::log_budgeted(logger(), logs_.found, now, spdlog::level::info,
                       "found peer to do hole punching peer_id={} peer_nat_type={} my_nat_type={}", route.peer_id,
                       to_string(peer), to_string(mine));
    out.push_back({route.peer_id, peer, mine});
  }
  co_return out;
}

asio::awaitable<bool> UdpPunchClient::handle_punch_result(uint32_t dst, AttemptResult r, BackOff* backoff,
                                                          uint32_t* round) {
  auto step_back = [&] {
    if (backoff) backoff->rollback();
    if (round && *round > 0) --*round;
  };
  if (!r) {
    node::log_budgeted(logger(), logs_.failed, env_.clock->now(), spdlog::level::info, "hole punching failed, err: {}",
                       r.error().full_text());
    step_back();
    co_return false;
  }
  if (!*r) {
    node::log_budgeted(logger(), logs_.no_tunnel, env_.clock->now(), spdlog::level::info,
                       "hole punching failed, no punch tunnel");
    if (round) ++*round;
    co_return false;
  }
  logger().info("hole punching get tunnel success");
  // The tunnel counts only when its handshake is with the peer we punched to.
  auto added = co_await env_.host->add_client_tunnel(std::move(**r), dst, false);
  if (added) co_return true;
  logger().warn("add client tunnel failed, err: {}", added.error().to_string());
  step_back();
  co_return false;
}

asio::awaitable<peers::CoreResult<void>> UdpPunchClient::run_task(PunchTaskInfo key) {
  const bool disable_sym = env_.ctx && env_.ctx->get_flags().disable_sym_hole_punching;
  const auto method = choose_punch_method(key.my_nat_type, key.dst_nat_type, disable_sym);
  // The flags changed since the collection: the next pass decides again.
  if (method == UdpPunchMethod::None) co_return peers::CoreResult<void>{};
  if (method == UdpPunchMethod::ConeToCone) {
    co_await run_cone_rounds(key);
  } else {
    co_await run_sym_rounds(key, method);
  }
  co_return peers::CoreResult<void>{};
}

// Attempts that failed for want of a public address wait on their own
// back-off (`no_addr`): retrying them at the usual pace costs the relay a
// round of RPCs each and can never succeed until the findings change.
asio::awaitable<void> UdpPunchClient::run_cone_rounds(const PunchTaskInfo& key) {
  const uint32_t dst = key.dst_peer_id;
  auto no_addr = no_public_addr_backoff();
  auto backoff = cone_backoff();
  for (;;) {
    co_await env_.clock->sleep_for(backoff.next());
    logger().debug("hole punching round {}", to_string(key));
    auto r = co_await cone_attempt(dst);
    if (lacks_public_addr(r)) {
      backoff.rollback();
      co_await wait_for_findings(dst, no_addr, r.error());
      continue;
    }
    no_addr = no_public_addr_backoff();
    if (co_await handle_punch_result(dst, std::move(r), &backoff, nullptr)) co_return;
  }
}

asio::awaitable<void> UdpPunchClient::run_sym_rounds(const PunchTaskInfo& key, UdpPunchMethod method) {
  const uint32_t dst = key.dst_peer_id;
  auto no_addr = no_public_addr_backoff();
  auto backoff = sym_backoff();
  uint32_t round = 0;
  uint64_t last_port_idx = thread_rng()();
  for (;;) {
    co_await env_.clock->sleep_for(backoff.next());
    logger().debug("hole punching round {}", to_string(key));
    auto cone = co_await cone_attempt(dst);
    if (lacks_public_addr(cone)) {
      backoff.rollback();
      co_await wait_for_findings(dst, no_addr, cone.error());
      continue;
    }
    no_addr = no_public_addr_backoff();
    if (co_await handle_punch_result(dst, std::move(cone), nullptr, nullptr)) co_return;
    bool busy = false;
    AttemptResult r;
    {
      auto permit = co_await SymLock::take(sym_lock_);
      if (method == UdpPunchMethod::SymToCone) {
        r = co_await sym_attempt(dst, round, last_port_idx, key.my_nat_type);
      } else {
        r = co_await both_easy_attempt(dst, key.my_nat_type, key.dst_nat_type, busy);
      }
    }
    if (busy) {
      backoff.rollback();
      continue;
    }
    if (lacks_public_addr(r)) {
      backoff.rollback();
      co_await wait_for_findings(dst, no_addr, r.error());
      continue;
    }
    uint32_t* counted = method == UdpPunchMethod::SymToCone ? &round : nullptr;
    if (co_await handle_punch_result(dst, std::move(r), &backoff, counted)) co_return;
  }
}

asio::awaitable<Result<UdpPunchClient::PickedListener>> UdpPunchClient::select_listener(uint32_t dst) {
  auto stub = env_.host->rpc_stub(dst, env_.network_name());
  if (!stub) co_return make_error("no rpc path to the peer");
  pb::peer_rpc::SelectPunchListenerRequest sel;
  sel.force_new = false;
  sel.prefer_port_mapping = true;
  auto listener = co_await rpc::ServiceClient<Rpc>(*stub).call<Rpc::SelectPunchListener>(rpc::BaseController{}, sel);
  if (!listener) {
    if (listener.error().get_if<rpc::RpcError::InvalidServiceKey>())
      blacklist_.insert(dst, env_.clock->now() + kPeerBlacklistTime);
    // The peer could not give any listener a public address.
    const auto* exec = listener.error().get_if<rpc::RpcError::ExecutionError>();
    if (exec && exec->error.text() == "no listener available")
      co_return std::unexpected(Error(kNoPublicAddr, listener.error().to_string()));
    co_return make_error(listener.error().to_string());
  }
  if (!listener->listener_mapped_addr) co_return make_error("select_punch_listener response missing listener_mapped_addr");
  // This node's datagrams go only to a public address, whatever the peer says.
  auto remote = punch_target(*listener->listener_mapped_addr);
  if (!remote) co_return make_error("select_punch_listener response names no public address");
  co_return PickedListener{std::move(*stub), *listener->listener_mapped_addr, *remote};
}

asio::awaitable<AttemptResult> UdpPunchClient::cone_attempt(uint32_t dst) {
  if (blacklist_.contains(dst, env_.clock->now())) {
    logger().debug("peer is blacklisted, skipping hole punching dst_peer_id={}", dst);
    co_return std::nullopt;
  }
  node::log_budgeted(logger(), logs_.start, env_.clock->now(), spdlog::level::info, "start hole punching dst_peer_id={}",
                     dst);
  auto picked = co_await select_listener(dst);
  if (!picked) co_return std::unexpected(picked.error());
  auto& [stub, mapped, remote] = *picked;
  auto ex = co_await asio::this_coro::executor;
  auto sock = bind_udp_v4(ex);
  if (!sock) co_return std::unexpected(sock.error());
  boost::system::error_code ec;
  const auto local = (*sock)->local_endpoint(ec);
  if (ec) co_return make_error("failed to get local addr from udp punch socket");
  auto url = Url::parse(fmt::format("udp://0.0.0.0:{}", local.port()));
  if (!url) co_return std::unexpected(url.error());
  // A gateway mapping for this socket (kept until the attempt returns) lets
  // the peer's datagrams in even where the NAT alone would not.
  auto pub = co_await env_.public_addr(*url, *sock);
  if (!pub) co_return std::unexpected(Error(kNoPublicAddr, "failed to resolve udp public addr for cone hole punch"));
  const Endpoint mine = pub->mapped;
  logger().debug("hole punch got remote listener local_mapped_addr={}:{} remote_mapped_addr={}:{}",
                 mine.address().to_string(), mine.port(), remote.address().to_string(), remote.port());
  const uint32_t tid = random_tid();
  auto loop = std::make_shared<Guarded<CatchLoop>>(CatchLoop(catch_plan(tid, 1, remote),
                                                             env_.clock->now()));
  pb::peer_rpc::SendPunchPacketConeRequest req;
  req.listener_mapped_addr = mapped;
  req.dest_addr = proto::socket_addr_to_pb(mine);
  req.transaction_id = tid;
  req.packet_count_per_batch = kConePacketsPerBatch;
  req.packet_batch_count = kConeBatches;
  req.packet_interval_ms = static_cast<uint32_t>(kConeInterval.count());
  RemoteCall call;
  call.start<Rpc::SendPunchPacketCone>(ex, stub, std::move(req), 4000);
  const auto pkt = make_punch_packet(tid);
  const std::vector<UdpSocketPtr> one{*sock};
  for (;;) {
    auto c = co_await drive_catch(env_, loop, one, pkt, call.finished());
    if (!c) co_return std::nullopt;
    logger().debug("punched socket found, try connect with it tid={}", tid);
    for (int i = 0; i < 2; ++i) {
      auto t = co_await try_connect_punched_socket(env_, *sock, remote);
      if (t) {
        logger().info("hole punched dst_peer_id={}", dst);
        co_return std::move(*t);
      }
      logger().error("failed to connect with socket e={}", t.error());
    }
    loop->with([&](CatchLoop& l) { l.release(c->socket); });
  }
}

namespace {

// What both phases of a symmetric walk share.
struct SymWalk {
  pb::common::SocketAddr mapped;  // the peer's listener, as the peer names it
  Endpoint remote;
  std::vector<pb::common::Ipv4Addr> ips;  // this node's public addresses
  std::vector<UdpSocketPtr> sockets;
  uint32_t tid;
  PunchPacket pkt;
};

// One phase: the peer's remote call beside a catch loop over all sockets.
asio::awaitable<std::optional<tunnel::TunnelPtr>> catch_phase(const PunchEnv& env, const SymWalk& w,
                                                              RemoteCall& call) {
  auto loop = std::make_shared<Guarded<CatchLoop>>(
      CatchLoop(catch_plan(w.tid, w.sockets.size(), w.remote), env.clock->now()));
  for (;;) {
    auto c = co_await drive_catch(env, loop, w.sockets, w.pkt, call.finished());
    if (!c) co_return std::nullopt;
    auto t = co_await try_connect_punched_socket(env, w.sockets[c->socket], w.remote);
    if (t) co_return std::move(*t);
    logger().error("failed to connect with socket e={}", t.error());
    loop->with([&](CatchLoop& l) { l.release(c->socket); });
  }
}

pb::peer_rpc::SendPunchPacketEasySymRequest easy_sym_request(const SymWalk& w, uint16_t base_port, bool incremental) {
  pb::peer_rpc::SendPunchPacketEasySymRequest req;
  req.listener_mapped_addr = w.mapped;
  req.public_ips = w.ips;
  req.transaction_id = w.tid;
  req.base_port_num = base_port;
  req.max_port_num = kEasySymPorts;
  req.is_incremental = incremental;
  return req;
}

pb::peer_rpc::SendPunchPacketHardSymRequest hard_sym_request(const SymWalk& w, uint64_t port_idx, uint32_t round) {
  pb::peer_rpc::SendPunchPacketHardSymRequest req;
  req.listener_mapped_addr = w.mapped;
  req.public_ips = w.ips;
  req.transaction_id = w.tid;
  req.port_index = static_cast<uint32_t>(port_idx);
  req.round = round;
  return req;
}

}  // namespace

asio::awaitable<AttemptResult> UdpPunchClient::sym_attempt(uint32_t dst, uint32_t round, uint64_t& last_port_idx,
                                                           UdpNatType mine) {
  if (blacklist_.contains(dst, env_.clock->now())) {
    logger().debug("peer is blacklisted, skipping hole punching dst_peer_id={}", dst);
    co_return std::nullopt;
  }
  auto picked = co_await select_listener(dst);
  if (!picked) co_return std::unexpected(picked.error());
  auto& [stub, mapped, remote] = *picked;
  auto ex = co_await asio::this_coro::executor;
  // The listener may be reachable as it is (a port mapping on the peer's
  // gateway, or a NAT that lets anyone in): then no walk is needed.
  {
    auto direct = bind_udp_v4(ex);
    if (!direct) co_return std::unexpected(direct.error());
    if (auto t = co_await try_connect_punched_socket(env_, *direct, remote)) {
      logger().info("hole punched by direct try dst_peer_id={}", dst);
      co_return std::move(*t);
    }
  }
  auto ips = public_ipv4s(env_.stun_info());
  if (ips.empty()) co_return std::unexpected(Error(kNoPublicAddr, "failed to get public ips"));
  auto sockets = bind_many(ex, kSymSockets);
  if (!sockets) co_return std::unexpected(sockets.error());
  const uint32_t tid = random_tid();
  const SymWalk walk{mapped, remote, std::move(ips), std::move(*sockets), tid, make_punch_packet(tid)};

  if (mine.cls == NatClass::EasySymmetric) {
    auto base = co_await env_.udp_mapping_of_port(0);
    if (!base) {
      logger().warn("failed to get udp port mapping for easy sym ret={}", base.error());
    } else {
      RemoteCall call;
      call.start<Rpc::SendPunchPacketEasySym>(ex, stub, easy_sym_request(walk, base->port(), mine.incremental), 4000);
      auto t = co_await catch_phase(env_, walk, call);
      if (t) co_return std::move(*t);
    }
  }
  auto out = std::make_shared<std::optional<rpc::RpcResult<pb::peer_rpc::SendPunchPacketHardSymResponse>>>();
  RemoteCall call;
  call.start<Rpc::SendPunchPacketHardSym>(ex, stub, hard_sym_request(walk, last_port_idx, round), 4000, out);
  auto t = co_await catch_phase(env_, walk, call);
  // Where the peer's walk stopped, so the next attempt goes on from there.
  if (call.task) co_await call.task->join();
  if (*out && **out) last_port_idx = (**out)->next_port_index;
  else last_port_idx = thread_rng()();
  if (t) co_return std::move(*t);
  co_return std::nullopt;
}

asio::awaitable<AttemptResult> UdpPunchClient::both_easy_attempt(uint32_t dst, UdpNatType mine, UdpNatType peer,
                                                                 bool& busy) {
  if (blacklist_.contains(dst, env_.clock->now())) {
    logger().debug("peer is blacklisted, skipping hole punching dst_peer_id={}", dst);
    co_return std::nullopt;
  }
  busy = false;
  auto ex = co_await asio::this_coro::executor;
  auto sockets = bind_many(ex, kBothEasySockets);
  if (!sockets) co_return std::unexpected(sockets.error());
  auto base = co_await env_.udp_mapping_of_port(0);
  if (!base) co_return std::unexpected(Error(kNoPublicAddr, "failed to get udp port mapping"));
  if (!base->address().is_v4()) co_return make_error("ipv6 is not supported");
  if (mine.cls != NatClass::EasySymmetric) co_return make_error("me_is_incremental is required");
  if (peer.cls != NatClass::EasySymmetric) co_return make_error("peer_is_incremental is required");
  auto stub = env_.host->rpc_stub(dst, env_.network_name());
  if (!stub) co_return make_error("no rpc path to the peer");
  const uint32_t tid = random_tid();
  pb::peer_rpc::SendPunchPacketBothEasySymRequest req;
  req.udp_socket_count = kBothEasySockets;
  req.public_ip = proto::ipv4_addr_to_pb(base->address().to_v4());
  req.transaction_id = tid;
  req.dst_port_num = predicted_port(base->port(), 20, mine.incremental);
  req.wait_time_ms = static_cast<uint32_t>(kBothEasyWait.count());
  rpc::BaseController ctrl;
  ctrl.timeout_ms = 2000;
  auto answer = co_await rpc::ServiceClient<Rpc>(*stub).call<Rpc::SendPunchPacketBothEasySym>(std::move(ctrl), req);
  if (!answer) {
    if (answer.error().get_if<rpc::RpcError::InvalidServiceKey>())
      blacklist_.insert(dst, env_.clock->now() + kPeerBlacklistTime);
    co_return make_error(answer.error().to_string());
  }
  if (answer->is_busy) {
    busy = true;
    co_return make_error("remote is busy");
  }
  if (!answer->base_mapped_addr) co_return make_error("remote_mapped_addr is required");
  auto remote_base = punch_target(*answer->base_mapped_addr);
  if (!remote_base) co_return make_error("remote_mapped_addr names no public address");
  const Endpoint target{remote_base->address(), predicted_port(remote_base->port(), 20, peer.incremental)};
  logger().debug("start send hole punch packet for both easy sym remote_mapped_addr={}:{}",
                 target.address().to_string(), target.port());
  auto loop = std::make_shared<Guarded<CatchLoop>>(CatchLoop(
      catch_plan(tid, sockets->size(), target, 100ms, 6000ms),
      env_.clock->now()));
  const auto pkt = make_punch_packet(tid);
  for (;;) {
    auto c = co_await drive_catch(env_, loop, *sockets, pkt, nullptr);
    if (!c) co_return std::nullopt;
    logger().info("got punched socket in both easy sym tid={}", tid);
    for (int i = 0; i < 2; ++i) {
      auto t = co_await try_connect_punched_socket(env_, (*sockets)[c->socket], target);
      if (t) co_return std::move(*t);
      logger().error("failed to connect with socket e={}", t.error());
    }
    loop->with([&](CatchLoop& l) { l.release(c->socket); });
  }
}

}  // namespace tessarin::connector::punch
