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
                             "claim quorvane-b-tun",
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
      {"no_rights", {"adapter failed", "TUNSETIFF failed: Operation not permitted (code: 1)", {}}, false,
       std::string(kNoRightsText)},
      {"adapter_with_rights", {"adapter failed", "failed to open /dev/net/tun: No such device\nmore", {}},
       true, std::string(kAdapterFailedText)},
      {"other_error", {"unsupported peer url: ws://x\n\nCaused by:\n  y", std::nullopt, {}}, true,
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
  // A vehicle-side route without any open connection to carry it is no path.
  node->answer = NodeStatus{};
  node->answer->routes.emplace_back();
  node->answer->routes.back().peer_id = 7;
  node->answer->routes.back().proxy_cidrs = {"192.168.1.0/24"};
  node->answer->routes.back().path_latency = 12;
  const auto routed = run_poll();
  EXPECT_FALSE(routed.peer_online);
  EXPECT_EQ(routed.latency_ms, std::nullopt);
  EXPECT_EQ(routed.problem, kRelayUnreachableText);
  node->hang_status = true;
  EXPECT_EQ(run_poll(), LinkStatus{});
}

// While nothing is connected, the node's failed dials say why.
TEST_F(Mesh, PollShowsWhyNothingConnects) {
  node->told.record({"tcp://10.0.0.1:11010", "Connection refused (os error 111)"});
  auto link = run_poll();
  EXPECT_EQ(link.problem, kRelayRefusesText);
  EXPECT_EQ(link.problem_detail, "tcp://10.0.0.1:11010: Connection refused (os error 111)");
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

// The relay (peer 1, reached at its URL) and, through it, the vehicle side
// (peer 7, announcing its subnet).
NodeStatus relayed(uint64_t rx, uint64_t tx, bool with_vehicle = true) {
  NodeStatus s;
  s.my_peer_id = 3;
  auto& relay = s.peers.emplace_back();
  relay.peer_id = 1;
  auto& c = relay.conns.emplace_back();
  c.conn_id = "relay-conn";
  c.tunnel.emplace();
  c.tunnel->remote_addr.emplace();
  c.tunnel->remote_addr->url = "tcp://10.0.0.1:11010";
  c.stats.emplace();
  c.stats->latency_us = 2000;
  c.stats->rx_packets = rx;
  c.stats->tx_packets = tx;
  s.routes.emplace_back().peer_id = 1;
  if (with_vehicle) {
    auto& r = s.routes.emplace_back();
    r.peer_id = 7;
    r.proxy_cidrs = {"192.168.77.0/24"};
    r.path_latency = 2;
    r.ipv4_addr.emplace().address.emplace().addr = 0xA9FE0501;  // 169.254.5.1
  }
  return s;
}

// A path that carries nothing is no path, whatever it last measured: once
// the relay's connection has sent (the probe of the poll before among it)
// without hearing back, the window says the relay is unreachable, without a
// latency.
TEST_F(Mesh, AQuietPathShowsAsDownWithoutItsOldLatency) {
  EXPECT_EQ(run_start(request()), std::nullopt);
  const LinkStatus up{2, true, kRelayed};
  node->answer = relayed(10, 10);
  jobs->calls.clear();
  EXPECT_EQ(run_poll(), up);
  // The path gets traffic at each poll, for its connection to probe.
  EXPECT_EQ(jobs->calls, std::vector<std::string>{"probe quorvane-b-tun 169.254.5.1"});
  clock->advance(std::chrono::seconds(2));
  node->answer = relayed(11, 12);
  EXPECT_EQ(run_poll(), up);
  clock->advance(std::chrono::seconds(2));
  node->answer = relayed(11, 14);
  const auto down = run_poll();
  EXPECT_FALSE(down.peer_online);
  EXPECT_EQ(down.latency_ms, std::nullopt);
  EXPECT_EQ(down.problem, kRelayUnreachableText);
  // The node closes the connection and redials; the route lingers: still down.
  node->answer->peers.clear();
  clock->advance(std::chrono::seconds(2));
  const auto redialling = run_poll();
  EXPECT_FALSE(redialling.peer_online);
  EXPECT_EQ(redialling.problem, kRelayUnreachableText);
  // What the node says of its failed dials, once it says it, is the same text.
  node->told.record({"udp://10.0.0.1:11010", "connect timeout"});
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(run_poll().problem, kRelayUnreachableText);
  // An answer puts it back.
  node->told = {};
  clock->advance(std::chrono::seconds(2));
  node->answer = relayed(12, 15);
  EXPECT_EQ(run_poll(), up);
}

// Connected, with nobody else in the network for a while: a hint that the
// account may be mistyped or the vehicle side off; gone once a member shows.
TEST_F(Mesh, ANetworkWithNobodyElseHintsAtTheAccount) {
  EXPECT_EQ(run_start(request()), std::nullopt);
  node->answer = relayed(10, 10, false);
  EXPECT_EQ(run_poll().hint, std::nullopt);
  clock->advance(kAloneHintAfter - std::chrono::seconds(1));
  EXPECT_EQ(run_poll().hint, std::nullopt);
  clock->advance(std::chrono::seconds(2));
  const auto alone = run_poll();
  EXPECT_EQ(alone.hint, kEmptyNetworkHint);
  EXPECT_EQ(alone.conn_kind, kRelayed);
  // Another member, even one that announces no subnet, ends it.
  node->answer->routes.emplace_back().peer_id = 9;
  EXPECT_EQ(run_poll().hint, std::nullopt);
}

struct Holder {
  const char* name;
  bool claimed_elsewhere;
  std::optional<std::string> held;
  std::string want;
};

// One window per adapter: a start while another process holds the claim,
// the adapter or its address is refused before anything is cleaned up or
// launched, and leaves the holder's adapter alone.
TEST_F(Mesh, AStartNeverTakesOverAnotherProcesssAdapter) {
  const Holder cases[] = {
      {"another_window", true, std::nullopt, window_running_text("quorvane-b-tun")},
      {"adapter_held", false, "quorvane-b-tun", window_running_text("quorvane-b-tun")},
      {"address_held", false, "other-tun", address_taken_text("169.254.5.20", "other-tun")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jobs->calls.clear();
    jobs->claimed_elsewhere = c.claimed_elsewhere;
    jobs->held = c.held;
    EXPECT_EQ(run_start(request()), c.want);
    EXPECT_TRUE(node->started.empty());
    EXPECT_EQ(jobs->calls, (std::vector<std::string>{"claim quorvane-b-tun"}));
  }
}

// The claim lasts from a start until the stop: a second window's start is
// refused meanwhile and goes through after it.
TEST_F(Mesh, TheClaimIsReleasedByTheStop) {
  auto second_node = std::make_shared<FakeNode>();
  auto second = std::make_shared<MeshManager>(second_node, jobs, io.get_executor(), clock, NodeExtras{});
  EXPECT_EQ(run_start(request()), std::nullopt);
  std::swap(mesh, second);
  EXPECT_EQ(run_start(request()), window_running_text("quorvane-b-tun"));
  EXPECT_FALSE(second_node->running);
  std::swap(mesh, second);
  bool stopped = false;
  asio::co_spawn(io, mesh->stop(), [&](std::exception_ptr) { stopped = true; });
  io.poll();
  io.restart();
  ASSERT_TRUE(stopped);
  std::swap(mesh, second);
  EXPECT_EQ(run_start(request()), std::nullopt);
  EXPECT_TRUE(second_node->running);
}

}  // namespace
}  // namespace tessarin::app
