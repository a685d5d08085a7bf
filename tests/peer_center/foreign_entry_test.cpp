// A relay's hosted network has a peer center of its own: the latencies its
// members and the relay's entry measure reach the network's center, and the
// entry's least-cost routes follow them; the entry's peer center ends with
// the entry. Whole peer managers over ring tunnels on one fake clock.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "peer_center/foreign_entry.h"
#include "peer_center/instance.h"
#include "peers/foreign_net.h"

namespace tessarin::peer_center {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using peers::NextHopPolicy;
using peers::test::identity_toml;

const std::string kRelayToml = identity_toml("relaynet", "relay-secret") + "hostname = \"relay\"\n" +
                               "[flags]\nrelay_network_whitelist = \"veh\"\n";

// Hands on what the inner stream yields `*delay` after it arrived, in order,
// like a link with that much latency one way.
class DelayedStream final : public tunnel::ZCPacketStream {
  using Item = std::pair<async::TimePoint, std::optional<tunnel::TunnelResult<tunnel::ZCPacket>>>;
  using Line = async::Channel<Item>;

 public:
  DelayedStream(asio::io_context& io, tunnel::StreamPtr inner, std::shared_ptr<async::Clock> clock,
                std::shared_ptr<const async::Duration> delay)
      : line_(std::make_shared<Line>(4096)), clock_(std::move(clock)) {
    tessarin::test::start(io, pump(std::move(inner), line_, clock_, delay));
  }
  ~DelayedStream() override { line_->close(); }

  asio::awaitable<std::optional<tunnel::TunnelResult<tunnel::ZCPacket>>> next() override {
    auto item = co_await line_->recv();
    if (!item) co_return std::nullopt;
    co_await clock_->sleep_until(item->first);
    co_return std::move(item->second);
  }

 private:
  static asio::awaitable<void> pump(tunnel::StreamPtr inner, std::shared_ptr<Line> line,
                                    std::shared_ptr<async::Clock> clock, std::shared_ptr<const async::Duration> delay) {
    for (;;) {
      auto p = co_await inner->next();
      const bool end = !p;
      Item item(clock->now() + *delay, std::move(p));
      auto sent = co_await line->send(std::move(item));
      if (!sent || end) co_return;
    }
  }

  std::shared_ptr<Line> line_;
  std::shared_ptr<async::Clock> clock_;
};

// Counts what the peer center's jobs ask of the entry.
class CountingHost final : public PeerCenterHost {
 public:
  explicit CountingHost(std::shared_ptr<PeerCenterHost> inner) : inner_(std::move(inner)) {}

  asio::awaitable<DirectPeers> list_direct_peers() override {
    ++calls;
    return inner_->list_direct_peers();
  }
  std::uint32_t my_peer_id() const override { return inner_->my_peer_id(); }
  std::shared_ptr<node::GlobalCtx> global_ctx() const override { return inner_->global_ctx(); }
  std::shared_ptr<rpc::ServiceRegistry> rpc_registry() override { return inner_->rpc_registry(); }
  std::optional<rpc::RpcClientStub> rpc_client_for(std::uint32_t peer, std::string domain_name) override {
    ++calls;
    return inner_->rpc_client_for(peer, std::move(domain_name));
  }
  asio::awaitable<std::vector<peers::RouteEntry>> list_routes() override {
    ++calls;
    return inner_->list_routes();
  }

  int calls = 0;

 private:
  std::shared_ptr<PeerCenterHost> inner_;
};

class HostedCenterTest : public peers::test::ForeignNet {
 protected:
  void TearDown() override {
    for (auto& [id, c] : centers) c->stop();
    centers.clear();
    ForeignNet::TearDown();
  }

  // A member of the hosted network, with the peer center every node runs.
  void add_member(uint32_t id) {
    auto& n = add_node(id, identity_toml("veh", "veh-secret"));
    auto center = std::make_unique<PeerCenterInstance>(io.get_executor(),
                                                       hub_peer_center_host(n.ctx, n.pm, n.route));
    ASSERT_TRUE(center->init());
    n.route->set_route_cost_fn(center->get_cost_calculator());
    centers[id] = std::move(center);
  }

  // The test sets the delay once the link is up: the handshake is driven
  // without advancing the clock.
  peers::test::LinkShape delayed(std::shared_ptr<const async::Duration> delay) {
    peers::test::LinkShape shape;
    shape.wrap = [this, delay](tunnel::TunnelPtr t) -> tunnel::TunnelPtr {
      auto info = t->info();
      auto [stream, sink] = t->split();
      return std::make_unique<tunnel::TunnelWrapper>(
          std::make_unique<DelayedStream>(io, std::move(stream), clock, delay), std::move(sink), info);
    };
    return shape;
  }

