// The launcher: route and peer pairing, the node's own record, and a node
// started, queried and stopped on its own thread.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "launcher/launcher.h"
#include "launcher/running_info.h"
#include "node/ctx_fixture.h"
#include "proto/codec.h"
#include "support/co_run.h"

namespace tessarin::launcher {
namespace {

namespace pbi = pb::api::instance;

pbi::Route route(uint32_t peer, std::optional<uint32_t> addr, bool public_server) {
  pbi::Route r;
  r.peer_id = peer;
  if (addr) r.ipv4_addr = pb::common::Ipv4Inet{.address = pb::common::Ipv4Addr{.addr = *addr}, .network_length = 24};
  if (public_server) r.feature_flag = pb::common::PeerFeatureFlag{.is_public_server = true};
  return r;
}

TEST(RunningInfo, PairsSortPublicServersFirstThenByAddress) {
  const std::vector<pbi::Route> routes = {route(1, 30, false), route(2, std::nullopt, false), route(3, 20, true),
                                          route(4, 20, true), route(5, 10, false)};
  std::vector<pbi::PeerInfo> peers(2);
  peers[0].peer_id = 5;
  peers[1].peer_id = 3;
  auto pairs = pair_routes_with_peers(routes, peers);
  std::vector<uint32_t> order;
  for (const auto& p : pairs) order.push_back(p.route->peer_id);
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 4, 2, 5, 1}));
  EXPECT_TRUE(pairs[0].peer);
  EXPECT_FALSE(pairs[1].peer);
  EXPECT_EQ(pairs[3].peer->peer_id, 5u);
}

