// The virtual adapter against the kernel, inside a namespace that the test
// creates: it comes up with its name, address and MTU, routes the proxied
// subnets, carries a public IPv6 lease, comes back after being deleted,
// relays the host's UDP broadcasts rewritten into the virtual network, and
// gets its traffic past a host firewall that drops by default. Needs root.
// Readiness is polled; nothing asserts on how long a step took.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "async/task_set.h"
#include "nic/adapter_tasks.h"
#include "nic/fakes.h"
#include "nic/packet_builder.h"
#include "platform/firewall.h"
#include "support/netns.h"

namespace tessarin::nic {
namespace {

namespace ip = boost::asio::ip;
namespace asio = boost::asio;

AdapterSettings settings(std::string name, bool relay) {
  AdapterSettings s;
  s.dev_name = std::move(name);
  s.mtu = 1380;
  s.enable_encryption = true;
  s.enable_udp_broadcast_relay = relay;
  return s;
}

constexpr auto kPollLimit = std::chrono::seconds(30);  // only a guard against hanging

class AdapterNetns : public ::testing::Test {
 protected:
  tessarin::test::TestNetns ns{fmt::format("tsn-nic-{}", getpid())};
  std::shared_ptr<test::FakeMesh> mesh = std::make_shared<test::FakeMesh>();
  node::EventBus bus;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ns.ok());
  }

  // Starts the static-address keeper at 10.44.0.1/24 and waits for its first
  // adapter; the slot, or null when that failed.
  std::shared_ptr<NicSlot> start(asio::io_context& io, async::TaskSet& keeper, AdapterSettings s,
                                 bool firewall = false) {
    NicDeps deps{mesh, mesh, async::system_clock(), [this] { return bus.subscribe(); }, {}, nullptr};
    AdapterTaskParams p{io.get_executor(), system_platform(firewall), deps,
                        std::make_shared<AdapterSettings>(std::move(s)), std::make_shared<NicSlot>()};
    auto first = std::make_shared<std::optional<Result<void>>>();
    keeper.spawn(run_static_adapter(p, ip::make_network_v4("10.44.0.1/24"), std::nullopt,
                                    [first](const Result<void>& r) { *first = r; }),
                 "keeper");
    if (!run_until(io, [&] { return first->has_value(); }) || !**first) {
      ADD_FAILURE() << "adapter did not come up: " << (*first ? (*first)->error().full_text() : "no answer");
      return nullptr;
    }
    return p.slot;
  }

