#include "route/route_table.h"

#include <gtest/gtest.h>

#include "proto/convert.h"

namespace tessarin::route {
namespace {

namespace ip = boost::asio::ip;

// Costs from a table of directed links; anything else costs 1.
class TableCost final : public peers::RouteCostCalculator {
 public:
  explicit TableCost(std::map<std::pair<RoutePeerId, RoutePeerId>, std::int32_t> c) : costs_(std::move(c)) {}
  std::int32_t calculate_cost(RoutePeerId a, RoutePeerId b) override {
    auto it = costs_.find({a, b});
    return it == costs_.end() ? 1 : it->second;
  }
  void begin_update() override { ++begins; }
  void end_update() override { ++ends; }
  std::string dump() const override { return "table"; }
  int begins = 0, ends = 0;

 private:
  std::map<std::pair<RoutePeerId, RoutePeerId>, std::int32_t> costs_;
};

ConnLists symmetric(std::initializer_list<std::pair<RoutePeerId, RoutePeerId>> links) {
  ConnLists c;
  for (auto [a, b] : links) {
    c[a].insert(b);
    c[b].insert(a);
  }
  return c;
}

TEST(RouteTable, LeastHopAndLeastCostFollowTheirOwnOrder) {
  // 1-2-4 is two hops of cost 100 each; 1-3-5-4 is three hops of cost 1.
  const auto conns = symmetric({{1, 2}, {2, 4}, {1, 3}, {3, 5}, {5, 4}});
  TableCost cost({{{1, 2}, 100}, {{2, 4}, 100}});
  const auto t = build_route_table(1, conns, {}, cost);
  EXPECT_EQ(t.least_hop.at(4), (NextHopEntry{2, 2, 200}));
  EXPECT_EQ(t.least_cost.at(4), (NextHopEntry{3, 3, 3}));
  EXPECT_EQ(t.next_hop(1, 4, peers::NextHopPolicy::LeastHop), 2u);
  EXPECT_EQ(t.next_hop(1, 4, peers::NextHopPolicy::LeastCost), 3u);
  EXPECT_EQ(t.next_hop(1, 1, peers::NextHopPolicy::LeastCost), 1u);
  EXPECT_EQ(t.next_hop(1, 9, peers::NextHopPolicy::LeastHop), std::nullopt);
  EXPECT_EQ(cost.begins, 1);
  EXPECT_EQ(cost.ends, 1);
}

// Which neighbours of node 1 a packet of each sender arrives from: the last
// hops of its shortest paths, by hops or by cost, ties included.
TEST(RouteTable, LastHopsEndEveryShortestPathHere) {
  struct Case {
    const char* name;
    ConnLists conns;
    std::map<std::pair<RoutePeerId, RoutePeerId>, std::int32_t> costs;
    RoutePeerId src;
    std::vector<RoutePeerId> last_hops;
  } cases[] = {
      {"a chain", symmetric({{1, 2}, {2, 3}, {3, 4}}), {}, 4, {2}},
      {"a neighbour", symmetric({{1, 2}, {2, 3}}), {}, 2, {2}},
      {"a tie of two ways", symmetric({{1, 2}, {1, 3}, {2, 4}, {3, 4}}), {}, 4, {2, 3}},
      {"a side branch stays off the way", symmetric({{1, 2}, {2, 4}, {1, 5}, {5, 6}}), {}, 4, {2}},
      // 4 -> 2 -> 1 is fewest hops; 4 -> 3 -> 5 -> 1 cheapest.
      {"by hops and by cost",
       symmetric({{1, 2}, {2, 4}, {1, 5}, {5, 3}, {3, 4}}),
       {{{4, 2}, 100}, {{2, 1}, 100}},
       4,
       {2, 5}},
      // From 4 the way through 3 is cheaper; from 1 the way through 2.
      {"asymmetric costs",
       symmetric({{1, 2}, {2, 4}, {1, 3}, {3, 4}}),
       {{{1, 3}, 50}, {{3, 4}, 50}, {{4, 3}, 1}, {{3, 1}, 1}, {{1, 2}, 5}, {{2, 4}, 5}, {{4, 2}, 5}, {{2, 1}, 5}},
       4,
       {3}},
      {"an unreachable node", symmetric({{1, 2}, {3, 4}}), {}, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableCost cost(c.costs);
    const auto t = build_route_table(1, c.conns, {}, cost);
    std::vector<RoutePeerId> got;
    for (RoutePeerId via : {2u, 3u, 4u, 5u, 6u, 7u})
      if (t.carries_from(via, c.src)) got.push_back(via);
    EXPECT_EQ(got, c.last_hops);
  }
}

TEST(RouteTable, EqualPathsPickTheLowestFirstHop) {
  const auto conns = symmetric({{1, 7}, {1, 3}, {7, 9}, {3, 9}});
  UnitCostCalculator unit;
  const auto t = build_route_table(1, conns, {}, unit);
  EXPECT_EQ(t.least_hop.at(9).next_hop, 3u);
  EXPECT_EQ(t.least_cost.at(9).next_hop, 3u);
}

TEST(RouteTable, OneSidedListOfANodeWithItsOwnListIsNoLink) {
  // 3 still lists 2, but 2 no longer lists 3: 3 is dead to us.
  ConnLists conns = symmetric({{1, 2}});
  conns[3] = {2};
  // 4 has no list yet: 2's word is enough.
  conns[2].insert(4);
  UnitCostCalculator unit;
  const auto t = build_route_table(1, conns, {}, unit);
  EXPECT_FALSE(t.least_hop.contains(3));
  EXPECT_EQ(t.least_hop.at(4), (NextHopEntry{2, 2, 2}));
}

TEST(RouteTable, LinkCostsAreClamped) {
  // Zero and negative costs count as 1; a huge one is capped.
  const auto conns = symmetric({{1, 2}, {2, 3}, {1, 4}, {4, 3}});
  TableCost cost({{{1, 2}, 0}, {{2, 3}, -50}, {{1, 4}, std::numeric_limits<std::int32_t>::max()}});
  const auto t = build_route_table(1, conns, {}, cost);
  EXPECT_EQ(t.least_cost.at(3), (NextHopEntry{2, 2, 2}));
  EXPECT_EQ(t.least_hop.at(4).path_latency, kMaxLinkCost);  // the direct link, capped
}

pb::peer_rpc::RoutePeerInfo info(RoutePeerId id, std::string v4, std::vector<std::string> cidrs = {},
                                 std::optional<std::string> v6 = {}) {
  pb::peer_rpc::RoutePeerInfo r;
  r.peer_id = id;
  r.version = 1;
  if (!v4.empty()) r.ipv4_addr = proto::ipv4_addr_to_pb(ip::make_address_v4(v4));
  r.proxy_cidrs = std::move(cidrs);
  if (v6) r.ipv6_addr = proto::ipv6_inet_to_pb(ip::make_network_v6(*v6));
  return r;
}

TEST(RouteTable, AddressLookups) {
  const auto conns = symmetric({{1, 2}, {1, 3}, {1, 4}});
  PeerInfoMap infos{
      {1, info(1, "10.0.0.1", {"192.168.1.0/24"})},
      {2, info(2, "10.0.0.2", {"10.1.0.0/16", "bogus", "10.0.0.0/8"}, "fd00::2/64")},
      {3, info(3, "10.0.0.3", {"10.1.2.0/24", "0.0.0.0/0"})},
      {4, info(4, "10.0.0.2", {"10.1.2.0/24"})},  // duplicate address and subnet: 2 and 3 win
      {5, info(5, "10.0.0.5", {"172.16.0.0/12"}, "fd00::5/64")},  // unreachable
  };
  UnitCostCalculator unit;
  const auto t = build_route_table(1, conns, infos, unit);
  struct Case {
    const char* addr;
    std::optional<RoutePeerId> owner;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"10.0.0.1", 1},        // own address
           {"10.0.0.2", 2},        // exact, lowest id of a tie
           {"10.0.0.3", 3},        // exact beats every subnet
           {"10.1.2.9", 3},        // /24 beats /16
           {"10.1.9.9", 2},        // /16 beats /8
           {"10.200.0.1", 2},      // /8
           {"192.168.1.5", 3},     // own subnet is never routed: falls to 0.0.0.0/0
           {"172.16.0.1", 3},      // unreachable peer's subnet ignored
           {"10.0.0.5", 2},        // unreachable peer's address ignored
       })
    EXPECT_EQ(t.owner_of_ipv4(ip::make_address_v4(c.addr)), c.owner) << c.addr;
  EXPECT_EQ(t.owner_of_ipv6(ip::make_address_v6("fd00::2")), 2u);
  EXPECT_EQ(t.owner_of_ipv6(ip::make_address_v6("fd00::5")), std::nullopt);
  EXPECT_EQ(t.proxy_cidrs, (peers::Ipv4CidrSet{ip::make_network_v4("10.1.0.0/16"),
                                                      ip::make_network_v4("10.0.0.0/8"),
                                                      ip::make_network_v4("10.1.2.0/24"),
                                                      ip::make_network_v4("0.0.0.0/0")}));
}

// Two peers claim one address. A newer run of the same host (same host
// name, a record written later) takes it over from the old one whatever
// their ids; anything else leaves it with the lowest id.
TEST(RouteTable, ANewerRunOfTheSameHostOwnsItsAddress) {
  struct Claim {
    std::optional<std::string> hostname;
    int64_t written = 0;  // the record's last_update, seconds
  };
  struct Case {
    const char* name;
    Claim low, high;  // the claimants with ids 2 and 3
    RoutePeerId owner;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"the higher id is the newer run", {"side", 100}, {"side", 160}, 3},
           {"the lower id is the newer run", {"side", 160}, {"side", 100}, 2},
           {"other hosts: lowest id", {"side", 100}, {"other", 160}, 2},
           {"no host names: lowest id", {std::nullopt, 100}, {std::nullopt, 160}, 2},
           {"written together: lowest id", {"side", 100}, {"side", 100}, 2},
       }) {
    SCOPED_TRACE(c.name);
    PeerInfoMap infos{{1, info(1, "10.0.0.1")}};
    for (auto [id, claim] : {std::pair<RoutePeerId, Claim>{2, c.low}, {3, c.high}}) {
      auto r = info(id, "10.0.0.9", {}, "fd00::9/64");
      r.hostname = claim.hostname;
      r.last_update = pb::google::protobuf::Timestamp{.seconds = claim.written, .nanos = 0};
      infos[id] = r;
    }
    UnitCostCalculator unit;
    const auto t = build_route_table(1, symmetric({{1, 2}, {1, 3}}), infos, unit);
    EXPECT_EQ(t.owner_of_ipv4(ip::make_address_v4("10.0.0.9")), c.owner);
    EXPECT_EQ(t.owner_of_ipv6(ip::make_address_v6("fd00::9")), c.owner);
  }
}

