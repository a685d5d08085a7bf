#include "connector/udp_hole_punch/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "base/random.h"
#include "proto/codec.h"
#include "proto/convert.h"
#include "rpc/stub.h"

TESSARIN_LOGGER("tessarin::connector::udp_hole_punch")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector::punch {

using rpc::RpcError;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

std::optional<SymLock::Permit> SymLock::try_take(const std::shared_ptr<SymLock>& l) {
  auto g = l->mu_.try_lock();
  if (!g) return std::nullopt;
  return Permit{l, std::move(*g)};
}

asio::awaitable<SymLock::Permit> SymLock::take(std::shared_ptr<SymLock> l) {
  auto g = co_await l->mu_.lock();
  co_return Permit{l, std::move(g)};
}

namespace {

template <class T>
rpc::RpcResult<T> refuse(std::string text) {
  logger().debug("refused punch request: {}", text);
  return rpc::rpc_error(RpcError::execution(std::move(text)));
}

constexpr const char* kNoCaller = "punch request without a calling peer";
constexpr const char* kPeerBusy = "punch job for this peer is already running";
constexpr const char* kNotVouched = "punch target is not an address of the asking peer";
// A port walk sends 3 copies per address and port, over the range twice.
constexpr uint64_t kWalkSends = 6;
constexpr uint64_t kCatchCopies = 3;
constexpr auto kBothEasyRound = std::chrono::milliseconds(100);

std::vector<node::PunchAim> walk_aims(const std::vector<ip::address_v4>& ips, uint64_t each) {
  std::vector<node::PunchAim> out;
  for (const auto& a : ips) out.push_back({a, each});
  return out;
}

}  // namespace

UdpPunchServer::UdpPunchServer(PunchEnv env, std::shared_ptr<SymLock> sym_lock, uint64_t port_seed)
    : env_(env), sym_lock_(std::move(sym_lock)), shuffled_(shuffled_ports(port_seed)), pool_(std::move(env)) {}

void UdpPunchServer::start() { pool_.start(); }

void UdpPunchServer::stop() {
  pool_.stop();
  std::lock_guard lk(both_easy_mu_);
  if (both_easy_) both_easy_->stop();
}

asio::awaitable<void> UdpPunchServer::run_schedule(SendSchedule& s, UdpSocketPtr sock, PunchPacket pkt,
                                                   async::Duration deadline) {
  const auto start = env_.clock->now();
  for (;;) {
    const auto now = env_.clock->now();
    if (now - start >= deadline) co_return;
    for (const auto& to : s.poll(now)) env_.send_datagram(sock, to, pkt);
    if (s.done()) co_return;
    co_await env_.clock->sleep_until(std::min(s.next_deadline(), start + deadline));
  }
}

asio::awaitable<std::vector<ip::address_v4>> UdpPunchServer::keep_vouched(uint32_t caller,
                                                                           std::vector<ip::address_v4> ips) {
  std::vector<ip::address> wanted(ips.begin(), ips.end());
  std::vector<ip::address_v4> out;
  for (const auto& a : co_await vouched_targets(env_, caller, std::move(wanted))) out.push_back(a.to_v4());
  co_return out;
}

asio::awaitable<rpc::RpcResult<pb::peer_rpc::SelectPunchListenerResponse>> UdpPunchServer::select_punch_listener(
    pb::peer_rpc::SelectPunchListenerRequest r) {
  auto got = co_await pool_.select_listener(r.force_new, r.prefer_port_mapping);
  if (!got) co_return refuse<pb::peer_rpc::SelectPunchListenerResponse>("no listener available");
  pb::peer_rpc::SelectPunchListenerResponse resp;
  resp.listener_mapped_addr = proto::socket_addr_to_pb(got->second);
  co_return resp;
}

asio::awaitable<rpc::RpcResult<pb::common::Void>> UdpPunchServer::send_punch_packet_cone(
    std::optional<uint32_t> caller, pb::peer_rpc::SendPunchPacketConeRequest r) {
  using R = pb::common::Void;
  if (!caller) co_return refuse<R>(kNoCaller);
  if (!r.listener_mapped_addr) co_return refuse<R>("send_punch_packet_for_cone request missing listener_mapped_addr");
  auto sock = pool_.find_listener(proto::socket_addr_from_pb(*r.listener_mapped_addr));
  if (!sock) co_return refuse<R>("send_punch_packet_for_cone failed to find listener");
  auto plan = clamp_cone(r);
  if (!plan) co_return refuse<R>(plan.error().text());
  if ((co_await vouched_targets(env_, *caller, {plan->dest.address()})).empty())
    co_return refuse<R>(kNotVouched);
  auto job = env_.jobs->try_begin(*caller);
  if (!job) co_return refuse<R>(kPeerBusy);
  const node::PunchAim aim{plan->dest.address(), uint64_t(plan->per_batch) * plan->batches};
  if (auto over = admit_job(env_, *caller, {&aim, 1})) co_return refuse<R>(*over);
  logger().info("sending hole punching packet dest_addr={}:{} tid={}", plan->dest.address().to_string(),
                plan->dest.port(), plan->tid);
  const auto start = env_.clock->now();
  auto s = SendSchedule::cone(*plan, start);
  co_await run_schedule(s, *sock, make_punch_packet(plan->tid), kConeJobDeadline);
  // The answer comes one interval after the last batch: the peer's catch
  // loop waits a while after it, and the last batch needs that time.
  co_await env_.clock->sleep_until(std::min(s.next_deadline(), start + kConeJobDeadline));
  co_return R{};
}

asio::awaitable<rpc::RpcResult<pb::common::Void>> UdpPunchServer::send_punch_packet_easy_sym(
    std::optional<uint32_t> caller, pb::peer_rpc::SendPunchPacketEasySymRequest r) {
  using R = pb::common::Void;
  if (!caller) co_return refuse<R>(kNoCaller);
  auto permit = SymLock::try_take(sym_lock_);
  if (!permit) co_return refuse<R>("sym punch lock is busy");
  logger().info("send_punch_packet_easy_sym start");
  if (!r.listener_mapped_addr) co_return refuse<R>("send_punch_packet_easy_sym request missing listener_addr");
  auto sock = pool_.find_listener(proto::socket_addr_from_pb(*r.listener_mapped_addr));
  if (!sock) co_return refuse<R>("send_punch_packet_easy_sym failed to find listener");
  auto plan = clamp_easy_sym(r);
  if (!plan) co_return refuse<R>(plan.error().text());
  plan->ips = co_await keep_vouched(*caller, std::move(plan->ips));
  if (plan->ips.empty()) co_return refuse<R>(kNotVouched);
  auto job = env_.jobs->try_begin(*caller);
  if (!job) co_return refuse<R>(kPeerBusy);
  if (auto over = admit_job(env_, *caller, walk_aims(plan->ips, uint64_t(plan->ports.size()) * kWalkSends)))
    co_return refuse<R>(*over);
  auto s = SendSchedule::easy_sym(*plan, env_.clock->now());
  co_await run_schedule(s, *sock, make_punch_packet(plan->tid), kSymJobDeadline);
  co_return R{};
}

asio::awaitable<rpc::RpcResult<pb::peer_rpc::SendPunchPacketHardSymResponse>>
UdpPunchServer::send_punch_packet_hard_sym(std::optional<uint32_t> caller,
                                           pb::peer_rpc::SendPunchPacketHardSymRequest r) {
  using R = pb::peer_rpc::SendPunchPacketHardSymResponse;
  if (!caller) co_return refuse<R>(kNoCaller);
  auto permit = SymLock::try_take(sym_lock_);
  if (!permit) co_return refuse<R>("sym punch lock is busy");
  logger().info("try_punch_symmetric start");
  if (!r.listener_mapped_addr) co_return refuse<R>("try_punch_symmetric request missing listener_addr");
  auto sock = pool_.find_listener(proto::socket_addr_from_pb(*r.listener_mapped_addr));
  if (!sock) co_return refuse<R>("try_punch_symmetric failed to find listener");
  const auto draw = static_cast<uint32_t>(std::uniform_int_distribution<uint32_t>(600, 799)(thread_rng()));
  auto plan = clamp_hard_sym(r, draw);
  if (!plan) co_return refuse<R>(plan.error().text());
  plan->ips = co_await keep_vouched(*caller, std::move(plan->ips));
  if (plan->ips.empty()) co_return refuse<R>(kNotVouched);
  auto job = env_.jobs->try_begin(*caller);
  if (!job) co_return refuse<R>(kPeerBusy);
  // Each address gets its share of the pairs, rounded up.
  const uint64_t per_ip = (plan->max_pairs + plan->ips.size() - 1) / plan->ips.size();
  if (auto over = admit_job(env_, *caller, walk_aims(plan->ips, per_ip * kWalkSends))) co_return refuse<R>(*over);
  auto s = SendSchedule::hard_sym(*plan, shuffled_, env_.clock->now());
  co_await run_schedule(s, *sock, make_punch_packet(plan->tid), kSymJobDeadline);
  R resp;
  resp.next_port_index = s.next_index();
  co_return resp;
}

asio::awaitable<rpc::RpcResult<pb::peer_rpc::SendPunchPacketBothEasySymResponse>>
UdpPunchServer::send_punch_packet_both_easy_sym(std::optional<uint32_t> caller,
                                                pb::peer_rpc::SendPunchPacketBothEasySymRequest r) {
  using R = pb::peer_rpc::SendPunchPacketBothEasySymResponse;
  if (!caller) co_return refuse<R>(kNoCaller);
  auto permit = SymLock::try_take(sym_lock_);
  if (!permit) co_return refuse<R>("sym punch lock is busy");
  logger().info("send_punch_packet_both_easy_sym start");
  {
    std::lock_guard lk(both_easy_mu_);
    if (both_easy_ && both_easy_->running() > 0) {
      R busy;
      busy.is_busy = true;
      co_return busy;
    }
  }
  auto plan = clamp_both_easy(r);
  if (!plan) co_return refuse<R>(plan.error().text());
  if ((co_await vouched_targets(env_, *caller, {plan->target.address()})).empty()) co_return refuse<R>(kNotVouched);
  auto job = env_.jobs->try_begin(*caller);
  if (!job) co_return refuse<R>(kPeerBusy);
  // Every socket sends its copies each round, and once more when it catches.
  const uint64_t rounds = plan->wait / kBothEasyRound + 2;
  const node::PunchAim aim{plan->target.address(), uint64_t(plan->sockets) * rounds * kCatchCopies};
  if (auto over = admit_job(env_, *caller, {&aim, 1})) co_return refuse<R>(*over);
  auto share = Budget::take(env_.sockets, plan->sockets);
  if (!share) co_return refuse<R>("punch socket budget exhausted");
  auto base = co_await env_.udp_mapping_of_port(0);
  if (!base) co_return refuse<R>("failed to get udp port mapping: " + base.error().full_text());
  auto ex = co_await asio::this_coro::executor;
  std::vector<UdpSocketPtr> sockets;
  for (uint32_t i = 0; i < plan->sockets; ++i) {
    auto s = bind_udp_v4(ex);
    if (!s) co_return refuse<R>(s.error().text());
    sockets.push_back(std::move(*s));
  }
  {
    std::lock_guard lk(both_easy_mu_);
    both_easy_ = std::make_unique<async::TaskSet>(env_.ex);
    both_easy_->spawn(both_easy_task(shared_from_this(), *plan, std::move(sockets), std::move(*share), std::move(*job)),
                      "both easy sym punch");
  }
  R resp;
  resp.is_busy = false;
  resp.base_mapped_addr = proto::socket_addr_to_pb(*base);
  co_return resp;
}

asio::awaitable<void> UdpPunchServer::both_easy_task(std::shared_ptr<UdpPunchServer> self, BothEasyPlan plan,
                                                     std::vector<UdpSocketPtr> sockets, Budget::Share share,
                                                     PeerJobs::Guard job) {
  auto loop = std::make_shared<Guarded<CatchLoop>>(
      CatchLoop(catch_plan(plan.tid, sockets.size(), plan.target, kBothEasyRound, plan.wait),
                self->env_.clock->now()));
  std::vector<std::shared_ptr<PunchListener>> made;
  const auto pkt = make_punch_packet(plan.tid);
  auto clock = self->env_.clock;
  const auto until = clock->now() + plan.wait;
  // Each punched port keeps answering its peer every round until the job
  // ends, so the peer's own catch loop sees it however late it looks.
  auto punched = std::make_shared<Guarded<std::vector<std::pair<UdpSocketPtr, Endpoint>>>>();
  auto keep_sending = [&]() -> asio::awaitable<void> {
    while (clock->now() < until) {
      co_await clock->sleep_until(std::min(clock->now() + kBothEasyRound, until));
      punched->with([&](auto& pairs) {
        for (const auto& [sock, to] : pairs) self->env_.send_datagram(sock, to, pkt);
      });
    }
  };
  auto catching = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await drive_catch(self->env_, loop, sockets, pkt, nullptr);
      if (!c) co_return;
      logger().info("got punched socket in both easy sym transaction_id={}", plan.tid);
      boost::system::error_code ec;
      const auto local = sockets[c->socket]->local_endpoint(ec);
      // The port becomes a tunnel listener: the peer's NAT already lets this
      // port's datagrams in.
      sockets[c->socket]->close(ec);
      if (ec) continue;
      auto l = co_await PunchListener::create(self->env_, false, local.port());
      if (!l) {
        logger().warn("failed to create listener e={}", l.error());
        continue;
      }
      auto sock = (*l)->get_socket();
      self->env_.send_datagram(sock, c->from, pkt);
      punched->with([&](auto& pairs) { pairs.emplace_back(sock, c->from); });
      made.push_back(std::move(*l));
    }
  };
  co_await (catching() && keep_sending());
  for (auto& l : made) {
    if (l->conn_count() > 0) {
      logger().info("got punched listener");
      self->pool_.add_listener(std::move(l));
    }
  }
}