  // Runs the io_context in short slices until `done` holds.
  template <class P>
  bool run_until(asio::io_context& io, P&& done) {
    const auto end = std::chrono::steady_clock::now() + kPollLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Stops the keeper and the adapter on the way out, also after a failed
  // assertion, and lets their tasks unwind.
  struct ShutDown {
    AdapterNetns& t;
    asio::io_context& io;
    async::TaskSet& keeper;
    std::shared_ptr<NicSlot>& slot;
    ~ShutDown() {
      keeper.stop();
      if (slot) slot->set(nullptr);
      EXPECT_TRUE(t.run_until(io, [&] { return keeper.running() == 0; }));
      io.run_for(std::chrono::milliseconds(50));
    }
  };

  bool has(const std::string& cmd, const std::string& text) { return ns.capture(cmd).find(text) != std::string::npos; }
};

TEST_F(AdapterNetns, ComesUpRoutesProxiedSubnetsAndIsRebuiltAfterDeletion) {
  ASSERT_TRUE(ns.run_inside([&] {
    asio::io_context io;
    async::TaskSet keeper(io.get_executor());
    auto slot = start(io, keeper, settings("tsnnic0", false));
    ShutDown guard{*this, io, keeper, slot};
    ASSERT_TRUE(slot);

    const std::string show = "ip addr show dev tsnnic0";
    std::string a = ns.capture(show);
    EXPECT_NE(a.find("inet 10.44.0.1/24"), std::string::npos) << a;
    EXPECT_NE(a.find("mtu 1360"), std::string::npos) << a;
    EXPECT_NE(a.find(",UP"), std::string::npos) << a;

    // A proxied subnet appears as a route with the default metric, and goes
    // again when it is withdrawn.
    const std::string routes = "ip -4 route show dev tsnnic0";
    node::publish_event(bus, node::event::ProxyCidrsUpdated{{ip::make_network_v4("10.50.0.0/16")}, {}});
    ASSERT_TRUE(run_until(io, [&] { return has(routes, "10.50.0.0/16 proto static scope link metric 9000"); }))
        << ns.capture(routes);
    node::publish_event(bus, node::event::ProxyCidrsUpdated{{}, {ip::make_network_v4("10.50.0.0/16")}});
    ASSERT_TRUE(run_until(io, [&] { return !has(routes, "10.50.0.0/16"); })) << ns.capture(routes);

    // Deleting the adapter makes the keeper build it again, addressed.
    auto before = slot->ctx;
    ASSERT_EQ(tessarin::test::sh(ns.ip() + "link del tsnnic0"), 0);
    ASSERT_TRUE(run_until(io, [&] { return slot->ctx && slot->ctx != before && has(show, "inet 10.44.0.1/24"); }))
        << ns.capture(show);
    EXPECT_NE(ns.capture(show).find("mtu 1360"), std::string::npos);
  }));
}

TEST_F(AdapterNetns, ClearedSlotFreesTheAdapterNameForTheNextOne) {
  ASSERT_TRUE(ns.run_inside([&] {
    asio::io_context io;
    async::TaskSet keeper(io.get_executor());
    auto slot = start(io, keeper, settings("tsnnic2", false));
    ShutDown guard{*this, io, keeper, slot};
    ASSERT_TRUE(slot);
    keeper.stop();  // no rebuild behind the test's back

    // Moving to a new address reopens the same name right after the clear;
    // the kernel refuses that while the old adapter is still held.
    std::optional<Result<std::unique_ptr<platform::TunDevice>>> again;
    const AdapterTaskParams p{io.get_executor(), {}, NicDeps{mesh, mesh, async::system_clock(), {}, {}, nullptr},
                              nullptr, slot};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await clear_nic_ctx(p);
          again = platform::open_tun_device(io.get_executor(), {"tsnnic2"});
        },
        asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return again.has_value(); }));
    EXPECT_TRUE(again->has_value()) << (*again ? "" : again->error().full_text());
  }));
}

TEST_F(AdapterNetns, RelaysHostBroadcastsRewrittenIntoTheVirtualNetwork) {
  for (const char* step : {"link add v0 type veth peer name v1", "addr add 10.77.0.1/24 dev v0",
                           "link set v0 up", "link set v1 up",
                           // a neighbour that needs no ARP, so the unicast leaves at once
                           "neigh add 10.77.0.9 lladdr 02:00:00:00:00:09 dev v0"}) {
    ASSERT_EQ(tessarin::test::sh(ns.ip() + step), 0) << step;
  }
  ASSERT_TRUE(ns.run_inside([&] {
    asio::io_context io;
    async::TaskSet keeper(io.get_executor());
    auto slot = start(io, keeper, settings("tsnnic1", true));
    ShutDown guard{*this, io, keeper, slot};
    ASSERT_TRUE(slot);

    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "v0", 3), 0);
    auto send_to = [&](const char* dst) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9999);
      ::inet_pton(AF_INET, dst, &to.sin_addr);
      return ::sendto(s, "discover", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    };
    // The unicast goes first: once both broadcasts are through, it has been
    // looked at and must not be among the relayed.
    ASSERT_EQ(send_to("10.77.0.9"), 8);
    ASSERT_EQ(send_to("10.77.0.255"), 8);
    ASSERT_EQ(send_to("255.255.255.255"), 8);
    ASSERT_TRUE(run_until(io, [&] { return mesh->sent.size() >= 2; }));
    ::close(s);

    ASSERT_EQ(mesh->sent.size(), 2u);
    const char* want[] = {"10.44.0.255", "255.255.255.255"};
    for (size_t i = 0; i < 2; ++i) {
      const auto& pkt = mesh->sent[i].ip;
      EXPECT_EQ(mesh->sent[i].dst.to_string(), want[i]);
      EXPECT_TRUE(mesh->sent[i].own);
      EXPECT_EQ(ip::address_v4({pkt[12], pkt[13], pkt[14], pkt[15]}).to_string(), "10.44.0.1");
      EXPECT_EQ(ip::address_v4({pkt[16], pkt[17], pkt[18], pkt[19]}).to_string(), want[i]);
      EXPECT_TRUE(test::checksums_valid(pkt));
      EXPECT_EQ(std::string(pkt.end() - 8, pkt.end()), "discover");
    }
  }));
}

