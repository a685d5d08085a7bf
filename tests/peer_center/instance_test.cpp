// Peer center clients and servers of several nodes talking over in-process
// peer RPC on a fake clock: reports reach the center, fetches by digest,
// suppressed and repeated reports, reports keyed by the sender, and the
// fetched latencies steering the least-cost route.
#include <gtest/gtest.h>

#include <map>

#include "node/ctx_fixture.h"
#include "peer_center/fake_host.h"
#include "peer_center/instance.h"
#include "rpc/util.h"

namespace tessarin::peer_center {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::direct_peers;

struct CenterNode {
  std::shared_ptr<node::GlobalCtx> ctx;
  std::shared_ptr<rpc::test::LoopbackTransport> transport;
  std::unique_ptr<rpc::PeerRpcManager> rpc;
  std::shared_ptr<test::FakeHost> host;
  std::unique_ptr<PeerCenterInstance> center;
};

struct CenterNet : node::testing::CtxFixture {
  std::shared_ptr<rpc::test::LoopbackNet> net = std::make_shared<rpc::test::LoopbackNet>();
  std::map<std::uint32_t, CenterNode> nodes;

  void TearDown() override {
    for (auto& [id, n] : nodes) {
      n.center->stop();
      n.ctx->stop();
    }
    rpc::test::settle(io);
    nodes.clear();
    for (auto& [id, ch] : net->inbox) ch->close();
    rpc::test::settle(io);
  }

