// The one source check on a hand-made route: which addresses a sender may
// name as its own.
#include "peers/core/source_check.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "peers/machines/packet_router.h"

namespace tessarin::peers::test {
namespace {

namespace asio = boost::asio;

constexpr uint32_t kMe = 1;

struct Route {
  std::map<std::string, uint32_t> owners;
  std::optional<uint32_t> provider;
  std::optional<uint32_t> exit_node;
  std::string own = "10.1.2.1";

  std::optional<uint32_t> owner(const asio::ip::address& ip) const {
    auto it = owners.find(ip.to_string());
    return it == owners.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<uint32_t> public_ipv6_provider() const { return provider; }
  bool owns_exit_node(uint32_t peer) const { return exit_node == peer; }
  bool is_own_address(const asio::ip::address& ip) const { return ip.to_string() == own; }
};

static_assert(SourceView<RouterView>);

TEST(SourceCheck, ASenderOwnsOnlyWhatItsRouteRecordHolds) {
  Route route;
  // 2 and 3 are members; 192.168.7.9 lies in a network 4 proxies; 7 is this
  // node's exit node and 8 the provider of its public IPv6 lease.
  route.owners = {{"10.1.2.2", 2}, {"10.1.2.3", 3}, {"192.168.7.9", 4}, {"fd00::3", 3}};
  route.exit_node = 7;
  route.provider = 8;
  struct Case {
    const char* name;
    uint32_t from;
    const char* addr;
    bool owns;
  } cases[] = {
      {"its own address", 2, "10.1.2.2", true},
      {"another member's address", 3, "10.1.2.2", false},
      {"a host of the network it proxies", 4, "192.168.7.9", true},
      {"a host of a network another peer proxies", 2, "192.168.7.9", false},
      {"this node's address", 2, "10.1.2.1", false},
      {"loopback", 2, "127.0.0.1", false},
      {"an address nobody holds", 2, "10.1.2.77", false},
      {"the world, from the exit node", 7, "8.8.8.8", true},
      {"a member's address, from the exit node", 7, "10.1.2.2", false},
      {"this node's address, from the exit node", 7, "10.1.2.1", false},
      {"the world, from anyone else", 2, "8.8.8.8", false},
      {"the IPv6 world, from the lease provider", 8, "2001:db8::1", true},
      {"the IPv4 world, from the lease provider", 8, "8.8.8.8", false},
      {"a member's IPv6 address, from the lease provider", 8, "fd00::3", false},
      {"its own IPv6 address", 3, "fd00::3", true},
      {"IPv6 loopback", 3, "::1", false},
      {"this node, its own address", kMe, "10.1.2.1", true},
      {"this node, a member's address", kMe, "10.1.2.2", false},
      {"this node, the world", kMe, "8.8.8.8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sender_owns_address(route, kMe, c.from, asio::ip::make_address(c.addr)), c.owns) << c.name;
  }
}

// A route by hand: the last hops of each sender's shortest paths here, and
// this node's next hops toward each peer by either policy.
struct Paths {
  std::map<uint32_t, std::vector<uint32_t>> last_hops;
  std::map<uint32_t, uint32_t> least_hop, least_cost;

  bool carries_from(uint32_t via, uint32_t src) const {
    auto it = last_hops.find(src);
    return it != last_hops.end() && std::ranges::find(it->second, via) != it->second.end();
  }
  std::optional<uint32_t> get_gateway_peer_id(uint32_t dst, NextHopPolicy policy) const {
    const auto& m = policy == NextHopPolicy::LeastHop ? least_hop : least_cost;
    auto it = m.find(dst);
    return it == m.end() ? std::nullopt : std::optional(it->second);
  }
};

TEST(SourceCheck, ARelayedSenderCountsOnlyThroughANeighbourOnItsWayHere) {
  Paths paths;
  // 10 reaches this node through 2 or 3 (a tie); this node sends to 11
  // through 4 by hops and 5 by cost, while 11's own shortest path here ends
  // at 6 (asymmetric); 12 is known to nobody.
  paths.last_hops = {{10, {2, 3}}, {11, {6}}};
  paths.least_hop = {{10, 2}, {11, 4}};
  paths.least_cost = {{10, 3}, {11, 5}};
  struct Case {
    const char* name;
    uint32_t via;
    uint32_t from;
    bool plausible;
  } cases[] = {
      {"the sender itself", 7, 7, true},
      {"one end of a tie", 3, 10, true},
      {"the other end of the tie", 2, 10, true},
      {"a neighbour off every way from the sender", 7, 10, false},
      {"the last hop of the sender's own path", 6, 11, true},
      {"this node's next hop toward the sender by hops", 4, 11, true},
      {"this node's next hop toward the sender by cost", 5, 11, true},
      {"a neighbour on another sender's way", 2, 11, false},
      {"a sender nobody routes", 2, 12, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayed_sender_plausible(paths, c.via, c.from), c.plausible) << c.name;
  }
}

}  // namespace
}  // namespace tessarin::peers::test
