#include "connector/direct.h"

#include <algorithm>
#include <set>


#include "async/notifier.h"
#include "async/periodic.h"
#include "base/log.h"
#include "base/ip_address.h"
#include "base/stable_sort.h"
#include "proto/convert.h"

TESSARIN_LOGGER("tessarin::connector::direct")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

constexpr std::chrono::milliseconds kPeerPauses[] = {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
                                                     std::chrono::milliseconds(2000), std::chrono::milliseconds(5000),
                                                     std::chrono::milliseconds(5000), std::chrono::milliseconds(10000),
                                                     std::chrono::milliseconds(30000), std::chrono::milliseconds(60000)};

bool p2p_eligible(const std::optional<pb::common::PeerFeatureFlag>& f, const config::FlagsInConfig& mine) {
  if (!f) return !mine.disable_p2p;
  if (mine.disable_p2p && !f->need_p2p) return false;
  return mine.need_p2p || !f->disable_p2p;
}

bool is_udp_class(std::string_view scheme) { return scheme == "udp" || scheme == "quic"; }

std::optional<uint16_t> listener_port(const Url& u) { return u.port() ? u.port() : tunnel_default_port(u); }

struct Group {
  std::shared_ptr<DirectConnectorManagerData> data;
  uint32_t dst;
  async::TaskSet* tasks;
  std::shared_ptr<Guarded<std::vector<std::string>>> results;
  CandidateFilter* filter = nullptr;
};

// A peer announces at most this many addresses in one answer; a task that
// remembers more has seen the peer's answers change many times over.
constexpr size_t kMaxTriedAddrs = 4 * kMaxAnnouncedListeners * kMaxExpandedAddrs;

asio::awaitable<void> run_attempt(std::shared_ptr<DirectConnectorManagerData> data, uint32_t dst, std::string addr,
                                  std::shared_ptr<Guarded<std::vector<std::string>>> results) {
  auto r = co_await try_connect_to_ip(data, dst, addr);
  results->with([&](std::vector<std::string>& v) {
    v.push_back(r ? "Ok(())" : "Err(" + r.error().to_string() + ")");
  });
}

void spawn_attempt(const Group& g, std::string addr) {
  if (g.filter) {
    if (g.filter->only_new && g.filter->tried.contains(addr)) return;
    if (g.filter->tried.size() >= kMaxTriedAddrs) g.filter->tried.clear();
    g.filter->tried.insert(addr);
  }
  g.tasks->spawn(run_attempt(g.data, g.dst, std::move(addr), g.results), "try_connect_to_ip");
}

bool self_test_needed(const std::vector<Url>& running, uint16_t port, bool udp) {
  return std::any_of(running.begin(), running.end(), [&](const Url& r) {
    return r.port() && *r.port() == port && is_udp_class(r.scheme()) == udp;
  });
}

void expand_v4(const Group& g, const Url& listener, uint16_t port, bool udp, bool self_test,
               const pb::peer_rpc::GetIpListResponse& ips) {
  std::vector<ip::address_v4> cands;
  for (const auto& a : ips.interface_ipv4s) cands.push_back(proto::ipv4_addr_from_pb(a));
  if (ips.public_ipv4) cands.push_back(proto::ipv4_addr_from_pb(*ips.public_ipv4));
  if (cands.size() > kMaxExpandedAddrs) cands.resize(kMaxExpandedAddrs);
  for (const auto& c : cands) {
    if (self_test && g.data->env.global_ctx && g.data->env.global_ctx->should_deny_proxy({c, port}, udp)) {
      logger().debug("skip self-connection (0.0.0.0 expansion) ip={} listener={}", c.to_string(), listener.str());
      continue;
    }
    Url copy = listener;
    if (!copy.set_ip_host(c)) {
      logger().error("failed to set host for interface ipv4 ip={} listener={} dst_peer_id={}", c.to_string(),
                     listener.str(), g.dst);
      continue;
    }
    spawn_attempt(g, copy.str());
  }
}

