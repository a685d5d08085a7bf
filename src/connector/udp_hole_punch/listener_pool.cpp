#include "connector/udp_hole_punch/listener_pool.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/periodic.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::connector::udp_hole_punch::common")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector::punch {

namespace {
int64_t ticks(async::TimePoint t) { return t.time_since_epoch().count(); }

asio::awaitable<void> hand_over(std::shared_ptr<tunnel::TunnelConsumer> sink, tunnel::TunnelPtr t) {
  auto r = co_await sink->add_tunnel_as_server(std::move(t), false);
  if (!r) logger().error("failed to add tunnel as server in hole punch listener e={}", r.error());
}
}  // namespace

asio::awaitable<Result<std::shared_ptr<PunchListener>>> PunchListener::create(const PunchEnv& env,
                                                                              bool with_mapped_addr, uint16_t port) {
  auto share = Budget::take(env.sockets, 1);
  if (!share) co_return make_error("punch socket budget exhausted");
  // The node's executor, not the requesting call's: the listener outlives it.
  auto ex = env.ex;
  auto sock = bind_udp_v4(ex, port);
  if (!sock) co_return std::unexpected(sock.error());
  boost::system::error_code ec;
  const auto local = (*sock)->local_endpoint(ec);
  if (ec) co_return make_error(ec.message());
  auto url = Url::parse(fmt::format("udp://0.0.0.0:{}", local.port()));
  if (!url) co_return std::unexpected(url.error());

  std::shared_ptr<PunchListener> l(new PunchListener());
  l->share_ = std::move(*share);
  l->clock_ = env.clock;
  if (with_mapped_addr) {
    auto pub = co_await env.public_addr(*url, *sock);
    if (!pub) co_return std::unexpected(std::move(pub.error()).context("resolve udp public addr for " + url->str()));
    l->mapped_ = pub->mapped;
    l->lease_ = std::move(pub->lease);
    if (pub->late) {
      l->late_ = std::move(pub->late);
      l->late_->on_ready([weak = std::weak_ptr<PunchListener>(l)](nat::PublicAddr got) {
        if (auto self = weak.lock()) self->adopt(std::move(got));
      });
    }
  } else {
    l->mapped_ = Endpoint(asio::ip::address_v4::any(), local.port());
  }
  tunnel::UdpListenerOptions options;
  options.drops = env.udp_drops;
  l->listener_ = std::make_shared<tunnel::UdpTunnelListener>(ex, *url, options);
  l->listener_->set_socket(*sock);
  if (auto r = co_await l->listener_->listen(); !r) co_return make_error(r.error().to_string());
  l->socket_ = *sock;
  l->counter_ = l->listener_->get_conn_counter();
  const auto now = ticks(env.clock->now());
  l->last_select_ = now;
  l->last_active_->store(now);
  l->tasks_ = std::make_unique<async::TaskSet>(ex);
  l->handovers_ = std::make_shared<async::TaskSet>(ex);
  async::join_joinset_background(l->handovers_, "punch listener handovers");
  l->tasks_->spawn(accept_loop(l->listener_, env.server_sink, l->running_, l->handovers_), "punch listener accept");
  async::spawn_periodic(
      *l->tasks_, env.clock, kListenerCheck,
      [counter = l->counter_, last_active = l->last_active_, clock = env.clock] {
        note_activity(counter.get(), *last_active, *clock);
        return true;
      },
      "punch listener activity", {.first = async::FirstStep::AfterInterval});
  const auto shown = l->mapped_addr();
  logger().warn("udp hole punching listener started mapped_addr={}:{} socket={}", shown.address().to_string(),
                shown.port(), local.port());
  co_return l;
}

PunchListener::~PunchListener() { stop(); }

void PunchListener::adopt(nat::PublicAddr late) {
  std::lock_guard lk(addr_mu_);
  if (late.mapped != mapped_) earlier_ = mapped_;
  logger().debug("udp hole punching listener mapped through the gateway mapped_addr={}:{} before={}:{}",
                 late.mapped.address().to_string(), late.mapped.port(), mapped_.address().to_string(), mapped_.port());
  mapped_ = late.mapped;
  lease_ = std::move(late.lease);
}

void PunchListener::stop() {
  if (running_->load()) {
    const auto shown = mapped_addr();
    logger().debug("udp hole punching listener stopped mapped_addr={}:{}", shown.address().to_string(), shown.port());
  }
  if (tasks_) tasks_->stop();
  if (listener_) listener_->stop();
  running_->store(false);
}

UdpSocketPtr PunchListener::get_socket() {
  last_select_ = ticks(clock_->now());
  return socket_;
}

uint32_t PunchListener::conn_count() const {
  auto n = counter_ ? counter_->get() : std::nullopt;
  return n.value_or(0);
}

asio::awaitable<void> PunchListener::accept_loop(std::shared_ptr<tunnel::UdpTunnelListener> l,
                                                 std::shared_ptr<tunnel::TunnelConsumer> sink,
                                                 std::shared_ptr<std::atomic<bool>> running,
                                                 std::shared_ptr<async::TaskSet> handovers) {
  struct Stopped {
    std::shared_ptr<std::atomic<bool>> r;
    ~Stopped() { r->store(false); }
  } stopped{running};
  for (;;) {
    auto t = co_await l->accept();
    if (!t) co_return;
    logger().warn("udp hole punching listener got peer connection");
    if (!sink) continue;
    // The handshake runs beside the accepting, so one slow peer holds up no other.
    handovers->spawn(hand_over(sink, std::move(*t)), "punch listener handover");
  }
}

