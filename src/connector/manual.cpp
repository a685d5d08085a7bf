#include "connector/manual.h"

#include <atomic>
#include <map>

#include <boost/uuid/uuid_io.hpp>

#include "async/channel.h"
#include "async/errors.h"
#include "async/notifier.h"
#include "async/timeout.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::connector::manual")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace asio = boost::asio;
using tunnel::IpVersion;

struct ManualConnectorManager::Data {
  // The last reconnect of a URL, for redialling it at once when its
  // connection dies.
  struct LastDial {
    async::TimePoint started{};
    bool failed = false;
    // When its connection stood, until the death that ends it is noted.
    std::optional<async::TimePoint> connected;
    // Connections in a row that the far end closed as soon as they stood
    // (it refused this node), and when the next dial may start.
    unsigned refusals = 0;
    async::TimePoint not_before{};
  };
  struct Sets {
    std::set<Url> connectors;    // configured, not being reconnected
    std::set<Url> reconnecting;  // a reconnect task runs
    std::set<Url> removed;       // removal requested, not carried out
    // Not configured: a dial beside its stuck connections runs.
    std::set<Url> beside;
    std::map<Url, LastDial> last_dial;  // configured URLs only
  };
  ConnectorEnv env;
  std::weak_ptr<ConnectorPeerHost> host;
  std::shared_ptr<async::Clock> clock;
  Guarded<Sets> sets;
  // Wakes the cycle for a tick now: a URL added is dialled at once, not up
  // to a reconnect interval later, and so is one whose connection died.
  // The counters tell a wake-up whose cause a tick already took (several
  // leave one permit) from a new one.
  async::Notifier added;
  std::atomic<uint64_t> additions{0};
  std::atomic<uint64_t> deaths{0};
  std::atomic<uint64_t> slow_failures{0};
  // Links or routes came back: dead URLs are dialled at once, and redials
  // waiting out a backoff stop waiting.
  std::atomic<uint64_t> network_ups{0};
  async::Notifier network_up;

  void issue(node::GlobalCtxEvent e) {
    if (env.global_ctx) env.global_ctx->issue_event(std::move(e));
  }
};