namespace {

// The RPC face: the caller is the authenticated sender of the request.
class Service {
 public:
  using S = pb::peer_rpc::UdpHolePunchRpc;
  explicit Service(std::weak_ptr<UdpPunchServer> s) : s_(std::move(s)) {}

  asio::awaitable<rpc::RpcResult<pb::peer_rpc::SelectPunchListenerResponse>> handle(
      S::SelectPunchListener, rpc::BaseController, pb::peer_rpc::SelectPunchListenerRequest r) {
    auto s = s_.lock();
    if (!s) co_return rpc::rpc_error(RpcError::Shutdown{});
    co_return co_await s->select_punch_listener(r);
  }
  asio::awaitable<rpc::RpcResult<pb::common::Void>> handle(S::SendPunchPacketCone, rpc::BaseController c,
                                                           pb::peer_rpc::SendPunchPacketConeRequest r) {
    auto s = s_.lock();
    if (!s) co_return rpc::rpc_error(RpcError::Shutdown{});
    co_return co_await s->send_punch_packet_cone(c.caller_peer_id, r);
  }
  asio::awaitable<rpc::RpcResult<pb::peer_rpc::SendPunchPacketHardSymResponse>> handle(
      S::SendPunchPacketHardSym, rpc::BaseController c, pb::peer_rpc::SendPunchPacketHardSymRequest r) {
    auto s = s_.lock();
    if (!s) co_return rpc::rpc_error(RpcError::Shutdown{});
    co_return co_await s->send_punch_packet_hard_sym(c.caller_peer_id, r);
  }
  asio::awaitable<rpc::RpcResult<pb::common::Void>> handle(S::SendPunchPacketEasySym, rpc::BaseController c,
                                                           pb::peer_rpc::SendPunchPacketEasySymRequest r) {
    auto s = s_.lock();
    if (!s) co_return rpc::rpc_error(RpcError::Shutdown{});
    co_return co_await s->send_punch_packet_easy_sym(c.caller_peer_id, r);
  }
  asio::awaitable<rpc::RpcResult<pb::peer_rpc::SendPunchPacketBothEasySymResponse>> handle(
      S::SendPunchPacketBothEasySym, rpc::BaseController c, pb::peer_rpc::SendPunchPacketBothEasySymRequest r) {
    auto s = s_.lock();
    if (!s) co_return rpc::rpc_error(RpcError::Shutdown{});
    co_return co_await s->send_punch_packet_both_easy_sym(c.caller_peer_id, r);
  }

 private:
  std::weak_ptr<UdpPunchServer> s_;
};

}  // namespace

void register_udp_punch_service(rpc::ServiceRegistry& registry, const std::shared_ptr<UdpPunchServer>& server) {
  registry.register_service(rpc::make_service_server<Service::S>(std::make_shared<Service>(server)),
                            server->env().network_name());
}

}  // namespace tessarin::connector::punch