void PunchListener::note_activity(tunnel::TunnelConnCounter* counter, std::atomic<int64_t>& last_active,
                                  const TimeSource& clock) {
  auto n = counter ? counter->get() : std::nullopt;
  if (n && *n != 0) last_active.store(ticks(clock.now()));
}

// ---- pool

PunchListenerPool::PunchListenerPool(PunchEnv env) : env_(std::move(env)), tasks_(env_.ex) {}

PunchListenerPool::~PunchListenerPool() { stop(); }

void PunchListenerPool::start() {
  async::spawn_periodic(
      tasks_, env_.clock, kListenerCheck,
      [state = state_, clock = env_.clock] {
        prune(*state, *clock);
        return true;
      },
      "punch listener prune", {.first = async::FirstStep::AfterInterval});
}

void PunchListenerPool::stop() {
  tasks_.stop();
  std::vector<std::shared_ptr<PunchListener>> gone;
  state_->with([&](State& s) { gone.swap(s.list); });
  for (auto& l : gone) l->stop();
}

void PunchListenerPool::prune(Guarded<State>& state, const TimeSource& clock) {
  const auto now = clock.now();
  std::vector<std::shared_ptr<PunchListener>> gone;
  state.with([&](State& s) {
    std::erase_if(s.list, [&](const std::shared_ptr<PunchListener>& l) {
      const bool keep = now - l->last_active() < kKeepWhileActive || now - l->last_select() < kKeepWhileSelected;
      if (!keep) gone.push_back(l);
      return !keep;
    });
  });
  if (!gone.empty()) logger().debug("pruned udp hole punching listeners count={}", gone.size());
  for (auto& l : gone) l->stop();
}

std::optional<UdpSocketPtr> PunchListenerPool::find_listener(const Endpoint& mapped) {
  return state_->with([&](State& s) -> std::optional<UdpSocketPtr> {
    for (auto& l : s.list)
      if (l->answers_to(mapped) && l->running()) return l->get_socket();
    return std::nullopt;
  });
}

void PunchListenerPool::add_listener(std::shared_ptr<PunchListener> l) {
  state_->with([&](State& s) { s.list.push_back(std::move(l)); });
}

size_t PunchListenerPool::size() const { return state_->with([](const State& s) { return s.list.size(); }); }

std::optional<size_t> PunchListenerPool::pick_locked(const State& s, bool prefer_mapping, bool created) const {
  auto best = [&](auto pred) -> std::optional<size_t> {
    std::optional<size_t> out;
    for (size_t i = 0; i < s.list.size(); ++i) {
      if (!pred(*s.list[i])) continue;
      if (!out || s.list[i]->last_active() >= s.list[*out]->last_active()) out = i;
    }
    return out;
  };
  if (prefer_mapping) {
    if (auto i = best([](const PunchListener& l) { return l.reusable_with_mapping(); })) return i;
    if (created && !s.list.empty() && s.list.back()->reusable()) return s.list.size() - 1;
  } else if (created) {
    if (s.list.empty()) return std::nullopt;
    return s.list.size() - 1;
  }
  return best([](const PunchListener& l) { return l.reusable(); });
}

asio::awaitable<std::optional<std::pair<UdpSocketPtr, Endpoint>>> PunchListenerPool::select_listener(
    bool use_new, bool prefer_mapping) {
  for (int round = 0; round < 2; ++round) {
    // The decision and the reservation of a slot are one step, so racing
    // selections never create more than kMaxListeners.
    bool any_mapped = false;
    const bool create = state_->with([&](State& s) {
      bool reusable = false;
      for (auto& l : s.list) {
        reusable = reusable || l->reusable();
        any_mapped = any_mapped || l->reusable_with_mapping();
      }
      const size_t count = s.list.size() + s.creating;
      const bool c = count < kMaxListeners &&
                     (count == 0 || use_new || (prefer_mapping && !any_mapped) || !reusable);
      if (c) ++s.creating;
      return c;
    });
    if (create) {
      node::log_budgeted(logger(), logs_->creating, env_.clock->now(), spdlog::level::warn,
                         "creating udp hole punching listener max_listeners={}", kMaxListeners);
      auto l = co_await PunchListener::create(env_, true, 0);
      state_->with([&](State& s) {
        --s.creating;
        if (l) s.list.push_back(*l);
      });
      if (!l) {
        node::log_budgeted(logger(), logs_->create_failed, env_.clock->now(), spdlog::level::warn,
                           "failed to create udp hole punching listener err={}", l.error());
      }
    }
    size_t count = 0;
    auto chosen = state_->with([&](State& s) -> std::optional<std::pair<UdpSocketPtr, Endpoint>> {
      count = s.list.size();
      auto i = pick_locked(s, prefer_mapping, create);
      if (!i || !s.list[*i]->reusable()) return std::nullopt;
      return std::pair(s.list[*i]->get_socket(), s.list[*i]->mapped_addr());
    });
    if (chosen) co_return chosen;
    node::log_budgeted(
        logger(), logs_->none_available, env_.clock->now(), spdlog::level::warn,
        "no available udp hole punching listener with mapped address use_new_listener={} prefer_port_mapping={} "
        "listener_count={} max_listeners={}",
        use_new, prefer_mapping, count, kMaxListeners);
    if ((prefer_mapping && any_mapped) || count >= kMaxListeners || use_new) co_return std::nullopt;
    use_new = true;
  }
  co_return std::nullopt;
}

}  // namespace tessarin::connector::punch
