// The namespaces of a NAT lab: a public segment (a bridge holding
// 11.51.100.1 and 11.51.100.2, where the STUN server listens) and, for each
// router k counted from 1, a router with WAN 11.51.100.1k and LAN 10.k.0.1/24
// in front of a host at 10.k.0.2. What kind of NAT a router is comes from
// its nftables rules alone. The public range is never routed out of the lab.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tessarin::test {

struct NatLabRouter {
  std::string router_ns;
  std::string host_ns;
  std::string nft_rules;  // router k's WAN link is "wk", its LAN link "lk"
};

// The commands that build the lab, in order; each must succeed.
inline std::vector<std::string> nat_lab_setup(const std::string& pub, const std::vector<NatLabRouter>& routers) {
  std::vector<std::string> steps = {
      "ip netns add " + pub,
      "ip -n " + pub + " link set lo up",
      "ip -n " + pub + " link add br0 type bridge",
      "ip -n " + pub + " addr add 11.51.100.1/24 dev br0",
      "ip -n " + pub + " addr add 11.51.100.2/24 dev br0",
      "ip -n " + pub + " link set br0 up",
  };
  int k = 0;
  for (const auto& [r, h, rules] : routers) {
    ++k;
    const std::vector<std::string> more = {
        "ip netns add " + r,
        "ip netns add " + h,
        "ip -n " + r + " link set lo up",
        "ip -n " + h + " link set lo up",
        fmt::format("ip -n {} link add w{} type veth peer name p{} netns {}", r, k, k, pub),
        fmt::format("ip -n {} link set p{} master br0 up", pub, k),
        fmt::format("ip -n {} addr add 11.51.100.1{}/24 dev w{}", r, k, k),
        fmt::format("ip -n {} link set w{} up", r, k),
        fmt::format("ip -n {} link add l{} type veth peer name e{} netns {}", r, k, k, h),
        fmt::format("ip -n {} addr add 10.{}.0.1/24 dev l{}", r, k, k),
        fmt::format("ip -n {} link set l{} up", r, k),
        fmt::format("ip -n {} addr add 10.{}.0.2/24 dev e{}", h, k, k),
        fmt::format("ip -n {} link set e{} up", h, k),
        fmt::format("ip -n {} route add default via 10.{}.0.1", h, k),
        fmt::format("ip netns exec {} sysctl -w net.ipv4.ip_forward=1", r),
        fmt::format("ip netns exec {} nft '{}'", r, rules),
    };
    steps.insert(steps.end(), more.begin(), more.end());
  }
  return steps;
}

// The commands that remove it again (each may fail when a part is missing).
inline std::vector<std::string> nat_lab_teardown(const std::string& pub, const std::vector<NatLabRouter>& routers) {
  std::vector<std::string> steps;
  for (const auto& r : routers) {
    steps.push_back("ip netns del " + r.host_ns);
    steps.push_back("ip netns del " + r.router_ns);
  }
  steps.push_back("ip netns del " + pub);
  return steps;
}

}  // namespace tessarin::test