TEST(RunningInfo, VirtualAddressText) {
  struct Case {
    const char* text;
    std::optional<uint32_t> len;
  };
  for (const Case c : {Case{"10.0.0.1", 32}, Case{"10.0.0.1/24", 24}, Case{"10.0.0.1/0", 0}, Case{"", std::nullopt},
                       Case{"10.0.0.1/33", std::nullopt}, Case{"10.0.0.1/", std::nullopt}, Case{"x", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    auto v = parse_virtual_ipv4(c.text);
    ASSERT_EQ(v.has_value(), c.len.has_value());
    if (v) {
      EXPECT_EQ(v->network_length, *c.len);
    }
  }
}

TEST(RunningInfo, BadListenerTextIsLeftOut) {
  pbi::NodeInfo node;
  node.peer_id = 9;
  node.listeners = {"tcp://0.0.0.0:11010", "::not a url", "udp://0.0.0.0:11010"};
  auto info = my_node_info_from(node, std::nullopt);
  ASSERT_EQ(info.listeners.size(), 2u);
  EXPECT_EQ(info.version, "2.6.4");
  EXPECT_EQ(info.peer_id, 9u);
  EXPECT_FALSE(info.virtual_ipv4);
}

LauncherOptions quiet_options() {
  LauncherOptions o;
  o.instance.services.local_addr_source = std::make_shared<node::testing::EmptyAddrSource>();
  o.instance.services.make_stun_collector = [] { return std::make_shared<node::IdleStunInfoCollector>(); };
  return o;
}

config::TomlConfigLoader loader(const std::string& toml) {
  auto l = config::TomlConfigLoader::from_str(toml);
  EXPECT_TRUE(l) << l.error().full_text();
  return *l;
}

// Canned answers of the management services, for the launcher's gathering.
struct FakeServices final : ManagementServices {
  template <class T>
  using Call = boost::asio::awaitable<rpc::RpcResult<T>>;

  rpc::RpcResult<pbi::ListPeerResponse> peers = pbi::ListPeerResponse{};
  rpc::RpcResult<pbi::ShowNodeInfoResponse> node = pbi::ShowNodeInfoResponse{.node_info = pbi::NodeInfo{}};
  rpc::RpcResult<pbi::GetVpnPortalInfoResponse> portal = pbi::GetVpnPortalInfoResponse{};
  rpc::RpcResult<pbi::ListRouteResponse> routes = pbi::ListRouteResponse{};
  rpc::RpcResult<pbi::GetForeignNetworkSummaryResponse> summary = pbi::GetForeignNetworkSummaryResponse{};
  rpc::RpcResult<pb::api::config::GetConfigResponse> config =
      pb::api::config::GetConfigResponse{.config = pb::api::manage::NetworkConfig{}};

  Call<pbi::ListPeerResponse> list_peer(rpc::BaseController, pbi::ListPeerRequest) override { co_return peers; }
  Call<pbi::ShowNodeInfoResponse> show_node_info(rpc::BaseController, pbi::ShowNodeInfoRequest) override {
    co_return node;
  }
  Call<pbi::GetVpnPortalInfoResponse> get_vpn_portal_info(rpc::BaseController, pbi::GetVpnPortalInfoRequest) override {
    co_return portal;
  }
  Call<pbi::ListRouteResponse> list_route(rpc::BaseController, pbi::ListRouteRequest) override { co_return routes; }
  Call<pbi::GetForeignNetworkSummaryResponse> get_foreign_network_summary(
      rpc::BaseController, pbi::GetForeignNetworkSummaryRequest) override {
    co_return summary;
  }
  Call<pb::api::config::GetConfigResponse> get_config(rpc::BaseController, pb::api::config::GetConfigRequest) override {
    co_return config;
  }
  Call<pbi::GetStatsResponse> get_stats(rpc::BaseController, pbi::GetStatsRequest) override { co_return stats; }
  rpc::RpcResult<pbi::GetStatsResponse> stats = pbi::GetStatsResponse{};
};

Result<pb::api::manage::NetworkInstanceRunningInfo> running_info(NetworkInstance& node) {
  return test::co_run(node.get_running_info());
}

// Polls until the node has its management services or has ended.
Result<pb::api::manage::NetworkInstanceRunningInfo> wait_running_info(NetworkInstance& node) {
  for (;;) {
    auto info = running_info(node);
    if (info || info.error().text() != kNoApiText || !node.is_running()) return info;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(Launcher, NotStartedYet) {
  NetworkInstance node(loader("listeners = []\n"), quiet_options());
  EXPECT_FALSE(node.subscribe_event());
  EXPECT_FALSE(node.is_running());
  auto info = running_info(node);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), kNotStartedText);
  EXPECT_FALSE(node.api_service());
}

// The services' answers become the running information; a failed query
// fails it, but for the VPN portal's.
TEST(Launcher, RunningInformationFromTheServices) {
  const auto err = rpc::RpcError::execution("gone");
  struct Case {
    const char* name;
    std::function<void(FakeServices&)> fill;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"all answer", [](FakeServices&) {}, ""},
      {"portal fails", [&](FakeServices& f) { f.portal = std::unexpected(err); }, ""},
      {"statistics fail", [&](FakeServices& f) { f.stats = std::unexpected(err); }, ""},
      {"no node information", [](FakeServices& f) { f.node = pbi::ShowNodeInfoResponse{}; },
       "failed to get my node info"},
      {"no configuration", [](FakeServices& f) { f.config = pb::api::config::GetConfigResponse{}; },
       "failed to get config"},
      {"routes fail", [&](FakeServices& f) { f.routes = std::unexpected(err); }, "Execution error: gone"},
      {"peers fail", [&](FakeServices& f) { f.peers = std::unexpected(err); }, "Execution error: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeServices>();
    fake->node->node_info->peer_id = 42;
    fake->node->node_info->ipv4_addr = "10.0.0.1/24";
    fake->portal->vpn_portal_info = pbi::VpnPortalInfo{.vpn_type = "null", .client_config = "cfg", .connected_clients = {}};
    fake->config->config->dev_name = "tun7";
    fake->routes->routes = {route(3, 20, false)};
    pbi::PeerInfo peer;
    peer.peer_id = 3;
    fake->peers->peer_infos = {peer};
    // Drops by reason, summed over networks; other counters and zeros left out.
    auto metric = [](std::string name, uint64_t value, std::map<std::string, std::string> labels) {
      pbi::MetricSnapshot m;
      m.name = std::move(name);
      m.value = value;
      for (auto& [k, v] : labels) m.labels.insert_or_assign(k, v);
      return m;
    };
    fake->stats->metrics = {
        metric("traffic_packets_dropped", 3, {{"network_name", "a"}, {"reason", "next_hop_full"}}),
        metric("traffic_packets_dropped", 4, {{"network_name", "b"}, {"reason", "next_hop_full"}}),
        metric("traffic_packets_dropped", 0, {{"network_name", "a"}, {"reason", "no_route"}}),
        metric("traffic_packets_forwarded", 9, {{"network_name", "a"}, {"reason", "x"}}),
    };
    c.fill(*fake);
    auto options = quiet_options();
    options.make_services = [fake](const StartedNode& started) {
      EXPECT_TRUE(started.instance);
      EXPECT_FALSE(started.calls.expired());
      return fake;
    };
    NetworkInstance node(loader("listeners = []\n[flags]\nno_tun = true\n"), options);
    node.start();
    auto info = wait_running_info(node);
    if (!c.error.empty()) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().full_text(), c.error);
      continue;
    }
    ASSERT_TRUE(info) << info.error().full_text();
    EXPECT_EQ(info->dev_name, "tun7");
    EXPECT_TRUE(info->running);
    ASSERT_TRUE(info->my_node_info);
    EXPECT_EQ(info->my_node_info->peer_id, 42u);
    EXPECT_EQ(info->my_node_info->virtual_ipv4->network_length, 24u);
    EXPECT_EQ(info->my_node_info->vpn_portal_cfg, fake->portal ? std::optional<std::string>("cfg") : std::nullopt);
    ASSERT_EQ(info->peer_route_pairs.size(), 1u);
    EXPECT_TRUE(info->peer_route_pairs[0].peer);
    if (fake->stats) {
      ASSERT_EQ(info->packet_drops.size(), 1u);
      EXPECT_EQ(info->packet_drops.at("next_hop_full"), 7u);
    } else {
      EXPECT_TRUE(info->packet_drops.empty());
    }
    for (const auto& e : info->events) {
      auto entry = nlohmann::json::parse(e);
      EXPECT_TRUE(entry.contains("time") && entry.contains("event")) << e;
    }
  }
}