  // Advances the clock in small steps until `done` holds or `limit` passed.
  template <class F>
  bool run_until(F done, std::chrono::milliseconds limit) {
    for (std::chrono::milliseconds t{0}; t < limit; t += 50ms) {
      if (done()) return true;
      run_for(50ms);
    }
    return done();
  }

  std::map<uint32_t, std::unique_ptr<PeerCenterInstance>> centers;
};

TEST_F(HostedCenterTest, TheEntrysLeastCostHopFollowsTheMeasuredLatency) {
  entry_peer_center = foreign_entry_peer_center();
  // Members 1 and 2 of a network hosted on relay 100, linked to each other
  // and each to the relay. Small member ids: the entry's id is random, and
  // were it the smallest it would be its own center, apart from the members'.
  add_node(100, kRelayToml);
  add_member(1);
  add_member(2);
  ASSERT_TRUE(link(1, 2));
  std::map<uint32_t, std::shared_ptr<async::Duration>> delay;
  for (uint32_t id : {1u, 2u}) {
    delay[id] = std::make_shared<async::Duration>(0ms);
    ASSERT_TRUE(link(id, 100, delayed(delay[id])));
  }
  auto entry = nodes.at(100).manager->get_entry("veh");
  ASSERT_TRUE(entry);
  const uint32_t me = entry->my_peer_id();
  auto hop = [&](uint32_t dst, NextHopPolicy policy) { return entry->peer_map()->get_gateway_peer_id(dst, policy); };

  // Reaching the member behind the slow link through the other one costs
  // about 2 ms against 200 ms directly. The slow link then moves: a change
  // of latencies alone reaches the center within a minute and the others'
  // maps once theirs is two minutes old, and the latency is a mean of the
  // last pings, so the hop follows within minutes.
  struct Phase {
    uint32_t slow, fast;
    std::chrono::milliseconds within;
  };
  for (const Phase ph : {Phase{2, 1, 300s}, Phase{1, 2, 900s}}) {
    SCOPED_TRACE(ph.slow);
    *delay[ph.slow] = 200ms;
    *delay[ph.fast] = 0ms;
    EXPECT_TRUE(run_until(
        [&] {
          return hop(ph.slow, NextHopPolicy::LeastCost) == ph.fast && hop(ph.fast, NextHopPolicy::LeastCost) == ph.fast;
        },
        ph.within));
    EXPECT_EQ(hop(ph.slow, NextHopPolicy::LeastHop), std::optional<uint32_t>(ph.slow));

    // The center (the smaller member; the entry is a public server) holds
    // what the entry measured.
    const auto links = centers.at(1)->server()->snapshot().global_peer_map;
    ASSERT_TRUE(links.contains({me, ph.slow}));
    ASSERT_TRUE(links.contains({me, ph.fast}));
    EXPECT_GT(links.at({me, ph.slow}).info.latency_ms, links.at({me, ph.fast}).info.latency_ms);
  }
}

TEST_F(HostedCenterTest, TheEntrysPeerCenterEndsWithTheEntry) {
  std::weak_ptr<CountingHost> host;
  entry_peer_center = [&](const std::shared_ptr<peers::ForeignNetworkEntry>& entry) {
    auto h = std::make_shared<CountingHost>(foreign_entry_peer_center_host(entry));
    host = h;
    return make_foreign_entry_peer_center(entry->executor(), h);
  };
  add_node(1, kRelayToml);
  add_member(10);
  ASSERT_TRUE(link(10, 1));
  // Held the way a reader of the hosted networks might hold it.
  auto entry = nodes.at(1).manager->get_entry("veh");
  ASSERT_TRUE(entry);
  const auto key = peer_center_service_key("veh");
  EXPECT_TRUE(entry->rpc_manager().rpc_registry()->lookup(key));
  run_for(10s);
  ASSERT_FALSE(host.expired());
  EXPECT_GT(host.lock()->calls, 0) << "the jobs run while the entry serves";

  for (uint32_t id : nodes.at(10).client->list_peers()) nodes.at(10).client->close_peer(id);
  run_for(5s);
  ASSERT_FALSE(nodes.at(1).manager->get_entry("veh")) << "the entry went with its last peer";
  EXPECT_FALSE(entry->rpc_manager().rpc_registry()->lookup(key)) << "its server is unregistered";
  const int calls = host.lock()->calls;
  run_for(30s);
  EXPECT_EQ(host.lock()->calls, calls) << "its jobs ended although the entry object lives on";

  std::weak_ptr<peers::ForeignNetworkEntry> gone = entry;
  entry.reset();
  rpc::test::settle(io);
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(host.expired());
}

}  // namespace
}  // namespace tessarin::peer_center
