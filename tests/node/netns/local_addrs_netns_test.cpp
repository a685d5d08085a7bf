// Address collection inside a network namespace that the test builds: a veth
// pair, a TUN device and default routes. Needs root; removes the namespace.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "node/local_addrs.h"

namespace tessarin::node {
namespace {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class NetnsAddrs : public ::testing::Test {
 protected:
  std::string ns = fmt::format("tsn-addrs-{}", getpid());

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    sh("ip netns del " + ns);
    const std::string n = "ip -n " + ns + " ";
    const std::string steps[] = {
        "ip netns add " + ns,
        n + "link set lo up",
        n + "link add v0 type veth peer name v1",
        n + "addr add 10.77.0.1/24 dev v0",
        n + "addr add 10.77.0.2/24 dev v1",
        n + "addr add 2001:db8:77::1/64 dev v0 nodad",
        n + "addr add 2001:db8:77::2/64 dev v1 nodad",
        n + "link set v0 up",
        n + "link set v1 up",
        n + "tuntap add dev tun0 mode tun",
        n + "addr add 10.78.0.1/24 dev tun0",
        n + "addr add 2001:db8:78::1/64 dev tun0 nodad",
        n + "link set tun0 up",
        n + "route add default dev tun0",
        n + "-6 route add default dev v0",
    };
    for (const auto& s : steps) ASSERT_EQ(sh(s), 0) << s;
  }
  void TearDown() override {
    if (geteuid() == 0) sh("ip netns del " + ns);
  }

  // The whole collection (interfaces and probes) from the host namespace,
  // through the name; its lists as text lines "4 <ip>" / "6 <ip>".
  std::vector<std::string> collect() {
    IpList l = do_collect_local_ip_addrs(*system_local_addr_source(), ns);
    std::vector<std::string> lines;
    for (auto& a : l.interface_ipv4s) lines.push_back("4 " + a.to_string());
    for (auto& a : l.interface_ipv6s) lines.push_back("6 " + a.to_string());
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST_F(NetnsAddrs, CollectionMatchesTheNamespace) {
  // veth addresses in both families; the TUN device has no hardware address,
  // so its IPv4 address counts only as the source of the namespace's default
  // route (the host's route would give another); loopback and link-local never.
  EXPECT_EQ(collect(), (std::vector<std::string>{"4 10.77.0.1", "4 10.77.0.2", "4 10.78.0.1", "6 2001:db8:77::1",
                                                 "6 2001:db8:77::2", "6 2001:db8:78::1"}));
}

TEST_F(NetnsAddrs, InterfacesListedThroughTheNamespaceName) {
  std::vector<std::string> all, kept;
  for (auto& i : collect_interfaces(*system_local_addr_source(), ns, false)) all.push_back(i.name);
  for (auto& i : collect_interfaces(*system_local_addr_source(), ns, true)) kept.push_back(i.name);
  std::sort(all.begin(), all.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(all, (std::vector<std::string>{"lo", "tun0", "v0", "v1"}));
  EXPECT_EQ(kept, (std::vector<std::string>{"v0", "v1"}));
  // A name that would steer the path elsewhere is refused, not listed.
  EXPECT_TRUE(collect_interfaces(*system_local_addr_source(), std::string("../../proc/1/ns/net"), false).empty());
}

}  // namespace
}  // namespace tessarin::node
