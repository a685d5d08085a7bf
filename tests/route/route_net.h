// A deterministic in-process network of route services: one node context,
// RPC manager and route per node, RPC packets over a loopback net, links
// that the test sets, and a fake clock that the test advances.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/wall_clock.h"
#include "node/ctx_fixture.h"
#include "peers/map/credential_manager.h"
#include "route/peer_route.h"
#include "rpc/stub.h"
#include "rpc/util.h"

namespace tessarin::route::test {

namespace asio = boost::asio;

// The hub side as a test sets it: neighbours, identity types, pinned keys.
class TestInterface final : public peers::RouteInterface {
 public:
  explicit TestInterface(RoutePeerId me) : me_(me) {}
  asio::awaitable<std::vector<RoutePeerId>> list_peers() override {
    co_return std::vector<RoutePeerId>(neighbours.begin(), neighbours.end());
  }
  RoutePeerId my_peer_id() const override { return me_; }
  bool need_periodic_requery_peers() const override { return false; }
  asio::awaitable<void> close_peer(RoutePeerId peer) override {
    neighbours.erase(peer);
    co_return;
  }
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> get_peer_pinned_key(RoutePeerId peer) override {
    auto it = keys.find(peer);
    if (it == keys.end()) co_return std::nullopt;
    co_return it->second;
  }
  asio::awaitable<std::uint32_t> get_peer_identity_type(RoutePeerId peer) override {
    auto it = kinds.find(peer);
    co_return it == kinds.end() ? 0u : it->second;
  }
  asio::awaitable<peers::ForeignNetworkRouteMap> list_foreign_network_route_infos() override { co_return foreign; }

  std::set<RoutePeerId> neighbours;
  std::map<RoutePeerId, std::uint32_t> kinds;
  std::map<RoutePeerId, std::vector<std::uint8_t>> keys;
  peers::ForeignNetworkRouteMap foreign;

 private:
  RoutePeerId me_;
};

struct TestNode {
  std::shared_ptr<node::GlobalCtx> ctx;
  std::shared_ptr<rpc::test::LoopbackTransport> transport;
  std::unique_ptr<rpc::PeerRpcManager> rpc;
  std::shared_ptr<TestInterface> iface;
  std::shared_ptr<PeerRoute> route;
};

// A peer that speaks RPC on the net but runs no route: it sends whatever
// requests a test crafts, under its own (authenticated) id.
struct RpcEndpoint {
  std::shared_ptr<rpc::test::LoopbackTransport> transport;
  std::unique_ptr<rpc::PeerRpcManager> rpc;
};

class RouteNet : public node::testing::CtxFixture {
 protected:
  void TearDown() override {
    for (auto& [id, n] : nodes) shutdown(n);
    nodes.clear();
    endpoints.clear();
    for (auto& [id, ch] : net->inbox) ch->close();
    rpc::test::settle(io);
  }

