// Adapter preparation against a real kernel, inside a namespace: only a
// leftover TUN device of exactly our name goes, addresses compare exactly,
// the mask widens and the network's route ends with one metric.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/adapter_jobs.h"
#include "support/netns.h"

namespace tessarin::platform {
namespace {

using test::TestNetns;
namespace ip = boost::asio::ip;

struct AdapterJobsNetns : ::testing::Test {
  TestNetns ns{"tsn-aj-" + std::to_string(::getpid())};
  std::unique_ptr<AdapterJobs> jobs = make_adapter_jobs();

  template <class F>
  void inside(F&& f) {
    ASSERT_TRUE(ns.run_inside(std::forward<F>(f)));
  }
  bool has_link(const std::string& name) { return test::sh(ns.ip() + "link show dev " + name) == 0; }
};

TEST_F(AdapterJobsNetns, InvalidNamesRefused) {
  for (const char* name : {"", "a;b", "a b", "../x", "..", "quorvane-b-tun-x", "tun$(x)"}) {
    EXPECT_FALSE(valid_adapter_name(name)) << name;
  }
  EXPECT_TRUE(valid_adapter_name("quorvane-b-tun"));
  inside([&] { EXPECT_FALSE(jobs->remove_stale_adapter("a;b")); });
}

TEST_F(AdapterJobsNetns, OnlyOurLeftoverTunGoes) {
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(test::sh(ns.ip() + "tuntap add dev quorvane-b-tun mode tun"), 0);
  ASSERT_EQ(test::sh(ns.ip() + "tuntap add dev quorvane-b-tun1 mode tun"), 0);
  ASSERT_EQ(test::sh(ns.ip() + "link add quorvane-v type veth peer name quorvane-w"), 0);
  inside([&] {
    EXPECT_EQ(jobs->remove_stale_adapter("quorvane-b-tun"), true);
    // Not a TUN device: stays, whatever its name.
    EXPECT_EQ(jobs->remove_stale_adapter("quorvane-v"), false);
    EXPECT_EQ(jobs->remove_stale_adapter("quorvane-b-tun"), false);
  });
  EXPECT_FALSE(has_link("quorvane-b-tun"));
  // A name that only begins like ours is someone else's.
  EXPECT_TRUE(has_link("quorvane-b-tun1"));
  EXPECT_TRUE(has_link("quorvane-v"));
}

TEST_F(AdapterJobsNetns, TunHeldByAProcessStays) {
  ASSERT_TRUE(ns.ok());
  inside([&] {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "quorvane-b-tun", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
    EXPECT_TRUE(jobs->adapter_exists("quorvane-b-tun"));
    EXPECT_EQ(jobs->remove_stale_adapter("quorvane-b-tun"), false);
    EXPECT_TRUE(jobs->adapter_exists("quorvane-b-tun"));
    ::close(fd);
    EXPECT_FALSE(jobs->adapter_exists("quorvane-b-tun"));
    // Exact, case-sensitive names.
    EXPECT_FALSE(jobs->adapter_exists("Quorvane-B-Tun"));
  });
}

TEST_F(AdapterJobsNetns, AddressesCompareExactlyMaskWidensRouteMetricPinned) {
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(test::sh(ns.ip() + "link add tq0 type veth peer name tq1"), 0);
  ASSERT_EQ(test::sh(ns.ip() + "link set tq0 up"), 0);
  ASSERT_EQ(test::sh(ns.ip() + "link set tq1 up"), 0);
  ASSERT_EQ(test::sh(ns.ip() + "addr add 169.254.5.200/24 dev tq0"), 0);
  const auto addr = ip::make_address_v4("169.254.5.20");
  inside([&] { EXPECT_FALSE(jobs->adapter_has_address("tq0", addr)); });
  ASSERT_EQ(test::sh(ns.ip() + "addr add 169.254.5.20/24 dev tq0"), 0);
  inside([&] {
    EXPECT_TRUE(jobs->adapter_has_address("tq0", addr));
    EXPECT_FALSE(jobs->adapter_has_address("tq1", addr));
    ASSERT_TRUE(jobs->widen_mask("tq0", addr, 16));
    ASSERT_TRUE(jobs->pin_route_metric("tq0", ip::make_network_v4("169.254.0.0/16"), 5));
  });
  const auto addrs = ns.capture("ip -4 -o addr show dev tq0");
  EXPECT_NE(addrs.find("169.254.5.20/16"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("169.254.5.20/24"), std::string::npos) << addrs;
  const auto routes = ns.capture("ip -4 route show 169.254.0.0/16");
  EXPECT_EQ(routes, "169.254.0.0/16 dev tq0 proto static scope link metric 5 \n");
  // Pinning again keeps the one route.
  inside([&] { ASSERT_TRUE(jobs->pin_route_metric("tq0", ip::make_network_v4("169.254.0.0/16"), 5)); });
  EXPECT_EQ(ns.capture("ip -4 route show 169.254.0.0/16"), routes);
}

// The virtual address left on other interfaces goes from all of them; the
// adapter keeps its own, and neighbouring addresses stay.
TEST_F(AdapterJobsNetns, AddressRemovedFromEveryOtherInterface) {
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(test::sh(ns.ip() + "link add tq0 type veth peer name tq1"), 0);
  ASSERT_EQ(test::sh(ns.ip() + "tuntap add dev quorvane-b-tun mode tun"), 0);
  ASSERT_EQ(test::sh(ns.ip() + "addr add 169.254.5.20/16 dev tq0"), 0);
  ASSERT_EQ(test::sh(ns.ip() + "addr add 169.254.5.20/24 dev tq1"), 0);
  ASSERT_EQ(test::sh(ns.ip() + "addr add 169.254.6.1/24 dev tq1"), 0);
  ASSERT_EQ(test::sh(ns.ip() + "addr add 169.254.5.20/16 dev quorvane-b-tun"), 0);
  inside([&] { EXPECT_EQ(jobs->remove_address_elsewhere(ip::make_address_v4("169.254.5.20"), "quorvane-b-tun"), 2); });
  EXPECT_EQ(ns.capture("ip -4 -o addr show dev tq0").find("169.254.5.20/"), std::string::npos);
  const auto tq1 = ns.capture("ip -4 -o addr show dev tq1");
  EXPECT_EQ(tq1.find("169.254.5.20/"), std::string::npos) << tq1;
  EXPECT_NE(tq1.find("169.254.6.1/24"), std::string::npos) << tq1;
  EXPECT_NE(ns.capture("ip -4 -o addr show dev quorvane-b-tun").find("169.254.5.20/16"), std::string::npos);
  // Without an adapter of that name, nothing is kept.
  ASSERT_EQ(test::sh(ns.ip() + "addr add 169.254.5.20/24 dev tq0"), 0);
  inside([&] { EXPECT_EQ(jobs->remove_address_elsewhere(ip::make_address_v4("169.254.5.20"), "absent"), 2); });
}

}  // namespace
}  // namespace tessarin::platform