  // `host_id`: the id the node's host claims (default: its transport id).
  CenterNode& add_node(std::uint32_t id, std::optional<std::uint32_t> host_id = {}) {
    auto& n = nodes[id];
    n.ctx = make_ctx("network_identity = { network_name = \"net\", network_secret = \"sec\" }\n");
    rpc::PeerRpcManagerOptions opts;
    opts.client.clock = clock;
    opts.server.clock = clock;
    n.transport = std::make_shared<rpc::test::LoopbackTransport>(net, id);
    n.rpc = std::make_unique<rpc::PeerRpcManager>(io.get_executor(), n.transport, opts);
    n.rpc->run();
    n.host = std::make_shared<test::FakeHost>(host_id.value_or(id), n.ctx);
    n.host->rpc = n.rpc.get();
    n.center = std::make_unique<PeerCenterInstance>(io.get_executor(), n.host);
    EXPECT_TRUE(n.center->init().has_value());
    return n;
  }
  // Every node routes to every other.
  void full_routes() {
    for (auto& [id, n] : nodes) {
      std::vector<std::uint32_t> others;
      for (auto& [o, m] : nodes)
        if (o != id) others.push_back(o);
      n.host->route_to(others);
    }
  }
  void run_for(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
    for (std::chrono::milliseconds t{0}; t < total; t += step) {
      clock->advance(step);
      rpc::test::settle(io);
    }
  }
  // Request pieces sent so far calling `method` (1 report, 2 fetch) from `from`.
  std::size_t calls(std::uint32_t from, std::uint32_t method) const {
    std::size_t n = 0;
    for (const auto& [sender, p] : net->sent)
      if (sender == from && p.is_request && p.descriptor && p.descriptor->method_index == method) ++n;
    return n;
  }
  std::map<std::uint32_t, std::map<std::uint32_t, std::int32_t>> fetched(std::uint32_t id) {
    std::map<std::uint32_t, std::map<std::uint32_t, std::int32_t>> out;
    nodes.at(id).center->global_peer_map()->map.with([&](const pb::peer_rpc::GlobalPeerMap& m) {
      for (const auto& [src, info] : m.map)
        for (const auto& [dst, d] : info.direct_peers) out[src][dst] = d.latency_ms;
    });
    return out;
  }
};

TEST_F(CenterNet, NodesReportToTheCenterAndFetchItsMap) {
  for (std::uint32_t id : {1, 2, 3}) add_node(id);
  nodes.at(1).host->direct = direct_peers({{2, 10}});
  nodes.at(2).host->direct = direct_peers({{1, 11}, {3, 20}});
  nodes.at(3).host->direct = direct_peers({{2, 21}});
  full_routes();
  run_for(20s);

  const std::map<std::uint32_t, std::map<std::uint32_t, std::int32_t>> want = {
      {1, {{2, 10}}}, {2, {{1, 11}, {3, 20}}}, {3, {{2, 21}}}};
  const auto center_digest = nodes.at(1).center->server()->snapshot().digest;
  for (std::uint32_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(fetched(id), want);
    EXPECT_EQ(nodes.at(id).center->global_peer_map()->digest.load(), center_digest);
  }
  // Only the center's server holds links.
  EXPECT_TRUE(nodes.at(2).center->server()->snapshot().global_peer_map.empty());
}

TEST_F(CenterNet, AFetchWithTheCurrentDigestBringsNothingNew) {
  for (std::uint32_t id : {1, 2}) add_node(id);
  nodes.at(1).host->direct = direct_peers({{2, 10}});
  nodes.at(2).host->direct = direct_peers({{1, 12}});
  full_routes();
  run_for(20s);
  auto& state = *nodes.at(2).center->global_peer_map();
  const auto updated = state.update_time.load();
  const auto fetches = calls(2, 2);

  // Latencies alone do not change the digest, so nobody sees them.
  nodes.at(1).host->direct = direct_peers({{2, 99}});
  run_for(90s);
  EXPECT_GE(calls(2, 2), fetches + 5);
  EXPECT_EQ(state.update_time.load(), updated);
  EXPECT_EQ(fetched(2).at(1).at(2), 10);

  // Unchanged for more than 120 s: the next fetch asks for everything.
  run_for(45s);
  EXPECT_GT(state.update_time.load(), updated);
  EXPECT_EQ(fetched(2).at(1).at(2), 99);
}

TEST_F(CenterNet, ReportsGoOutOnChangeOrOncePerMinute) {
  for (std::uint32_t id : {1, 2}) add_node(id);
  nodes.at(2).host->direct = direct_peers({{1, 10}});
  full_routes();
  run_for(1s);
  ASSERT_EQ(calls(2, 1), 1u);

  run_for(50s);
  EXPECT_EQ(calls(2, 1), 1u) << "same peers, same center: suppressed";

  nodes.at(2).host->direct = direct_peers({{1, 10}, {7, 3}});
  run_for(5s);
  EXPECT_EQ(calls(2, 1), 2u) << "a new peer is reported at the next run";

  run_for(55s);
  EXPECT_EQ(calls(2, 1), 2u);
  run_for(10s);
  EXPECT_EQ(calls(2, 1), 3u) << "refreshed a minute after the last report";

  // A smaller id appears: it is the new center and gets a report at once.
  add_node(0);
  full_routes();
  run_for(5s);
  EXPECT_EQ(calls(2, 1), 4u);
  EXPECT_EQ(nodes.at(0).center->server()->snapshot().global_peer_map.count({2, 7}), 1u);
}

TEST_F(CenterNet, AFailedReportIsRetriedAtTheNextRun) {
  add_node(2);
  nodes.at(2).host->direct = direct_peers({{1, 10}});
  nodes.at(2).host->route_to({1});  // the center is not on the network yet
  run_for(6s);
  EXPECT_EQ(calls(2, 1), 1u);
  EXPECT_TRUE(nodes.at(2).center->global_peer_map()->map.load().map.empty());

  add_node(1);
  nodes.at(1).host->route_to({2});
  run_for(10s);
  const auto links = nodes.at(1).center->server()->snapshot().global_peer_map;
  EXPECT_EQ(links.count({2, 1}), 1u);
}

TEST_F(CenterNet, TheCenterKeysAReportByItsSender) {
  add_node(1);
  add_node(3, /*host_id=*/2);  // a node that claims someone else's id
  nodes.at(3).host->direct = direct_peers({{1, 10}});
  full_routes();
  run_for(6s);
  const auto links = nodes.at(1).center->server()->snapshot().global_peer_map;
  EXPECT_EQ(links.count({3, 1}), 1u);
  EXPECT_EQ(links.count({2, 1}), 0u);
}

TEST_F(CenterNet, WithoutRoutesNobodyIsCalledAndStopUnregisters) {
  auto& n = add_node(1);
  run_for(30s);
  EXPECT_TRUE(net->sent.empty());

  const auto key = peer_center_service_key("net");
  EXPECT_TRUE(n.rpc->rpc_registry()->lookup(key));
  n.center->stop();
  EXPECT_FALSE(n.rpc->rpc_registry()->lookup(key));
  EXPECT_FALSE(n.center->init().has_value());
}

TEST_F(CenterNet, JobsEndWhenTheRpcEndpointIsGone) {
  auto& n = add_node(1);
  n.host->route_to({2});
  n.host->rpc = nullptr;
  run_for(2s);
  n.host->rpc = n.rpc.get();
  run_for(20s);
  EXPECT_TRUE(net->sent.empty()) << "the jobs ended";
}

}  // namespace
}  // namespace tessarin::peer_center