TEST(Launcher, PeerUrlOfAnUnsupportedSchemeFailsTheStart) {
  NetworkInstance node(loader("listeners = []\n[[peer]]\nuri = \"smtp://10.0.0.9:25\"\n"), quiet_options());
  node.start();
  ASSERT_TRUE(node.wait_stopped(std::chrono::seconds(30)));
  EXPECT_FALSE(node.is_running());
  EXPECT_EQ(node.get_latest_error_msg(), "unsupported peer url: smtp://10.0.0.9:25");
}

TEST(Launcher, FailedStartKeepsItsTextAndIsNotRunning) {
  NetworkInstance node(loader("listeners = []\n[flags]\ndata_compress_algo = 0\n"), quiet_options());
  node.start();
  ASSERT_TRUE(node.wait_stopped(std::chrono::seconds(30)));
  EXPECT_FALSE(node.is_running());
  EXPECT_EQ(node.get_latest_error_msg(), std::string(instance::kBadCompressText));
  auto info = running_info(node);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), kNoApiText);
}

// A hub whose start throws: an exception escaping the node's main task.
class ThrowingHub final : public instance::HubSeam {
 public:
  explicit ThrowingHub(std::shared_ptr<instance::HubSeam> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<nic::MeshPort> mesh_port() override { return inner_->mesh_port(); }
  std::shared_ptr<nic::MeshView> mesh_view() override { return inner_->mesh_view(); }
  boost::asio::awaitable<Result<void>> start() override {
    throw std::runtime_error("boom");
    co_return Result<void>{};
  }
  boost::asio::awaitable<void> clear_resources() override { co_return; }
  void stop() override { inner_->stop(); }

 private:
  std::shared_ptr<instance::HubSeam> inner_;
};

TEST(Launcher, EscapedExceptionEndsTheNodeWithItsText) {
  auto options = quiet_options();
  options.instance.seams.hub = [](const auto& pm, const auto& route) {
    return std::make_shared<ThrowingHub>(instance::make_packet_hub(pm, route));
  };
  NetworkInstance node(loader("listeners = []\n"), options);
  node.start();
  ASSERT_TRUE(node.wait_stopped(std::chrono::seconds(30)));
  EXPECT_FALSE(node.is_running());
  ASSERT_TRUE(node.get_latest_error_msg());
  EXPECT_NE(node.get_latest_error_msg()->find("boom"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::launcher
