// Two KCP endpoints joined by an in-memory link on a fake clock: each
// direction loses, duplicates and delays packets by a seeded RNG (a random
// extra delay lets packets overtake each other), and a filter may drop
// chosen packets. The test advances simulated time; nothing sleeps.
#pragma once

#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "async/clock.h"
#include "async/task_set.h"
#include "kcp_endpoint/endpoint.h"
#include "kcp_endpoint/stream.h"

namespace tessarin::kcp_endpoint::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct LinkParams {
  double loss = 0;
  double dup = 0;
  async::Duration latency = 5ms;
  async::Duration jitter = 0ms;  // extra delay, uniform in [0, jitter)
};

class SimNet {
 public:
  // Return false to drop the packet (seen before loss is decided).
  using Filter = std::function<bool(const KcpPacket&, bool a_to_b)>;

  // `b_limits` are the accepting endpoint's caps.
  explicit SimNet(uint64_t seed, LinkParams params = {}, KcpEndpointLimits b_limits = {})
      : clock(std::make_shared<async::FakeClock>()),
        a(std::make_shared<KcpEndpoint>(io.get_executor(), clock)),
        b(std::make_shared<KcpEndpoint>(io.get_executor(), clock, b_limits)),
        params(params),
        rng_(seed),
        pumps_(io.get_executor()),
        deliveries_(io.get_executor()) {}

  ~SimNet() {
    pumps_.stop();
    deliveries_.stop();
    a->stop();
    b->stop();
    settle();
  }

  // Starts both endpoints and the link in both directions.
  void start() {
    a->run();
    b->run();
    pumps_.spawn(pump(*a->output_receiver(), b->input_sender(), true));
    pumps_.spawn(pump(*b->output_receiver(), a->input_sender(), false));
  }

  // Runs every ready handler.
  void settle() {
    for (int i = 0; i < 1000000; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }

  // Runs until `done()` holds or simulated time has moved `limit` on.
  bool run_until(const std::function<bool()>& done, async::Duration limit) {
    const auto deadline = clock->now() + limit;
    for (;;) {
      settle();
      if (done()) return true;
      auto next = clock->next_deadline();
      if (!next || *next > deadline) {
        clock->advance_to(deadline);
        settle();
        return done();
      }
      clock->advance_to(*next);
      if (++steps_ % 4096 == 0) deliveries_.reap();
    }
  }
  void run_for(async::Duration d) {
    run_until([] { return false; }, d);
  }

  // Starts `aw` on the io_context, storing its result in `out`.
  template <class T>
  void spawn(asio::awaitable<T> aw, std::optional<T>& out) {
    asio::co_spawn(io, std::move(aw), [&out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
  }
  void spawn(asio::awaitable<void> aw, bool& done) {
    asio::co_spawn(io, std::move(aw), [&done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
  }

  // Opens a connection a -> b and accepts it; both ids (equal) or nothing.
  std::optional<ConnId> open(std::vector<uint8_t> conn_data = {}) {
    std::optional<Result<ConnId, KcpEndpointError>> c, s;
    spawn(a->connect(5s, 100, 200, tunnel::Bytes::copy_from(conn_data)), c);
    spawn(b->accept(), s);
    run_until([&] { return c && s; }, 30s);
    if (!c || !s || !*c || !*s || **c != **s) return std::nullopt;
    return **c;
  }

  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock;
  std::shared_ptr<KcpEndpoint> a, b;
  LinkParams params;
  Filter filter;
  bool paused_a_to_b = false;  // a's output piles up in its channel meanwhile
  uint64_t carried = 0, dropped = 0;
  std::vector<uint8_t> flags_seen_a_to_b, flags_seen_b_to_a;

 private:
  asio::awaitable<void> pump(ChannelReceiver<KcpPacket> from, ChannelSender<KcpPacket> to, bool a_to_b) {
    for (;;) {
      while (a_to_b && paused_a_to_b) co_await clock->sleep_for(1ms);
      auto p = co_await from.recv();
      if (!p) co_return;
      if (p->valid()) (a_to_b ? flags_seen_a_to_b : flags_seen_b_to_a).push_back(p->header().flag());
      if (filter && !filter(*p, a_to_b)) {
        ++dropped;
        continue;
      }
      std::uniform_real_distribution<double> u(0, 1);
      if (u(rng_) < params.loss) {
        ++dropped;
        continue;
      }
      std::optional<KcpPacket> copy;
      if (u(rng_) < params.dup) copy = p->clone();
      deliveries_.spawn(deliver(std::move(*p), to, delay()));
      ++carried;
      if (copy) {
        deliveries_.spawn(deliver(std::move(*copy), to, delay()));
        ++carried;
      }
    }
  }

  async::Duration delay() {
    auto d = params.latency;
    if (params.jitter.count() > 0) d += async::Duration(static_cast<async::Duration::rep>(rng_() % params.jitter.count()));
    return d;
  }

  asio::awaitable<void> deliver(KcpPacket p, ChannelSender<KcpPacket> to, async::Duration delay) {
    co_await clock->sleep_for(delay);
    co_await to.send(std::move(p));
  }

  std::mt19937_64 rng_;
  async::TaskSet pumps_;
  async::TaskSet deliveries_;
  uint64_t steps_ = 0;
};

}  // namespace tessarin::kcp_endpoint::test