TEST_F(AdapterNetns, PublicIpv6LeaseComesAndGoesWithTheLease) {
  ASSERT_TRUE(ns.run_inside([&] {
    asio::io_context io;
    async::TaskSet keeper(io.get_executor());
    auto slot = start(io, keeper, settings("tsnnic3", false));
    ShutDown guard{*this, io, keeper, slot};
    ASSERT_TRUE(slot);

    const std::string addrs = "ip -6 addr show dev tsnnic3", routes = "ip -6 route show dev tsnnic3";
    const auto lease = ip::make_network_v6("2001:db8:1::1/64"), peer = ip::make_network_v6("2001:db8:1::2/128");
    node::publish_event(bus, node::event::PublicIpv6Changed{std::nullopt, lease});
    node::publish_event(bus, node::event::PublicIpv6RoutesUpdated{{peer}, {}});
    ASSERT_TRUE(run_until(io, [&] {
      return has(addrs, "inet6 2001:db8:1::1/64") && has(routes, "default proto static metric 5") &&
             has(routes, "2001:db8:1::2 proto static metric 9000");
    })) << ns.capture(addrs) << ns.capture(routes);

    node::publish_event(bus, node::event::PublicIpv6Changed{lease, std::nullopt});
    node::publish_event(bus, node::event::PublicIpv6RoutesUpdated{{}, {peer}});
    ASSERT_TRUE(run_until(io, [&] {
      return !has(addrs, "2001:db8:1::1") && !has(routes, "default") && !has(routes, "2001:db8:1::2");
    })) << ns.capture(addrs) << ns.capture(routes);
  }));
}

TEST_F(AdapterNetns, HostFirewallLetsTheMeshReachTheHostUntilStop) {
  if (tessarin::test::sh("nft --version") != 0) GTEST_SKIP() << "needs nft";
  const std::string nft = "ip netns exec " + ns.name() + " nft ";
  ASSERT_EQ(tessarin::test::sh(nft + "add table inet hostfw"), 0);
  ASSERT_EQ(tessarin::test::sh(nft + "'add chain inet hostfw input { type filter hook input priority 0; policy drop; }'"),
            0);
  const std::string comment = "comment \"" + platform::firewall_rule_comment("tsnnic4") + "\"";
  ASSERT_TRUE(ns.run_inside([&] {
    asio::io_context io;
    async::TaskSet keeper(io.get_executor());
    auto slot = start(io, keeper, settings("tsnnic4", false), /*firewall=*/true);
    ShutDown guard{*this, io, keeper, slot};
    ASSERT_TRUE(slot);
    EXPECT_TRUE(has("nft list ruleset", "iifname \"tsnnic4\" accept " + comment)) << ns.capture("nft list ruleset");

    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(6000);
    ::inet_pton(AF_INET, "10.44.0.1", &at.sin_addr);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    // A datagram from a peer, as the mesh hands it to the adapter.
    auto pkt = test::udp_packet({.src = "10.44.0.2", .dst = "10.44.0.1"});
    test::put16(pkt, 26, 0);  // no UDP checksum
    test::put16(pkt, 10, static_cast<uint16_t>(~test::fold(test::sum16(pkt.data(), 20))));
    // Written by this call: the adapter is idle.
    ASSERT_EQ(mesh->to_nic->deliver(tunnel::ZCPacket::new_with_payload(pkt)).written, 1u);
    char buf[16];
    ASSERT_TRUE(run_until(io, [&] { return ::recv(s, buf, sizeof(buf), 0) == 2; }));
    ::close(s);

    keeper.stop();  // no rebuild behind the test's back
    slot->set(nullptr);
    EXPECT_FALSE(has("nft list ruleset", comment)) << ns.capture("nft list ruleset");
  }));
}

}  // namespace
}  // namespace tessarin::nic
