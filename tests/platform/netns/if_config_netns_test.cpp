// Interface configuration against the kernel, inside a namespace that the
// test creates: routes, addresses, MTU, link state, reverse-path filter and
// waiting for an interface. Needs root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "platform/if_config.h"
#include "support/netns.h"

namespace tessarin::platform {
namespace {

namespace ip = boost::asio::ip;
namespace asio = boost::asio;

class IfConfigNetns : public ::testing::Test {
 protected:
  test::TestNetns ns{fmt::format("tsn-ifcfg-{}", getpid())};
  std::unique_ptr<IfConfigurer> cfg = make_if_configurer();

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ns.ok());
    ASSERT_EQ(test::sh(ns.ip() + "link add d0 type veth peer name d1"), 0);
    ASSERT_EQ(test::sh(ns.ip() + "link set d0 up"), 0);
    ASSERT_EQ(test::sh(ns.ip() + "link set d1 up"), 0);
  }
  template <class F>
  void inside(F&& f) {
    ASSERT_TRUE(ns.run_inside(std::forward<F>(f)));
  }
};

TEST_F(IfConfigNetns, RoutesGetHostBitsMaskedAndTheirMetric) {
  inside([&] {
    ASSERT_TRUE(cfg->add_ipv4_route("d0", ip::make_address_v4("10.1.2.3"), 24, std::nullopt));
    ASSERT_TRUE(cfg->add_ipv4_route("d0", ip::make_address_v4("10.9.0.0"), 16, 5));
    // Adding again is no error.
    ASSERT_TRUE(cfg->add_ipv4_route("d0", ip::make_address_v4("10.1.2.0"), 24, std::nullopt));
    ASSERT_TRUE(cfg->add_ipv6_route("d0", ip::make_address_v6("2001:db8:1::5"), 48, std::nullopt));
  });
  const std::string v4 = ns.capture("ip -4 route show dev d0");
  EXPECT_NE(v4.find("10.1.2.0/24 proto static scope link metric 9000"), std::string::npos) << v4;
  EXPECT_NE(v4.find("10.9.0.0/16 proto static scope link metric 5"), std::string::npos) << v4;
  const std::string v6 = ns.capture("ip -6 route show dev d0");
  EXPECT_NE(v6.find("2001:db8:1::/48 proto static metric 9000"), std::string::npos) << v6;
  inside([&] {
    ASSERT_TRUE(cfg->remove_ipv4_route("d0", ip::make_address_v4("10.1.2.77"), 24));
    auto again = cfg->remove_ipv4_route("d0", ip::make_address_v4("10.1.2.0"), 24);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text().rfind("Failed to delete route: ", 0), 0u) << again.error().text();
    auto missing = cfg->add_ipv4_route("nope0", ip::make_address_v4("10.1.2.0"), 24, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "interface not found: nope0");
  });
  EXPECT_EQ(ns.capture("ip -4 route show dev d0").find("10.1.2.0/24"), std::string::npos);
}

TEST_F(IfConfigNetns, AddressesMtuStatusAndReversePathFilter) {
  inside([&] {
    ASSERT_TRUE(cfg->add_ip_address("d0", ip::make_address_v4("10.5.0.1"), 24));
    ASSERT_TRUE(cfg->add_ip_address("d0", ip::make_address_v4("10.5.1.1"), 24));
    ASSERT_TRUE(cfg->add_ip_address("d0", ip::make_address_v4("10.5.1.1"), 24));  // already there
    ASSERT_TRUE(cfg->add_ipv6_address("d0", ip::make_address_v6("2001:db8:5::1"), 64));
    ASSERT_TRUE(cfg->remove_ip_address("d0", ip::make_network_v4("10.5.1.1/24")));
  });
  std::string a = ns.capture("ip addr show dev d0");
  EXPECT_NE(a.find("inet 10.5.0.1/24"), std::string::npos) << a;
  EXPECT_EQ(a.find("10.5.1.1"), std::string::npos) << a;
  // Without an address every IPv4 address goes; IPv6 stays.
  inside([&] { ASSERT_TRUE(cfg->remove_ip_address("d0", std::nullopt)); });
  a = ns.capture("ip addr show dev d0");
  EXPECT_EQ(a.find("inet "), std::string::npos) << a;
  EXPECT_NE(a.find("inet6 2001:db8:5::1/64"), std::string::npos) << a;
  inside([&] {
    ASSERT_TRUE(cfg->set_interface_mtu("d0", 1300));
    ASSERT_TRUE(cfg->set_interface_status("d0", false));
    ASSERT_TRUE(cfg->set_rp_filter_loose("d0"));
    std::ifstream f("/proc/sys/net/ipv4/conf/d0/rp_filter");
    int v = -1;
    f >> v;
    EXPECT_EQ(v, 2);
  });
  a = ns.capture("ip addr show dev d0");
  EXPECT_NE(a.find("mtu 1300"), std::string::npos) << a;
  EXPECT_EQ(a.find(",UP"), std::string::npos) << a;
  inside([&] { ASSERT_TRUE(cfg->set_interface_status("d0", true)); });
  EXPECT_NE(ns.capture("ip link show dev d0").find(",UP"), std::string::npos);
}

TEST_F(IfConfigNetns, WaitsForAnInterfaceOnTheClock) {
  inside([&] {
    asio::io_context io;
    async::FakeClock clock;
    std::optional<Result<void>> late, never;
    asio::co_spawn(io, cfg->wait_interface_show("late0", clock), [&](std::exception_ptr, Result<void> r) { late = r; });
    asio::co_spawn(io, cfg->wait_interface_show("never0", clock),
                   [&](std::exception_ptr, Result<void> r) { never = r; });
    io.poll();
    EXPECT_FALSE(late);
    ASSERT_EQ(test::sh(ns.ip() + "tuntap add dev late0 mode tun"), 0);
    clock.advance(kInterfaceWaitPoll);
    io.poll();
    ASSERT_TRUE(late);
    EXPECT_TRUE(*late);
    EXPECT_FALSE(never);
    for (int i = 0; i < 100 && !never; ++i) {
      clock.advance(kInterfaceWaitPoll);
      io.poll();
    }
    ASSERT_TRUE(never);
    ASSERT_FALSE(*never);
    EXPECT_EQ(never->error().text(), "timed out waiting for interface never0");
  });
}

}  // namespace
}  // namespace tessarin::platform