void expand_v6(const Group& g, const Url& listener, uint16_t port, bool udp, bool self_test,
               const pb::peer_rpc::GetIpListResponse& ips) {
  std::set<ip::address_v6> cands;
  for (const auto& a : ips.interface_ipv6s) cands.insert(proto::ipv6_addr_from_pb(a));
  if (ips.public_ipv6) cands.insert(proto::ipv6_addr_from_pb(*ips.public_ipv6));
  size_t spawned = 0;
  for (const auto& c : cands) {
    if (spawned == kMaxExpandedAddrs) break;
    if (c.is_unspecified() || c.is_loopback() || c.is_link_local() || is_unique_local_v6(c) || c.is_multicast()) {
      continue;
    }
    if (g.data->env.global_ctx && is_own_virtual_ip(*g.data->env.global_ctx, c)) continue;
    if (self_test && g.data->env.global_ctx && g.data->env.global_ctx->should_deny_proxy({c, port}, udp)) {
      logger().debug("skip self-connection (:: expansion) ip={} listener={}", c.to_string(), listener.str());
      continue;
    }
    Url copy = listener;
    if (!copy.set_ip_host(c)) {
      logger().error("failed to set host for public ipv6 ip={} listener={} dst_peer_id={}", c.to_string(),
                     listener.str(), g.dst);
      continue;
    }
    ++spawned;
    spawn_attempt(g, copy.str());
  }
}

asio::awaitable<void> dial_listener(const Group& g, const Url& listener, const pb::peer_rpc::GetIpListResponse& ips) {
  auto addrs = co_await dns_socket_addrs(listener, &tunnel_default_port, g.data->env.resolvers);
  if (!addrs) {
    logger().error("failed to parse socket address from listener listener={}", listener.str());
    co_return;
  }
  if (addrs->empty()) {
    logger().error("failed to parse ip version from listener p=None listener={}", listener.str());
    co_return;
  }
  const tunnel::SocketAddr addr = addrs->back();
  logger().info("try direct connect to peer listener_host={} listener={}", addr.to_string(), listener.str());
  const bool udp = is_udp_class(listener.scheme());
  const auto& ctx = g.data->env.global_ctx;
  const std::vector<Url> running = ctx ? ctx->get_running_listeners() : std::vector<Url>{};
  const uint16_t port = addr.port;
  auto deny = [&](const ip::address& a) { return ctx && ctx->should_deny_proxy({a, port}, udp); };
  if (addr.is_v4()) {
    const auto v4 = addr.ip.to_v4();
    if (v4.is_unspecified()) co_return expand_v4(g, listener, port, udp, self_test_needed(running, port, udp), ips);
    if (v4.is_loopback()) co_return;
    if (deny(addr.ip)) {
      logger().debug("skip self-connection (specific IPv4) listener={}", listener.str());
      co_return;
    }
    co_return spawn_attempt(g, listener.str());
  }
  const auto v6 = addr.ip.to_v6();
  if (v6.is_unspecified()) co_return expand_v6(g, listener, port, udp, self_test_needed(running, port, udp), ips);
  if (ctx && is_own_virtual_ip(*ctx, v6)) {
    logger().debug("skip Tessarin-managed IPv6 as direct-connect target listener={}", listener.str());
    co_return;
  }
  if (v6.is_loopback()) co_return;
  if (deny(addr.ip)) {
    logger().debug("skip self-connection (specific IPv6) listener={}", listener.str());
    co_return;
  }
  spawn_attempt(g, listener.str());
}

}  // namespace

std::shared_ptr<DirectConnectorManagerData> make_direct_connector_data(ConnectorEnv env,
                                                                       std::shared_ptr<ConnectorPeerHost> host) {
  auto d = std::make_shared<DirectConnectorManagerData>();
  d->clock = env.global_ctx ? env.global_ctx->clock() : async::system_clock();
  d->env = std::move(env);
  d->host = std::move(host);
  return d;
}

