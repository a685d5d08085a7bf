#include "tunnel/listener_manager.h"

#include "async/timeout.h"
#include "base/log.h"
#include "tunnel/ring_tunnel.h"
#include "tunnel/tcp.h"
#include "tunnel/udp_tunnel.h"

TESSARIN_LOGGER("tessarin::tunnel::listener_manager")

namespace tessarin::tunnel {
namespace {

struct KindRegistry {
  std::mutex mu;
  std::map<std::string, ListenerKindFactory, std::less<>> kinds;
  KindRegistry() {
    kinds["tcp"] = [](asio::any_io_executor, const Url& u, const ListenerParams&) {
      return std::make_unique<TcpTunnelListener>(u);
    };
    kinds["udp"] = [](asio::any_io_executor ex, const Url& u, const ListenerParams& p) {
      UdpListenerOptions options;
      options.receive_sockets = p.workers;
      options.drops = p.udp_drops;
      return std::make_unique<UdpTunnelListener>(std::move(ex), u, options);
    };
  }
};
KindRegistry& kinds() {
  static KindRegistry* r = new KindRegistry;
  return *r;
}

std::string addr_text(const std::optional<Url>& u) { return u ? u->str() : std::string(); }

// A stop cancels the listener tasks; what fails because of it is no error.
bool stopping(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// Holds the tunnel's pending slot until the handshake has finished, failed or
// run out of time; a handshake cut off by the deadline closes its tunnel.
asio::awaitable<void> handle_tunnel_task(TunnelPtr tunnel, std::string local, std::string remote,
                                         std::weak_ptr<TunnelConsumer> weak, std::shared_ptr<ListenerHost> host,
                                         std::shared_ptr<async::Clock> clock, PendingGate::Slot slot,
                                         std::shared_ptr<PendingGate> gate) {
  auto consumer = weak.lock();
  if (!consumer) {
    // Only while the node stops.
    logger().debug("peer manager is gone, cannot handle tunnel");
    co_return;
  }
  auto authenticated = tunnel->authenticated_hook();
  auto handover = consumer->add_tunnel_as_server(std::move(tunnel), true);
  auto timed = co_await async::with_timeout(*clock, std::move(handover), gate->limits().handshake_deadline);
  if (!timed) {
    gate->count(PendingDrop::Deadline);
    logger().debug("handle conn error, error: {}, remote: {}", to_string(PendingDrop::Deadline), remote);
    host->issue_event(ConnectionError{local, remote, std::string(to_string(PendingDrop::Deadline))});
    co_return;
  }
  auto& r = *timed;
  if (r) {
    if (authenticated) authenticated();
    // Accepted only once the peer side took it: a refused connection is
    // reported as its error alone.
    host->issue_event(ConnectionAccepted{std::move(local), std::move(remote)});
    co_return;
  }
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (stopping(cs)) co_return;
  host->issue_event(ConnectionError{local, remote, r.error().full_text()});
  // A remote peer's failed or refused handshake, not a fault of this node;
  // the peer side counts it and reports it now and then.
  logger().debug("handle conn error, error: {}", r.error().full_text());
}

// Accepted tunnels are handed over in tasks of `tasks`, held weakly: a
// listener task that resumes after its manager is gone spawns nothing.
// `listening`: a listener already listening, used for the first round.
asio::awaitable<void> run_listener(ListenerCreator creator, std::weak_ptr<TunnelConsumer> consumer,
                                   std::shared_ptr<ListenerHost> host, ListenerManager::Options opts,
                                   std::weak_ptr<async::TaskSet> tasks, std::shared_ptr<PendingGate> gate,
                                   std::unique_ptr<TunnelListener> listening = nullptr) {
  size_t failures = 0;
  for (;;) {
    std::unique_ptr<TunnelListener> l = std::move(listening);
    TunnelResult<void> listened;
    if (!l) {
      auto built = creator();
      if (!built) co_return;
      l = std::move(*built);
      listened = co_await l->listen();
    }
    if (!listened) {
      logger().error("listener listen error, e: {}, l: {}", listened.error().debug_string(), l->debug_string());
      host->issue_event(ListenerAddFailed{
          l->local_url(), "error: " + listened.error().debug_string() + ", retry listen later..."});
      if (++failures > kMaxListenFailures) co_return;
      co_await opts.clock->sleep_for(opts.retry_pause);
      continue;
    }
    failures = 0;
    host->add_running_listener(l->local_url());
    host->issue_event(ListenerAdded{l->local_url()});
    for (;;) {
      auto accepted = co_await l->accept();
      if (!accepted) {
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (stopping(cs)) co_return;
        host->issue_event(ListenerAcceptFailed{
            l->local_url(), "error: " + accepted.error().debug_string() + ", retry listen later..."});
        logger().error("listener accept error, e: {}, l: {}", accepted.error().debug_string(), l->debug_string());
        break;
      }
      TunnelPtr tunnel = std::move(*accepted);
      auto info = tunnel->info();
      std::string local = info ? addr_text(info->local_addr) : "";
      std::string remote = info ? addr_text(info->remote_addr) : "";
      auto slot = gate->admit(info && info->remote_addr ? info->remote_addr->ip() : std::nullopt);
      if (!slot) {
        // Dropping the tunnel closes it; the gate has counted why.
        logger().trace("conn refused, too many pending handshakes: {} -> {}", remote, local);
        continue;
      }
      // Anyone may connect: one line per connection only at debug.
      logger().debug("conn accepted, ret: {} -> {}", remote, local);
      auto set = tasks.lock();
      if (!set) co_return;
      set->reap();  // hand-overs that have finished
      set->spawn(handle_tunnel_task(std::move(tunnel), local, remote, consumer, host, opts.clock, std::move(*slot), gate),
                 "handle_tunnel");
    }
    l.reset();
    co_await opts.clock->sleep_for(opts.retry_pause);
  }
}

}  // namespace

void register_listener_kind(std::string scheme, ListenerKindFactory factory) {
  auto& reg = kinds();
  std::lock_guard lock(reg.mu);
  reg.kinds[std::move(scheme)] = std::move(factory);
}

std::vector<std::string> listener_schemes() {
  auto& reg = kinds();
  std::lock_guard lock(reg.mu);
  std::vector<std::string> out;
  for (const auto& [scheme, factory] : reg.kinds) {
    if (auto u = Url::parse(scheme + "://0.0.0.0:1"); u && tunnel_scheme_from_url(*u)) out.push_back(scheme);
  }
  return out;
}

Result<std::unique_ptr<TunnelListener>> get_listener_by_url(asio::any_io_executor ex, const Url& url,
                                                            const ListenerParams& params) {
  auto scheme = tunnel_scheme_from_url(url);
  if (!scheme) return std::unexpected(scheme.error());
  ListenerKindFactory factory;
  {
    auto& reg = kinds();
    std::lock_guard lock(reg.mu);
    if (auto it = reg.kinds.find(url.scheme()); it != reg.kinds.end()) factory = it->second;
  }
  if (!factory) return make_error("Invalid Url: " + url.str());
  return factory(std::move(ex), url, params);
}

ListenerManager::ListenerManager(asio::any_io_executor ex, std::shared_ptr<ListenerHost> host,
                                 std::weak_ptr<TunnelConsumer> consumer, Options options)
    : ex_(ex), host_(std::move(host)), consumer_(std::move(consumer)), options_(std::move(options)),
      tasks_(std::make_shared<async::TaskSet>(ex)),
      gate_(std::make_shared<PendingGate>(options_.pending)) {
  if (host_) gate_->report_to(host_->listener_params().pending_drops);
}

ListenerManager::~ListenerManager() { stop(); }

void ListenerManager::stop() { tasks_->stop(); }

void ListenerManager::add_listener(ListenerCreator creator, bool must_succ) {
  listeners_.push_back({std::move(creator), must_succ});
}

asio::awaitable<Result<void>> ListenerManager::prepare_listeners() {
  auto ring_url = Url::parse("ring://" + ring_id_text(host_->instance_id()));
  if (!ring_url) co_return std::unexpected(ring_url.error());
  add_listener([u = *ring_url]() -> Result<std::unique_ptr<TunnelListener>> {
    return std::make_unique<RingTunnelListener>(u);
  }, true);
  const ListenerParams params = host_->listener_params();
  for (const Url& url : host_->listener_uris()) {
    if (!get_listener_by_url(ex_, url, params)) {
      host_->issue_event(
          ListenerAddFailed{url, "failed to get listener by url: " + url.str() + ", maybe not supported"});
      continue;
    }
    add_listener([ex = ex_, url, params] { return get_listener_by_url(ex, url, params); }, true);
    auto ip = url.ip();
    bool unspecified_v4 = ip && ip->is_v4() && ip->is_unspecified() && url.host_str().find(':') == std::string::npos;
    if (host_->enable_ipv6() && unspecified_v4 && url.scheme() != "quic" && url.scheme() != "faketcp") {
      Url twin = url;
      if (!twin.set_host("[::]")) co_return make_error("failed to set ipv6 host for listener: " + url.str());
      add_listener([ex = ex_, twin, params] { return get_listener_by_url(ex, twin, params); }, false);
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ListenerManager::run() {
  for (const auto& entry : listeners_) {
    std::unique_ptr<TunnelListener> listening;
    if (entry.must_succ) {
      auto built = entry.creator();
      if (!built) co_return std::unexpected(built.error());
      auto listened = co_await (*built)->listen();
      if (!listened) {
        co_return std::unexpected(Error(listened.error().to_string())
                                      .context("failed to listen on " + (*built)->local_url().str()));
      }
      // Kept, not built again: a datagram listener's sockets close only once
      // its receive tasks end, and a second bind of the port meanwhile fails.
      listening = std::move(*built);
    }
    tasks_->spawn(run_listener(entry.creator, consumer_, host_, options_, tasks_, gate_, std::move(listening)),
                  "run_listener");
  }
  co_return Result<void>{};
}

}  // namespace tessarin::tunnel
