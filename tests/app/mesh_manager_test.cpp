// The start's steps in order, the node's configuration, the texts of each
// failure, a start that gives up releasing its node, and the poll's limit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/core/failure_text.h"
#include "app/core/mesh_manager.h"
#include "app/core/settings.h"
#include "async/clock.h"
#include "fakes.h"

namespace tessarin::app {
namespace {

using test::FakeJobs;
using test::FakeNode;
namespace asio = boost::asio;

struct Mesh : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
  std::shared_ptr<FakeJobs> jobs = std::make_shared<FakeJobs>();
  std::shared_ptr<MeshManager> mesh =
      std::make_shared<MeshManager>(node, jobs, io.get_executor(), clock, NodeExtras{std::vector<std::string>{}});

  StartRequest request() {
    RelaySettings relay;
    relay.address = "10.0.0.1";
    relay.host = "relay.example";
    return {"alice", "s3cret pw", default_peer_urls(relay), "169.254.5.20", "quorvane-b-tun"};
  }

  // Runs the start, moving the fake clock on while it waits (a bound
  // against a hang, not a measurement).
  std::optional<std::string> run_start(StartRequest req) {
    bool done = false;
    std::optional<std::string> out;
    asio::co_spawn(io, mesh->start(std::move(req)), [&](std::exception_ptr e, std::optional<std::string> r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
      done = true;
    });
    for (int i = 0; i < 10000 && !done; ++i) {
      io.poll();
      io.restart();
      if (!done) clock->advance(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(done);
    return out;
  }

  LinkStatus run_poll() {
    std::optional<LinkStatus> out;
    asio::co_spawn(io, mesh->poll(), [&](std::exception_ptr e, LinkStatus r) {
      if (e) std::rethrow_exception(e);
      out = r;
    });
    for (int i = 0; i < 1000 && !out; ++i) {
      io.poll();
      io.restart();
      if (!out) clock->advance(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(out);
    return out.value_or(LinkStatus{99, true, 9});
  }
};

TEST_F(Mesh, StartRunsEveryStepInOrder) {
  EXPECT_EQ(run_start(request()), std::nullopt);
  EXPECT_EQ(jobs->calls, (std::vector<std::string>{
                             "remove_address 169.254.5.20 except quorvane-b-tun",
                             "remove_stale quorvane-b-tun",
                             "exists quorvane-b-tun",
                             "has_address quorvane-b-tun 169.254.5.20",
                             "widen quorvane-b-tun 169.254.5.20/16",
                             "pin quorvane-b-tun 169.254.0.0/16 5",
                         }));
  ASSERT_EQ(node->started.size(), 1u);
  const auto& cfg = node->started[0];
  EXPECT_EQ(cfg.get_inst_name(), "alice");
  EXPECT_EQ(cfg.get_network_identity().network_name, "alice");
  EXPECT_EQ(cfg.get_network_identity().network_secret, "s3cret pw");
  EXPECT_EQ(cfg.get_ipv4()->to_string(), "169.254.5.20/24");
  EXPECT_FALSE(cfg.get_dhcp());
  std::vector<std::string> peers;
  for (const auto& p : cfg.get_peers()) peers.push_back(p.uri.str());
  EXPECT_EQ(peers, (std::vector<std::string>{"quic://10.0.0.1:11012", "quic://relay.example:11012",
                                             "udp://10.0.0.1:11010", "udp://relay.example:11010",
                                             "tcp://10.0.0.1:11010", "tcp://relay.example:11010"}));
  const auto flags = cfg.get_flags();
  EXPECT_EQ(flags.dev_name, "quorvane-b-tun");
  EXPECT_TRUE(flags.latency_first && flags.enable_quic_proxy && flags.enable_udp_broadcast_relay && flags.bind_device);
  EXPECT_EQ(mesh->server_hosts(), (std::vector<std::string>{"10.0.0.1", "relay.example", "10.0.0.1", "relay.example",
                                                            "10.0.0.1", "relay.example"}));
  // The secret goes into the node's configuration, never into its public form.
  EXPECT_EQ(cfg.dump_redacted().find("s3cret pw"), std::string::npos);
}

struct LaunchFailure {
  const char* name;
  std::string virtual_ip;
  std::vector<std::string> peers;
  std::string tun;
  std::string want;
};

TEST_F(Mesh, LaunchFailuresStartNoNode) {
  const LaunchFailure cases[] = {
      {"bad_address", "169.254.5.x", {"tcp://10.0.0.1:11010"}, "quorvane-b-tun",
       "tessarin 启动失败: invalid virtual IP: 169.254.5.x"},
      {"bad_peer", "169.254.5.20", {"tcp://10.0.0.1:11010", "  not a url "}, "quorvane-b-tun",
       "tessarin 启动失败: invalid peer URL: not a url"},
      {"adapter_name_with_shell_text", "169.254.5.20", {}, "tun;reboot", "tessarin 启动失败: invalid adapter name: tun;reboot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jobs->calls.clear();
    EXPECT_EQ(run_start({"alice", "pw", c.peers, c.virtual_ip, c.tun}), c.want);
    EXPECT_TRUE(node->started.empty());
    // No job ever sees a name that is not a plain adapter name.
    for (const auto& call : jobs->calls) EXPECT_EQ(call.find(';'), std::string::npos) << call;
  }
}

TEST_F(Mesh, AdapterTimeoutReleasesTheNodeBeforeTheError) {
  jobs->adapter = false;
  EXPECT_EQ(run_start(request()), "TUN 接口 quorvane-b-tun 15s 内未 ready");
  EXPECT_EQ(node->started.size(), 1u);
  EXPECT_FALSE(node->running);
  EXPECT_EQ(node->stops, 1);
}

// A node that ends while the start waits for its adapter fails the start at
// the next look, with the node's own reason, never the time-out.
TEST_F(Mesh, NodeThatEndsFailsTheStartAtOnceWithItsReason) {
  struct Case {
    const char* name;
    NodeTrouble told;
    bool rights;
    std::string want;
  };
  const Case cases[] = {
      {"no_rights", {"adapter failed", "TUNSETIFF failed: Operation not permitted (code: 1)", std::nullopt}, false,
       std::string(kNoRightsText)},
      {"adapter_with_rights", {"adapter failed", "failed to open /dev/net/tun: No such device\nmore", std::nullopt},
       true, "虚拟网卡创建失败: failed to open /dev/net/tun: No such device"},
      {"other_error", {"unsupported peer url: ws://x\n\nCaused by:\n  y", std::nullopt, std::nullopt}, true,
       "tessarin 启动失败: unsupported peer url: ws://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mesh = std::make_shared<MeshManager>(node, jobs, io.get_executor(), clock, NodeExtras{},
                                         [rights = c.rights] { return rights; });
    jobs->adapter = false;
    jobs->looks = 0;
    node->stops = 0;
    node->told = c.told;
    const auto started_at = clock->now();
    EXPECT_EQ(run_start(request()), c.want);
    EXPECT_LT(clock->now() - started_at, std::chrono::seconds(1));
    EXPECT_EQ(jobs->looks, 0);
    EXPECT_FALSE(node->running);
    EXPECT_EQ(node->stops, 1);
  }
}

TEST_F(Mesh, AddressCheckedExactly) {
  jobs->address = asio::ip::make_address_v4("169.254.5.200");
  EXPECT_EQ(run_start(request()), "TUN 接口 quorvane-b-tun 的虚拟 IP 169.254.5.20 15s 内未配置成功");
  EXPECT_FALSE(node->running);
}

TEST_F(Mesh, MaskFailureStillStarts) {
  jobs->widen_ok = false;
  EXPECT_EQ(run_start(request()), std::nullopt);
  EXPECT_TRUE(node->running);
  EXPECT_EQ(jobs->calls.back(), "pin quorvane-b-tun 169.254.0.0/16 5");
}

TEST_F(Mesh, SecondStartStopsTheFirstNode) {
  EXPECT_EQ(run_start(request()), std::nullopt);
  EXPECT_EQ(run_start(request()), std::nullopt);
  EXPECT_EQ(node->started.size(), 2u);
  EXPECT_EQ(node->stops, 1);
}

TEST_F(Mesh, PollOfflineWhenNoNodeOrTooSlow) {
  EXPECT_EQ(run_poll(), LinkStatus{});
  node->answer = NodeStatus{};
  node->answer->routes.emplace_back();
  node->answer->routes.back().peer_id = 7;
  node->answer->routes.back().proxy_cidrs = {"192.168.1.0/24"};
  node->answer->routes.back().path_latency = 12;
  EXPECT_EQ(run_poll(), (LinkStatus{12, true, kNoConnection}));
  node->hang_status = true;
  EXPECT_EQ(run_poll(), LinkStatus{});
}

// While nothing is connected, the node's failed dials say why.
TEST_F(Mesh, PollShowsWhyNothingConnects) {
  node->told.connect_failure = NodeTrouble::ConnectFailure{"tcp://10.0.0.1:11010", "Connection refused (os error 111)"};
  auto link = run_poll();
  ASSERT_TRUE(link.problem);
  EXPECT_TRUE(link.problem->starts_with(kRelayUnreachablePrefix)) << *link.problem;
  // A connection that has not answered yet (a relay that drops it after the
  // handshake): still the failure.
  node->answer = NodeStatus{};
  node->answer->peers.emplace_back();
  node->answer->peers.back().conns.emplace_back();
  EXPECT_TRUE(run_poll().problem);
  // One that answered: no problem shown, whatever was told before.
  node->answer->peers.back().conns.back().stats.emplace();
  node->answer->peers.back().conns.back().stats->latency_us = 800;
  EXPECT_EQ(run_poll().problem, std::nullopt);
}

}  // namespace
}  // namespace tessarin::app