std::vector<uint32_t> collect_peers_need_task(DirectConnectorManagerData& data) {
  const auto now = data.clock->now();
  data.peer_blacklist.purge(now);
  const uint32_t me = data.host->my_peer_id();
  const config::FlagsInConfig flags = data.env.global_ctx ? data.env.global_ctx->get_flags() : config::FlagsInConfig{};
  std::vector<uint32_t> out;
  for (const auto& route : data.host->list_routes()) {
    const auto& f = route.feature_flag;
    bool selected = p2p_eligible(f, flags);
    if (selected && flags.lazy_p2p) {
      const bool wants = f && f->need_p2p;
      bool recent = false;
      if (!wants && !data.host->has_direct_conn(route.peer_id)) {
        auto demand = data.host->p2p_demand(route.peer_id);
        recent = demand && (now <= *demand || now - *demand <= kP2pDemandWindow);
      }
      selected = wants || recent;
    }
    if (!selected || route.peer_id == me || data.host->has_direct_conn(route.peer_id) ||
        data.peer_blacklist.contains(route.peer_id, now))
      continue;
    out.push_back(route.peer_id);
  }
  return out;
}

std::vector<Url> usable_listeners(const std::vector<pb::common::Url>& listeners, bool enable_ipv6,
                                  std::string_view default_protocol) {
  std::vector<Url> out;
  for (const auto& l : listeners) {
    auto u = Url::parse(l.url);
    if (!u || !is_ip_scheme(u->scheme()) || !listener_port(*u) || !u->has_host() || u->host_str().empty()) continue;
    if (!enable_ipv6 && u->host_kind() == HostKind::Ipv6) continue;
    out.push_back(std::move(*u));
    if (out.size() == kMaxAnnouncedListeners) break;
  }
  auto key = [&](const Url& u) { return u.scheme() == default_protocol ? 3 : u.scheme() == "udp" ? 2 : 1; };
  tessarin::stable_sort(out.begin(), out.end(), [&](const Url& a, const Url& b) { return key(a) < key(b); });
  return out;
}

asio::awaitable<CoreResult<void>> do_try_direct_connect_internal(std::shared_ptr<DirectConnectorManagerData> data,
                                                                uint32_t dst, pb::peer_rpc::GetIpListResponse ip_list,
                                                                CandidateFilter* filter) {
  const auto flags = data->env.global_ctx ? data->env.global_ctx->get_flags() : config::FlagsInConfig{};
  auto listeners = usable_listeners(ip_list.listeners, flags.enable_ipv6, flags.default_protocol);
  std::string names;
  for (const auto& l : listeners) names += (names.empty() ? "" : ", ") + l.str();
  logger().debug("got available listeners available_listeners=[{}]", names);
  if (listeners.empty()) co_return peers::core_error(CoreError::anyhow(fmt::format("peer {} have no valid listener", dst)));
  while (!listeners.empty()) {
    async::TaskSet tasks(co_await asio::this_coro::executor);
    Group g{data, dst, &tasks, std::make_shared<Guarded<std::vector<std::string>>>(), filter};
    const std::string scheme(listeners.back().scheme());
    std::string group_list;
    while (!listeners.empty() && listeners.back().scheme() == scheme) {
      Url l = std::move(listeners.back());
      listeners.pop_back();
      logger().debug("try direct connect to peer with listener: {}", l.str());
      co_await dial_listener(g, l, ip_list);
      group_list += (group_list.empty() ? "" : ", ") + l.str();
    }
    co_await tasks.join();
    const auto results = g.results->load();
    logger().debug("all tasks finished for current scheme ret={} dst_peer_id={} cur_scheme={} listener_list=[{}]",
                   fmt::join(results, ", "), dst, scheme, group_list);
    if (data->host->has_direct_conn(dst)) {
      logger().info("direct connect to peer {} success, has direct conn", dst);
      co_return CoreResult<void>{};
    }
  }
  co_return CoreResult<void>{};
}