namespace {
using Data = ManualConnectorManager::Data;
using ResultChan = async::Channel<CoreResult<ReconnResult>>;

std::string result_debug(const CoreResult<ReconnResult>& r) {
  return r ? "Ok(" + r->debug_text() + ")" : "Err(" + r.error().to_string() + ")";
}

std::chrono::seconds budget_for(const Url& url) {
  const auto kind = scheme_kind(url.scheme());
  const bool bootstrap = (kind && (*kind == tunnel::TunnelScheme::Http || *kind == tunnel::TunnelScheme::Https ||
                                   *kind == tunnel::TunnelScheme::Txt || *kind == tunnel::TunnelScheme::Srv)) ||
                         url.scheme() == "ws" || url.scheme() == "wss";
  return bootstrap ? kBootstrapBudget : kDirectBudget;
}

// Runs one phase within what is left of `budget` since `start`.
template <class T>
asio::awaitable<CoreResult<T>> phase(async::Clock& clock, const char* name, async::TimePoint start,
                                     std::chrono::nanoseconds budget, asio::awaitable<CoreResult<T>> op) {
  const auto elapsed = clock.now() - start;
  if (elapsed >= budget)
    co_return peers::core_error(CoreError::anyhow(fmt::format("{} timeout after {}", name, duration_debug(elapsed))));
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(budget - elapsed);
  auto r = co_await async::with_timeout(clock, std::move(op), remaining);
  if (!r) co_return peers::core_error(CoreError::anyhow(fmt::format("{} timeout after {}", name, duration_debug(remaining))));
  co_return std::move(*r);
}

asio::awaitable<CoreResult<ConnectorPtr>> build_connector(const Url& url, const ConnectorEnv& env, IpVersion v) {
  co_return co_await create_connector_by_url(url.str(), env, v);
}

asio::awaitable<CoreResult<tunnel::TunnelPtr>> open_tunnel(tunnel::TunnelConnector& c) {
  auto t = co_await c.connect();
  if (!t) co_return peers::core_error(CoreError::tunnel(t.error().to_string()));
  co_return std::move(*t);
}

asio::awaitable<CoreResult<std::vector<tunnel::SocketAddr>>> resolve_for_plan(const Url& url, const ConnectorEnv& env) {
  // The port the attempt will dial, so the log names what is dialled.
  auto port = [](const Url& u) { return std::optional<uint16_t>(tunnel_default_port(u).value_or(kPlanDefaultPort)); };
  auto r = co_await dns_socket_addrs(url, port, env.resolvers);
  if (!r) co_return peers::core_error(CoreError::anyhow(r.error().full_text()));
  co_return std::move(*r);
}

asio::awaitable<CoreResult<ReconnResult>> attempt(std::shared_ptr<Data> data, const Url& url, IpVersion v,
                                                  std::optional<uint32_t> expected_peer) {
  const auto start = data->clock->now();
  const auto budget = budget_for(url);
  auto connector = co_await phase(*data->clock, "resolve", start, budget, build_connector(url, data->env, v));
  if (!connector) co_return std::unexpected(std::move(connector.error()));
  data->issue(node::event::Connecting{(*connector)->remote_url()});
  logger().info("reconnect try connect... conn: {}", (*connector)->debug_string());
  auto host = data->host.lock();
  if (!host) co_return peers::core_error(CoreError::anyhow("peer manager is gone, cannot reconnect"));
  auto tunnel = co_await phase(*data->clock, "connect", start, budget, open_tunnel(**connector));
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  auto ids = co_await phase(*data->clock, "handshake", start, budget,
                            host->add_client_tunnel(std::move(*tunnel), expected_peer, true));
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  logger().info("reconnect succ: {} {} {}", ids->first, boost::uuids::to_string(ids->second), url.str());
  co_return ReconnResult{url.str(), ids->first, ids->second};
}

using StuckConn = std::pair<uint32_t, peers::ConnId>;

bool is_removed(Data& data, const Url& url) {
  return data.sets.with([&](Data::Sets& s) { return s.removed.contains(url); });
}

// Puts the URL back in the set after its dial; `failed`, when known, is
// the dial's standing.
void dial_done(Data& data, const Url& url, std::optional<bool> failed) {
  const auto now = data.clock->now();
  data.sets.with([&](Data::Sets& s) {
    s.reconnecting.erase(url);
    s.connectors.insert(url);
    auto it = s.last_dial.find(url);
    if (it == s.last_dial.end() || !failed) return;
    it->second.failed = *failed;
    if (!*failed) it->second.connected = now;
  });
}

asio::awaitable<void> reset_stuck(Data& data, const std::vector<StuckConn>& stuck, const ReconnResult& fresh) {
  auto host = data.host.lock();
  if (!host) co_return;
  for (const auto& [peer, conn] : stuck) {
    logger().info("connection {} to {} was stuck in back-off, {} replaces it", boost::uuids::to_string(conn),
                  fresh.dead_url, boost::uuids::to_string(fresh.conn_id));
    (void)co_await host->reset_peer_conn(peer, conn);
  }
}

// `early`: the dial follows a death at once. A link that just went down
// fails it at once (no route), so it is tried again after kEarlyRetryBackoff,
// then twice that, and so on kEarlyRetries times before the ticks take over.
asio::awaitable<void> reconnect_task(std::shared_ptr<Data> data, Url url, std::shared_ptr<ResultChan> results,
                                     bool early) {
  bool failed = true;
  auto started = data->clock->now();
  for (size_t retry = 0;; ++retry) {
    started = data->clock->now();
    const uint64_t ups = data->network_ups.load();
    auto r = co_await manual_reconnect(data, url);
    failed = !r;
    (void)co_await results->send(std::move(r));
    if (!failed || !early || retry == kEarlyRetries) break;
    // A link or route that came back meanwhile ends the wait.
    if (data->network_ups.load() == ups) {
      using namespace asio::experimental::awaitable_operators;
      try {
        co_await (data->clock->sleep_for(kEarlyRetryBackoff * (1 << retry)) || data->network_up.notified());
      } catch (const asio::multiple_exceptions& e) {
        std::rethrow_exception(e.first_exception());
      }
    }
    if (is_removed(*data, url)) break;
  }
  dial_done(*data, url, failed);
  // A dial that failed slowly (a connect or handshake that timed out) has
  // already waited longer than a tick: the next tick comes at once, where
  // the URL's back-off still decides.
  if (failed && data->clock->now() - started >= kReconnectInterval) {
    data->slow_failures.fetch_add(1);
    data->added.notify_one();
  }
}

// A live connection whose transport waits out a retransmission back-off
// carries nothing until the back-off's next try, seconds after a short
// outage. A link or route coming back dials its URL beside it; once the new
// connection stands, the stuck ones are reset, so the far end moves to the
// new one as well. A failed dial leaves them as they are (a configured URL
// keeps its last dial's standing), unless links changed again meanwhile:
// then it is tried again.
// `peer` is set for a URL that is not configured (the direct connector's or
// a hole punch's): the dial must reach that peer again, and the URL is only
// let go of afterwards, never made configured.
asio::awaitable<void> replace_task(std::shared_ptr<Data> data, Url url, std::vector<StuckConn> stuck,
                                   std::shared_ptr<ResultChan> results, std::optional<uint32_t> peer) {
  bool stood = false;
  for (;;) {
    const uint64_t ups = data->network_ups.load();
    auto r = co_await manual_reconnect(data, url, peer);
    stood = bool(r);
    if (stood) co_await reset_stuck(*data, stuck, *r);
    (void)co_await results->send(std::move(r));
    if (stood || data->network_ups.load() == ups || is_removed(*data, url)) break;
  }
  if (peer)
    data->sets.with([&](Data::Sets& s) { s.beside.erase(url); });
  else
    dial_done(*data, url, stood ? std::optional(false) : std::nullopt);
}

// Notes the death of the connection the last dial made: one that stood
// under kShortLived was refused by the far end. The first refusal waits for
// the tick; each further one in a row waits 1, 3, 7... intervals more, up to
// kMaxRefusalBackoff. One that stood longer ends the row.
void note_death(Data::LastDial& d, async::TimePoint now) {
  if (!d.connected) return;
  if (now - *d.connected < kShortLived) {
    ++d.refusals;
    const auto backoff = kReconnectInterval * ((1u << std::min(d.refusals - 1, 16u)) - 1);
    d.not_before = now + std::min<std::chrono::nanoseconds>(backoff, kMaxRefusalBackoff);
  } else {
    d.refusals = 0;
  }
  d.connected.reset();
}

// When a URL whose dial failed is tried again: at the next tick, or once
// the back-off of refusals in a row has passed.
std::chrono::nanoseconds next_try_in(Data& data, const Url& url) {
  const auto now = data.clock->now();
  const auto not_before = data.sets.with([&](Data::Sets& s) {
    auto it = s.last_dial.find(url);
    return it == s.last_dial.end() ? now : it->second.not_before;
  });
  return std::max<std::chrono::nanoseconds>(kReconnectInterval, not_before - now);
}

// A death wakes the cycle off its schedule only for a URL whose last dial
// worked and whose connection was not refused: a URL that fails keeps to
// the ticks, and one refused waits out its backoff.
bool may_redial_early(const Data::LastDial& d) { return !d.failed && d.refusals == 0; }

// Any connection removed may be one a configured URL held: wake the cycle.
asio::awaitable<void> watch_deaths(std::shared_ptr<Data> data, node::EventBusReceiver rx) {
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev && ev.error().code != async::Errc::lagged) co_return;  // the bus closed
    if (ev && !std::holds_alternative<node::event::PeerConnRemoved>(*ev)) continue;
    data->deaths.fetch_add(1);
    data->added.notify_one();
  }
}