  // `toml`: the node's configuration (address, subnets, groups...); `seed`
  // its random ids (default: from the id).
  TestNode& add_node(RoutePeerId id, std::string toml = "", std::uint64_t seed = 0) {
    auto& n = nodes[id];
    n.ctx = make_route_ctx(toml);
    rpc::PeerRpcManagerOptions opts;
    opts.client.clock = clock;
    opts.server.clock = clock;
    n.transport = std::make_shared<rpc::test::LoopbackTransport>(net, id);
    n.rpc = std::make_unique<rpc::PeerRpcManager>(io.get_executor(), n.transport, opts);
    n.rpc->run();
    n.iface = std::make_shared<TestInterface>(id);
    PeerRouteOptions ro;
    ro.seed = seed ? seed : id;
    n.route = PeerRoute::create(io.get_executor(), id, n.ctx, *n.rpc, ro);
    EXPECT_TRUE(n.route->open(n.iface).has_value());
    return n;
  }
  RpcEndpoint& add_endpoint(RoutePeerId id) {
    auto& e = endpoints[id];
    rpc::PeerRpcManagerOptions opts;
    opts.client.clock = clock;
    opts.server.clock = clock;
    e.transport = std::make_shared<rpc::test::LoopbackTransport>(net, id);
    e.rpc = std::make_unique<rpc::PeerRpcManager>(io.get_executor(), e.transport, opts);
    e.rpc->run();
    return e;
  }
  // Sends `req` from endpoint `from` to node `to` over RPC; nullopt when the
  // call got stuck.
  std::optional<rpc::RpcResult<pb::peer_rpc::SyncRouteInfoResponse>> send_sync(
      RoutePeerId from, RoutePeerId to, const pb::peer_rpc::SyncRouteInfoRequest& req) {
    using Svc = pb::peer_rpc::OspfRouteRpc;
    const auto network = nodes.at(to).ctx->get_network_identity().network_name;
    rpc::ServiceClient<Svc> client(endpoints.at(from).rpc->stub(to, network));
    return rpc::test::drive(io, client.call<Svc::SyncRouteInfo>(rpc::BaseController{}, req));
  }
  // A node context whose credential manager reads the test's clock.
  std::shared_ptr<node::GlobalCtx> make_route_ctx(std::string_view toml) {
    auto loader = config::TomlConfigLoader::from_str(toml);
    if (!loader) ADD_FAILURE() << loader.error().full_text();
    loader->set_computer_name_source([] { return std::string("test-computer"); });
    auto s = services();
    s.make_credential_manager = [this](std::optional<std::filesystem::path> file) {
      return std::make_shared<peers::CredentialManager>(std::move(file), clock);
    };
    return node::GlobalCtx::create(io.get_executor(), std::move(*loader), std::move(s));
  }
  peers::CredentialManager& credentials(RoutePeerId id) {
    return dynamic_cast<peers::CredentialManager&>(*nodes.at(id).ctx->get_credential_manager());
  }
  std::int64_t unix_now() const { return async::unix_seconds(*clock); }

  void link(RoutePeerId a, RoutePeerId b) {
    nodes.at(a).iface->neighbours.insert(b);
    nodes.at(b).iface->neighbours.insert(a);
  }
  void unlink(RoutePeerId a, RoutePeerId b) {
    nodes.at(a).iface->neighbours.erase(b);
    nodes.at(b).iface->neighbours.erase(a);
  }
  // The node drops off the network: its links go, its packets are lost.
  void kill(RoutePeerId id) {
    for (auto& [other, n] : nodes) n.iface->neighbours.erase(id);
    auto it = net->inbox.find(id);
    it->second->close();
    net->inbox.erase(it);
    shutdown(nodes.at(id));
    nodes.erase(id);
  }

  // Moves the fake clock in small steps, running everything due.
  void run_for(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    for (std::chrono::milliseconds t{0}; t < total; t += step) {
      clock->advance(step);
      rpc::test::settle(io);
    }
  }

  // Every node reaches every other.
  bool converged() const {
    for (const auto& [id, n] : nodes)
      for (const auto& [other, m] : nodes)
        if (id != other && !n.route->get_next_hop_with_policy(other, peers::NextHopPolicy::LeastHop)) return false;
    return true;
  }
  // Runs until converged or `limit` passed; the time it took.
  std::optional<std::chrono::milliseconds> run_until_converged(std::chrono::milliseconds limit) {
    for (std::chrono::milliseconds t{0}; t < limit; t += std::chrono::milliseconds(50)) {
      if (converged()) return t;
      run_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  std::optional<RoutePeerId> hop(RoutePeerId from, RoutePeerId to,
                                 peers::NextHopPolicy p = peers::NextHopPolicy::LeastHop) const {
    return nodes.at(from).route->get_next_hop_with_policy(to, p);
  }

  std::shared_ptr<rpc::test::LoopbackNet> net = std::make_shared<rpc::test::LoopbackNet>();
  std::map<RoutePeerId, TestNode> nodes;
  std::map<RoutePeerId, RpcEndpoint> endpoints;

 private:
  void shutdown(TestNode& n) {
    n.route->stop();
    n.ctx->stop();
    rpc::test::settle(io);
  }
};

}  // namespace tessarin::route::test