namespace {
// Takes the task's entry out of the change watch's map when the task ends,
// also by cancellation.
struct NudgeEntry {
  std::shared_ptr<DirectConnectorManagerData> data;
  uint32_t peer;
  std::shared_ptr<PeerNudge> nudge = std::make_shared<PeerNudge>();
  NudgeEntry(std::shared_ptr<DirectConnectorManagerData> d, uint32_t p) : data(std::move(d)), peer(p) {
    data->nudges.with([&](auto& m) { m.insert_or_assign(peer, nudge); });
  }
  ~NudgeEntry() {
    data->nudges.with([&](auto& m) {
      if (auto it = m.find(peer); it != m.end() && it->second == nudge) m.erase(it);
    });
  }
  NudgeEntry(const NudgeEntry&) = delete;
  NudgeEntry& operator=(const NudgeEntry&) = delete;
};

// When the next pass runs: after the pause table's current step, or on a
// nudge (new addresses) between; such a pass dials only new candidates and
// leaves the pause table where it is. The first nudge after a quiet pause is
// taken at once, each further one waits the next step of the pause table
// after the last question, so a peer whose connections churn is not asked
// for its addresses every second.
struct PassPacer {
  size_t cursor = 0;
  std::optional<async::TimePoint> due;  // the end of the current pause
  size_t nudges_in_a_row = 0;           // nudged passes since the last quiet pause
  bool nudged_this_pause = false;
  async::TimePoint last_ask{};
};

// True when a nudge, not the pause's end, starts the next pass.
asio::awaitable<bool> wait_for_pass(DirectConnectorManagerData& data, NudgeEntry& entry, PassPacer& p) {
  auto& clock = *data.clock;
  if (!p.due) {
    p.due = clock.now() + kPeerPauses[p.cursor];
    p.cursor = std::min(p.cursor + 1, std::size(kPeerPauses) - 1);
  }
  bool nudged = false;
  if (*p.due > clock.now()) nudged = co_await async::notified_any(clock, *p.due, {&entry.nudge->wake});
  if (nudged && p.nudges_in_a_row > 0) {
    const auto earliest = p.last_ask + kPeerPauses[std::min(p.nudges_in_a_row - 1, std::size(kPeerPauses) - 1)];
    if (earliest >= *p.due) {
      co_await clock.sleep_until(*p.due);
      nudged = false;
    } else if (earliest > clock.now()) {
      co_await clock.sleep_until(earliest);
    }
  }
  if (nudged) {
    ++p.nudges_in_a_row;
    p.nudged_this_pause = true;
  } else {
    if (!p.nudged_this_pause) p.nudges_in_a_row = 0;
    p.nudged_this_pause = false;
    p.due.reset();
  }
  co_return nudged;
}

}  // namespace

asio::awaitable<CoreResult<void>> do_try_direct_connect(std::shared_ptr<DirectConnectorManagerData> data, uint32_t dst) {
  NudgeEntry entry(data, dst);
  CandidateFilter filter;
  size_t attempts = 0;
  PassPacer pacer;
  for (;;) {
    if (data->peer_blacklist.contains(dst, data->clock->now()))
      co_return peers::core_error(CoreError::anyhow(fmt::format("peer {} is blacklisted", dst)));
    filter.only_new = false;
    if (attempts > 0) {
      const bool nudged = co_await wait_for_pass(*data, entry, pacer);
      if (nudged) {
        filter.only_new = true;
        logger().debug("peer {} or this node announces new addresses, dialling the new ones", dst);
      }
    }
    if (entry.nudge->all_new.exchange(false)) filter.tried.clear();
    ++attempts;
    logger().debug("try direct connect to peer: {}", dst);
    pacer.last_ask = data->clock->now();
    auto ips = co_await rpc_get_ip_list(*data, dst);
    if (!ips) {
      if (ips.error().get_if<rpc::RpcError::InvalidServiceKey>())
        data->peer_blacklist.insert(dst, data->clock->now() + kPeerBlacklistTime);
      co_return peers::core_error(CoreError::anyhow(fmt::format("get ip list from peer {}: {}", dst, ips.error().to_string())));
    }
    logger().info("got ip list ip_list={} dst_peer_id={}", ips->listeners.size(), dst);
    auto r = co_await do_try_direct_connect_internal(data, dst, std::move(*ips), &filter);
    logger().info("do_try_direct_connect return ret={} dst_peer_id={}", r ? "Ok(())" : "Err(" + r.error().to_string() + ")", dst);
    if (data->host->has_direct_conn(dst)) {
      logger().info("direct connect to peer {} success, has direct conn", dst);
      co_return CoreResult<void>{};
    }
  }
}