std::set<Url> collect_dead(Data& data) {
  std::vector<Url> configured = data.sets.with([](Data::Sets& s) {
    std::set<Url> later;
    for (const auto& url : s.removed) {
      if (s.connectors.erase(url)) {
        s.last_dial.erase(url);
        logger().warn("connector: {}, removed", url.str());
      } else if (s.reconnecting.contains(url)) {
        logger().warn("connector: {}, reconnecting, remove later.", url.str());
        later.insert(url);
      } else {
        logger().warn("connector: {}, not found", url.str());
      }
    }
    s.removed = std::move(later);
    return std::vector<Url>(s.connectors.begin(), s.connectors.end());
  });
  auto host = data.host.lock();
  if (!host) {
    logger().warn("peer manager is gone, exit");
    return {};
  }
  std::set<Url> dead;
  for (auto& url : configured)
    if (!host->is_client_url_alive(url)) dead.insert(std::move(url));
  return dead;
}

// True when a URL was added before the tick fell due.
asio::awaitable<bool> tick_or_added(Data& data, async::TimePoint tick) {
  using namespace asio::experimental::awaitable_operators;
  std::variant<std::monostate, std::monostate> got;
  try {
    got = co_await (data.clock->sleep_until(tick) || data.added.notified());
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
  co_return got.index() == 1;
}

// Links or routes came back: every URL this node dialled whose live
// connections are stuck gets one dial beside them (replace_task), whether
// it is configured or not: a direct or punched connection stalls as long.
void dial_beside_stuck(const std::shared_ptr<Data>& data, const std::set<Url>& dead, async::TaskSet& tasks,
                       const std::shared_ptr<ResultChan>& results) {
  auto host = data->host.lock();
  if (!host) return;
  std::map<Url, std::vector<peers::StuckClientConn>> by_url;
  for (auto& c : host->stuck_client_conns()) by_url[c.url].push_back(std::move(c));
  for (const auto& [url, conns] : by_url) {
    if (dead.contains(url)) continue;
    enum class Take { None, Configured, Other };
    const Take take = data->sets.with([&](Data::Sets& s) {
      if (s.removed.contains(url) || s.reconnecting.contains(url) || s.beside.contains(url)) return Take::None;
      if (s.connectors.erase(url)) return s.reconnecting.insert(url).second ? Take::Configured : Take::None;
      return s.beside.insert(url).second ? Take::Other : Take::None;
    });
    if (take == Take::None) continue;
    // A URL not configured is dialled for one peer: only that peer's
    // connections may be replaced by what the dial reaches.
    const std::optional<uint32_t> peer =
        take == Take::Other ? std::optional(conns.front().peer_id) : std::nullopt;
    std::vector<StuckConn> stuck;
    for (const auto& c : conns)
      if (!peer || c.peer_id == *peer) stuck.emplace_back(c.peer_id, c.conn_id);
    tasks.spawn(replace_task(data, url, std::move(stuck), results, peer), "connector_replace_stuck");
  }
}

// Only a URL still configured, due and not already reconnecting gets a task.
void redial_dead(const std::shared_ptr<Data>& data, const std::set<Url>& dead, bool early, async::TaskSet& tasks,
                 const std::shared_ptr<ResultChan>& results) {
  const auto now = data->clock->now();
  for (const auto& url : dead) {
    const bool take = data->sets.with([&](Data::Sets& s) {
      if (s.removed.contains(url)) return false;
      auto& d = s.last_dial[url];
      note_death(d, now);
      if (now < d.not_before || (early && !may_redial_early(d))) return false;
      if (!s.connectors.erase(url)) return false;
      d.started = now;
      d.failed = false;
      return s.reconnecting.insert(url).second;
    });
    if (take) tasks.spawn(reconnect_task(data, url, results, early), "connector_reconnect");
  }
}

asio::awaitable<void> conn_mgr_routine(std::shared_ptr<Data> data) {
  logger().warn("conn_mgr_routine started");
  auto results = std::make_shared<ResultChan>(kReconnectResultCapacity);
  auto reconn_tasks = std::make_shared<async::TaskSet>(co_await asio::this_coro::executor);
  async::join_joinset_background(reconn_tasks, "connector_reconnect_tasks");
  auto next_tick = data->clock->now();
  uint64_t ticked_additions = 0;
  uint64_t ticked_deaths = 0;
  uint64_t ticked_ups = 0;
  uint64_t ticked_slow = 0;
  for (;;) {
    while (auto r = results->try_recv()) logger().warn("reconn_tasks done, reconn result: Some({})", result_debug(*r));
    bool early = false;  // woken by a death alone
    if (data->clock->now() < next_tick) {
      // A URL added meanwhile gets a tick of its own; the schedule stays.
      using namespace asio::experimental::awaitable_operators;
      std::variant<async::AsyncResult<CoreResult<ReconnResult>>, bool> got;
      try {
        got = co_await (results->recv() || tick_or_added(*data, next_tick));
      } catch (const asio::multiple_exceptions& e) {
        // Cancelled from outside, both branches report it: one cancellation.
        std::rethrow_exception(e.first_exception());
      }
      if (got.index() == 0 && std::get<0>(got))
        logger().warn("reconn_tasks done, reconn result: Some({})", result_debug(*std::get<0>(got)));
      const bool woken = got.index() == 1 && std::get<1>(got);
      const bool added = woken && (data->additions.load() != ticked_additions ||
                                   data->network_ups.load() != ticked_ups ||
                                   data->slow_failures.load() != ticked_slow);
      const bool died = woken && data->deaths.load() != ticked_deaths;
      if (!added && !died) continue;
      early = !added;
    } else {
      // A late tick fires at once: ticks are not skipped.
      next_tick += kReconnectInterval;
    }
    const bool links_back = data->network_ups.load() != ticked_ups;
    ticked_additions = data->additions.load();
    ticked_deaths = data->deaths.load();
    ticked_ups = data->network_ups.load();
    ticked_slow = data->slow_failures.load();
    const std::set<Url> dead = collect_dead(*data);
    if (links_back) dial_beside_stuck(data, dead, *reconn_tasks, results);
    if (dead.empty()) continue;
    redial_dead(data, dead, early, *reconn_tasks, results);
    logger().info("reconn_interval tick, done");
  }
}

}  // namespace