// Members that announce this node's own address are listed, whatever the
// table then does with the address; a newer run of this very host is not.
TEST(RouteTable, MembersAnnouncingTheOwnAddressAreListed) {
  struct Case {
    const char* name;
    std::string addr2, addr3;       // ids 2 and 3; this node (1) is 10.0.0.1
    std::optional<std::string> host3;
    bool three_reachable = true;
    std::vector<RoutePeerId> claimants;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"one other member", "10.0.0.1", "10.0.0.3", "other", true, {2}},
           {"two other members", "10.0.0.1", "10.0.0.1", "other", true, {2, 3}},
           {"unreachable member", "10.0.0.2", "10.0.0.1", "other", false, {}},
           {"a newer run of this host", "10.0.0.2", "10.0.0.1", "me", true, {}},
           {"no one", "10.0.0.2", "10.0.0.3", "other", true, {}},
       }) {
    SCOPED_TRACE(c.name);
    PeerInfoMap infos{{1, info(1, "10.0.0.1")}, {2, info(2, c.addr2)}, {3, info(3, c.addr3)}};
    infos[1].hostname = "me";
    infos[1].last_update = pb::google::protobuf::Timestamp{.seconds = 100, .nanos = 0};
    infos[2].hostname = "two";
    infos[3].hostname = c.host3;
    infos[3].last_update = pb::google::protobuf::Timestamp{.seconds = 160, .nanos = 0};
    UnitCostCalculator unit;
    const auto conns = c.three_reachable ? symmetric({{1, 2}, {1, 3}}) : symmetric({{1, 2}});
    const auto t = build_route_table(1, conns, infos, unit);
    EXPECT_EQ(t.own_ipv4_claimants, c.claimants);
  }
}

}  // namespace
}  // namespace tessarin::route