void check_for_changes(DirectConnectorManagerData& data, std::optional<node::GlobalCtx::Reach>& own,
                       std::map<uint32_t, uint32_t>& versions) {
  bool own_changed = false;
  if (data.env.global_ctx) {
    auto reach = data.env.global_ctx->get_reach();
    own_changed = own && *own != reach;
    own = std::move(reach);
  }
  const auto nudges = data.nudges.load();
  std::map<uint32_t, uint32_t> seen;
  for (const auto& [peer, nudge] : nudges) {
    bool peer_changed = false;
    if (auto v = data.host->peer_info_version(peer)) {
      auto it = versions.find(peer);
      peer_changed = it != versions.end() && it->second != *v;
      seen[peer] = *v;
    } else if (auto it = versions.find(peer); it != versions.end()) {
      seen[peer] = it->second;
    }
    if (own_changed) nudge->all_new = true;
    if (own_changed || peer_changed) nudge->wake.notify_one();
  }
  versions = std::move(seen);
}

DirectConnectorManager::DirectConnectorManager(std::shared_ptr<DirectConnectorManagerData> data,
                                               asio::any_io_executor ex)
    : data_(std::move(data)), per_peer_(std::make_shared<async::TaskSet>(ex)), tasks_(ex) {}

DirectConnectorManager::~DirectConnectorManager() { stop(); }

void DirectConnectorManager::start() {
  tasks_.spawn(cycle(data_, wake_, running_, per_peer_), "direct_connector");
  // The watch's state lives in its step: what it saw in the round before.
  async::spawn_periodic(
      tasks_, data_->clock, kChangeWatchPeriod,
      [data = data_, own = std::optional<node::GlobalCtx::Reach>(),
       versions = std::map<uint32_t, uint32_t>()]() mutable {
        check_for_changes(*data, own, versions);
        return true;
      },
      "direct_connector_watch");
}

void DirectConnectorManager::stop() {
  tasks_.stop();
  per_peer_->stop();
}

namespace {
// Forgets the peer's task when the task ends, also by cancellation.
struct RunningGuard {
  std::shared_ptr<Guarded<std::set<uint32_t>>> running;
  uint32_t peer;
  ~RunningGuard() {
    running->with([&](std::set<uint32_t>& s) { s.erase(peer); });
  }
};

asio::awaitable<void> run_peer(std::shared_ptr<DirectConnectorManagerData> data, uint32_t peer,
                               std::shared_ptr<Guarded<std::set<uint32_t>>> running) {
  RunningGuard guard{std::move(running), peer};
  auto r = co_await do_try_direct_connect(data, peer);
  // The peer left, refused, or did not answer in time: outcomes of the
  // network, not faults of this node.
  if (!r) logger().warn("hole punching task failed task_ret={}", r.error().to_string());
}
}  // namespace

asio::awaitable<void> DirectConnectorManager::cycle(std::shared_ptr<DirectConnectorManagerData> data,
                                                    std::shared_ptr<async::Notifier> wake,
                                                    std::shared_ptr<Guarded<std::set<uint32_t>>> running,
                                                    std::shared_ptr<async::TaskSet> per_peer) {
  for (;;) {
    per_peer->reap();
    for (uint32_t peer : collect_peers_need_task(*data)) {
      if (!running->with([&](std::set<uint32_t>& s) { return s.insert(peer).second; })) continue;
      logger().debug("launch hole punching task item={}", peer);
      per_peer->spawn(run_peer(data, peer, running), "do_try_direct_connect");
    }
    (void)co_await async::notified_any(*data->clock, data->clock->now() + kRunnerCycle, {wake.get()});
  }
}

}  // namespace tessarin::connector