std::string ReconnResult::debug_text() const {
  return fmt::format("ReconnResult {{ dead_url: \"{}\", peer_id: {}, conn_id: {} }}", dead_url, peer_id,
                     boost::uuids::to_string(conn_id));
}

std::string_view to_string(ConnectorStatus s) {
  switch (s) {
    case ConnectorStatus::Connected: return "Connected";
    case ConnectorStatus::Disconnected: return "Disconnected";
    case ConnectorStatus::Connecting: return "Connecting";
  }
  return "Unknown";
}

std::string duration_debug(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  auto trimmed = [](double v, const char* unit) {
    std::string s = fmt::format("{:.9f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (ns >= 1'000'000'000) return trimmed(double(ns) / 1e9, "s");
  if (ns >= 1'000'000) return trimmed(double(ns) / 1e6, "ms");
  if (ns >= 1'000) return trimmed(double(ns) / 1e3, "µs");
  return fmt::format("{}ns", ns);
}

ManualConnectorManager::ManualConnectorManager(ConnectorEnv env, std::weak_ptr<ConnectorPeerHost> host,
                                               asio::any_io_executor ex)
    : data_(std::make_shared<Data>()), tasks_(ex) {
  data_->clock = env.global_ctx ? env.global_ctx->clock() : async::system_clock();
  data_->env = std::move(env);
  data_->host = std::move(host);
  tasks_.spawn(conn_mgr_routine(data_), "conn_mgr_routine");
  if (data_->env.global_ctx) tasks_.spawn(watch_deaths(data_, data_->env.global_ctx->subscribe()), "connector_deaths");
}

ManualConnectorManager::~ManualConnectorManager() { stop(); }

void ManualConnectorManager::stop() { tasks_.stop(); }

void ManualConnectorManager::add_connector(Url url) {
  data_->sets.with([&](Data::Sets& s) {
    if (!s.reconnecting.contains(url)) s.connectors.insert(std::move(url));
  });
  data_->additions.fetch_add(1);
  data_->added.notify_one();
}

void ManualConnectorManager::network_changed() {
  data_->network_ups.fetch_add(1);
  data_->network_up.notify_all();
  data_->added.notify_one();
}

CoreResult<void> ManualConnectorManager::remove_connector(const Url& url) {
  logger().info("remove_connector: {}", url.str());
  const auto listed = collect_connector_urls();
  if (std::none_of(listed.begin(), listed.end(), [&](const ConnectorListing& l) { return l.url == url; }))
    return peers::core_error({CoreErrorKind::NotFound, ""});
  data_->sets.with([&](Data::Sets& s) { s.removed.insert(url); });
  return {};
}

std::set<Url> ManualConnectorManager::collect_dead_conns() { return collect_dead(*data_); }

std::vector<ConnectorListing> ManualConnectorManager::collect_connector_urls() {
  const auto dead = collect_dead(*data_);
  return data_->sets.with([&](Data::Sets& s) {
    std::vector<ConnectorListing> out;
    for (const auto& u : s.connectors)
      out.push_back({u, dead.contains(u) ? ConnectorStatus::Disconnected : ConnectorStatus::Connected});
    for (const auto& u : s.reconnecting) out.push_back({u, ConnectorStatus::Connecting});
    return out;
  });
}

asio::awaitable<CoreResult<ReconnResult>> manual_reconnect(std::shared_ptr<Data> data, Url url,
                                                          std::optional<uint32_t> expected_peer) {
  logger().info("reconnect: {}", url.str());
  std::vector<IpVersion> plan;
  const auto kind = scheme_kind(url.scheme());
  if (kind && (*kind == tunnel::TunnelScheme::Ring || *kind == tunnel::TunnelScheme::Txt ||
               *kind == tunnel::TunnelScheme::Srv)) {
    plan = {IpVersion::Both};
  } else {
    auto normalized = normalize_url_host(url);
    if (!normalized) {
      auto e = CoreError::anyhow(normalized.error().full_text());
      data->issue(node::event::ConnectError{url.str(), "Both", e.to_string()});
      co_return peers::core_error(std::move(e));
    }
    auto addrs = co_await phase(*data->clock, "resolve", data->clock->now(), budget_for(url),
                                resolve_for_plan(*normalized, data->env));
    if (!addrs) {
      data->issue(node::event::ConnectError{url.str(), "Both", addrs.error().to_string()});
      co_return std::unexpected(std::move(addrs.error()));
    }
    std::string list;
    for (const auto& a : *addrs) list += (list.empty() ? "" : ", ") + a.to_string();
    logger().info("get ip from url done addrs=[{}] dead_url={}", list, url.str());
    if (std::any_of(addrs->begin(), addrs->end(), [](auto& a) { return a.is_v4(); })) plan.push_back(IpVersion::V4);
    if (std::any_of(addrs->begin(), addrs->end(), [](auto& a) { return a.is_v6(); })) plan.push_back(IpVersion::V6);
  }
  CoreResult<ReconnResult> pending = peers::core_error(CoreError::anyhow("cannot get ip from url"));
  for (const auto v : plan) {
    auto r = co_await attempt(data, url, v, expected_peer);
    if (r) {
      logger().info("reconnect: {} done, ret: {}", url.str(), result_debug(r));
      co_return r;
    }
    logger().info("reconnect: {} done, ret: {}, next try in {}", url.str(), result_debug(r),
                  duration_debug(next_try_in(*data, url)));
    data->issue(node::event::ConnectError{url.str(), std::string(tunnel::to_string(v)), r.error().to_string()});
    pending = std::move(r);
  }
  co_return pending;
}

}  // namespace tessarin::connector
