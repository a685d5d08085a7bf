// The router's decisions on a hand-made view of the node: no connections,
// no tasks, no I/O.
#include "peers/machines/packet_router.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "peers/hub_net.h"

namespace tessarin::peers::test {
namespace {

using Kind = Verdict::Kind;
using tunnel::PacketType;

constexpr uint32_t kMe = 1;

struct FakeView final : RouterView {
  std::set<uint32_t> neighbours, client_peers, whole;
  std::map<uint32_t, uint32_t> gateways;
  std::map<std::string, uint32_t> owners;
  std::optional<uint32_t> provider;
  std::map<uint32_t, bool> public_server;
  std::optional<uint32_t> exit_v4, exit_v6;
  std::optional<uint32_t> my_foreign_id;
  std::vector<uint32_t> routed_v4, routed_all;
  bool relay_off = false, p2p_only_on = false, latency_first_on = false;
  mutable size_t owner_lookups = 0;
  // A hosted network's view: peers that other nodes host (id there -> node),
  // senders whose connection did not open a hop seal, the relay rate.
  std::map<uint32_t, uint32_t> home_hosts;
  std::set<uint32_t> unsealed_conns;
  std::optional<uint32_t> relay_budget_left;
  // Carrier admission: the hosting node per id there, and the hosted
  // entry's reach (peer -> through).
  std::map<uint32_t, uint32_t> hosting;
  std::map<uint32_t, uint32_t> reach;

  bool is_neighbour(uint32_t p) const override { return neighbours.contains(p); }
  bool is_client_peer(uint32_t p) const override { return client_peers.contains(p); }
  std::optional<uint32_t> gateway(uint32_t dst, NextHopPolicy) const override {
    auto it = gateways.find(dst);
    return it == gateways.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<uint32_t> owner(const asio::ip::address& ip) const override {
    ++owner_lookups;
    auto it = owners.find(ip.to_string());
    return it == owners.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<uint32_t> public_ipv6_provider() const override { return provider; }
  void routed_peers(bool v4, boost::container::small_vector<uint32_t, 4>& out) const override {
    const auto& from = v4 ? routed_v4 : routed_all;
    out.assign(from.begin(), from.end());
  }
  bool carries_whole(uint32_t p) const override { return whole.contains(p); }
  std::optional<bool> announces_public_server(uint32_t p) const override {
    auto it = public_server.find(p);
    return it == public_server.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<uint32_t> my_id_in_foreign(const std::string&) const override { return my_foreign_id; }
  std::optional<uint32_t> first_exit_node(bool v4) const override { return v4 ? exit_v4 : exit_v6; }
  bool owns_exit_node(uint32_t p) const override { return exit_v4 == p || exit_v6 == p; }
  std::optional<asio::ip::network_v4> ipv4() const override {
    return asio::ip::make_network_v4("10.1.2.1/24");
  }
  std::optional<asio::ip::network_v6> ipv6() const override { return asio::ip::make_network_v6("fd00::1/64"); }
  bool in_virtual_network(const asio::ip::address& ip) const override {
    if (ip.is_v4()) return (ip.to_v4().to_uint() & 0xFFFFFF00u) == 0x0A010200u;
    const auto b = ip.to_v6().to_bytes();
    return b[0] == 0xfd && b[1] == 0 && std::all_of(b.begin() + 2, b.begin() + 8, [](uint8_t x) { return x == 0; });
  }
  bool is_own_address(const asio::ip::address& ip) const override { return ip.to_string() == "10.1.2.1"; }
  bool relay_data_disabled() const override { return relay_off; }
  bool p2p_only() const override { return p2p_only_on; }
  bool latency_first() const override { return latency_first_on; }
  std::optional<uint32_t> home_host(uint32_t p) const override {
    auto it = home_hosts.find(p);
    return it == home_hosts.end() ? std::nullopt : std::optional(it->second);
  }
  bool opened_by_connection(uint32_t from) const override { return !unsealed_conns.contains(from); }
  bool relay_budget(uint32_t bytes) const override { return !relay_budget_left || *relay_budget_left >= bytes; }
  std::optional<uint32_t> hosting_node(const std::string&, uint32_t id) const override {
    auto it = hosting.find(id);
    return it == hosting.end() ? std::nullopt : std::optional(it->second);
  }
  bool reaches_through(const std::string&, uint32_t peer, uint32_t via) const override {
    auto it = reach.find(peer);
    return it != reach.end() && it->second == via;
  }
};

// Refuses outbound packets to the peers in `refused`, inbound ones on request.
struct RefusingAcl final : node::AclFilter {
  std::set<uint32_t> refused;
  bool inbound = true;
  void stop() override {}
  bool pass_inbound(const tunnel::ZCPacket&) override { return inbound; }
  bool pass_outbound(const tunnel::ZCPacket&, uint32_t dst) override { return !refused.contains(dst); }
};

tunnel::ZCPacket peer_packet(uint32_t from, uint32_t to, PacketType type, uint8_t hops = 1, bool sealed = false,
                             std::string_view src = "10.1.2.2") {
  auto p = ip_packet(std::string(src), "10.1.2.1");
  p.fill_peer_manager_hdr(from, to, type);
  auto h = *p.mut_peer_manager_header();
  h.set_forward_counter(hops);
  h.set_encrypted(sealed);
  return p;
}

TEST(PacketRouter, PeerInDecidesBySenderDestinationAndSeal) {
  FakeView view;
  view.neighbours = {2, 3};
  view.gateways = {{4, 3}, {5, 9}};
  view.client_peers = {6};
  struct Case {
    const char* name;
    RouterParams params;
    uint32_t from, to;
    PacketType type;
    uint8_t hops;
    bool sealed;
    Kind kind;
    std::optional<HubDrop> reason = std::nullopt;
    uint32_t via = 0;
    Path path = Path::Neighbour;
  } cases[] = {
      {"plain data for me", {.my_peer_id = kMe}, 2, kMe, PacketType::Data, 1, false, Kind::Open},
      {"relay handshake", {.my_peer_id = kMe, .secure_mode = true}, 4, kMe, PacketType::RelayHandshake, 3, false,
       Kind::RelayHandshake},
      {"encryption on, plaintext data relayed", {.my_peer_id = kMe, .encryption_on = true}, 4, kMe, PacketType::Data,
       2, false, Kind::Drop, HubDrop::Unsealed},
      {"encryption on, ping passes", {.my_peer_id = kMe, .encryption_on = true}, 4, kMe, PacketType::Ping, 2, false,
       Kind::Open},
      {"secure, a neighbour's opened hop seal", {.my_peer_id = kMe, .secure_mode = true}, 2, kMe, PacketType::RpcReq,
       1, false, Kind::Open},
      {"secure, plaintext rpc through relays", {.my_peer_id = kMe, .secure_mode = true}, 4, kMe, PacketType::RpcReq,
       2, false, Kind::Drop, HubDrop::Unsealed},
      {"rpc from the relay hosting us", {.my_peer_id = kMe, .secure_mode = true}, 6, kMe, PacketType::RpcReq, 1,
       false, Kind::Open},
      {"secure, sealed end to end", {.my_peer_id = kMe, .secure_mode = true}, 4, kMe, PacketType::Data, 3, true,
       Kind::Open},
      {"transit to a neighbour", {.my_peer_id = kMe}, 2, 3, PacketType::Data, 1, true, Kind::Send, {}, 3},
      {"transit through a gateway", {.my_peer_id = kMe}, 2, 4, PacketType::Data, 1, true, Kind::Send, {}, 3},
      {"transit, gateway not connected", {.my_peer_id = kMe}, 2, 5, PacketType::Data, 1, true, Kind::Drop,
       HubDrop::NoRoute},
      {"transit, no gateway", {.my_peer_id = kMe}, 2, 8, PacketType::Data, 1, true, Kind::Drop, HubDrop::NoRoute},
      {"transit to a client peer", {.my_peer_id = kMe}, 2, 6, PacketType::Data, 1, true, Kind::Send, {}, 6,
       Path::Client},
      {"secure transit is not resealed", {.my_peer_id = kMe, .secure_mode = true}, 2, 4, PacketType::Data, 1, true,
       Kind::Send, {}, 3},
      {"hop limit", {.my_peer_id = kMe}, 2, 3, PacketType::Data, 8, true, Kind::Drop, HubDrop::HopLimit},
      {"at the hop limit", {.my_peer_id = kMe}, 2, 3, PacketType::Data, 7, true, Kind::Send, {}, 3},
      {"handshake through a credential node", {.my_peer_id = kMe, .secure_mode = true, .credential_node = true}, 2, 3,
       PacketType::HandShake, 1, false, Kind::Drop},
      {"super-packet, next hop cannot carry it", {.my_peer_id = kMe}, 2, 3, PacketType::DataGso, 1, true, Kind::Cut,
       {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketRouter router(c.params);
    auto p = peer_packet(c.from, c.to, c.type, c.hops, c.sealed);
    const auto v = router.peer_in(view, p);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.reason, c.reason);
    if (c.kind == Kind::Send || c.kind == Kind::Cut) {
      EXPECT_EQ(v.dst, c.to);
      EXPECT_EQ(v.via, c.via);
      EXPECT_EQ(v.path, c.path);
      // Forwarded as it came; a cut is opened and its pieces sealed again.
      EXPECT_EQ(v.seal, c.kind == Kind::Cut ? Seal::Network : Seal::None);
      EXPECT_EQ(p.try_peer_manager_header()->forward_counter(), c.hops + 1);
    }
  }
}

TEST(PacketRouter, TransitCountsEveryHopClearsLatencyFirstAndSealsOnlyItsOwn) {
  FakeView view;
  view.neighbours = {3};
  view.whole = {3};
  PacketRouter router({.my_peer_id = kMe});
  auto p = peer_packet(2, 3, PacketType::Data, 3);
  p.mut_peer_manager_header()->set_latency_first(true);
  EXPECT_EQ(router.peer_in(view, p).kind, Kind::Send);
  EXPECT_FALSE(p.try_peer_manager_header()->is_latency_first());
  EXPECT_EQ(p.try_peer_manager_header()->forward_counter(), 4);

  auto gso = peer_packet(2, 3, PacketType::DataGso);
  EXPECT_EQ(router.peer_in(view, gso).kind, Kind::Send) << "a next hop that carries super-packets takes it whole";

  // This node's own packet back through its receive path is forwarded
  // like any other; a hosted network's own leaves as the relay made it.
  struct Case {
    const char* name;
    bool own_hop_counted;
    uint8_t counter;
  };
  for (const auto& c : {Case{"the node's own network", true, 2}, Case{"a hosted network", false, 1}}) {
    PacketRouter r({.my_peer_id = kMe, .own_hop_counted = c.own_hop_counted});
    auto own = peer_packet(kMe, 3, PacketType::Data);
    const auto mine = r.peer_in(view, own);
    EXPECT_EQ(mine.kind, Kind::Send) << c.name;
    EXPECT_TRUE(mine.compress) << c.name;
    EXPECT_EQ(mine.seal, Seal::Network) << c.name;
    EXPECT_EQ(own.try_peer_manager_header()->forward_counter(), c.counter) << c.name;
  }
}

TEST(PacketRouter, RelayDataDisabledDropsOnlyOthersData) {
  FakeView view;
  view.neighbours = {3};
  view.relay_off = true;
  PacketRouter router({.my_peer_id = kMe});
  auto data = peer_packet(2, 3, PacketType::Data);
  EXPECT_EQ(router.peer_in(view, data).reason, HubDrop::RelayDisabled);
  auto rpc = peer_packet(2, 3, PacketType::RpcReq);
  EXPECT_EQ(router.peer_in(view, rpc).kind, Kind::Send);
  auto mine = peer_packet(2, kMe, PacketType::Data);
  EXPECT_EQ(router.peer_in(view, mine).kind, Kind::Open);
}

TEST(PacketRouter, TowardSealsEndToEndOnlyThisNodesOwnRelayedPackets) {
  FakeView view;
  view.neighbours = {2};
  view.gateways = {{4, 2}};
  PacketRouter secure({.my_peer_id = kMe, .secure_mode = true});
  PacketRouter plain({.my_peer_id = kMe});
  EXPECT_EQ(secure.toward(view, 4, NextHopPolicy::LeastHop, kMe).path, Path::Session);
  EXPECT_EQ(secure.toward(view, 4, NextHopPolicy::LeastHop, 7).path, Path::Neighbour);
  EXPECT_EQ(secure.toward(view, 2, NextHopPolicy::LeastHop, kMe).path, Path::Neighbour);
  EXPECT_EQ(plain.toward(view, 4, NextHopPolicy::LeastHop, kMe).path, Path::Neighbour);
  EXPECT_EQ(plain.toward(view, 4, NextHopPolicy::LeastHop, kMe).via, 2u);

  view.p2p_only_on = true;
  EXPECT_FALSE(plain.may_reach(view, 4));
  EXPECT_TRUE(plain.may_reach(view, 2));
}

TEST(PacketRouter, AdapterInFindsEveryDestination) {
  FakeView view;
  view.owners = {{"10.1.2.3", 3}, {"fd00::3", 3}};
  view.routed_v4 = {2, 3};
  view.routed_all = {1, 2, 3};
  view.exit_v4 = 7;
  view.exit_v6 = 8;
  struct Case {
    const char* name;
    const char* dst;
    std::vector<uint32_t> dsts;
    bool exit_node = false;
    std::optional<uint32_t> provider = std::nullopt;
  } cases[] = {
      {"unicast", "10.1.2.3", {3}},
      {"unknown address inside the network", "10.1.2.9", {}},
      {"directed broadcast", "10.1.2.255", {2, 3}},
      {"limited broadcast", "255.255.255.255", {2, 3}},
      {"multicast", "224.0.0.251", {2, 3}},
      {"beyond the network: exit node", "8.8.8.8", {7}, true},
      {"v6 unicast", "fd00::3", {3}},
      {"v6 multicast", "ff02::1", {1, 2, 3}},
      {"v6 link-local never leaves", "fe80::1", {}},
      {"v6 beyond: exit node", "2001:db8::1", {8}, true},
      {"v6 beyond: the lease's provider first", "2001:db8::1", {5}, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view.provider = c.provider;
    PacketRouter router({.my_peer_id = kMe});
    auto p = ip_packet("10.1.2.1", "10.1.2.3");
    p.fill_peer_manager_hdr(kMe, 0, PacketType::Data);
    const auto fan = router.adapter_in(view, p, asio::ip::make_address(c.dst), nullptr);
    EXPECT_EQ(std::vector<uint32_t>(fan.dsts.begin(), fan.dsts.end()), c.dsts);
    EXPECT_EQ(fan.exit_node, c.exit_node);
    EXPECT_EQ(fan.drop.has_value(), c.dsts.empty());
  }
}

TEST(PacketRouter, OutboundAclJudgesEachDestinationAndANamedPeer) {
  FakeView view;
  view.routed_v4 = {2, 3, 4};
  RefusingAcl acl;
  acl.refused = {3};
  PacketRouter router({.my_peer_id = kMe});
  auto p = ip_packet("10.1.2.1", "10.1.2.255");
  p.fill_peer_manager_hdr(kMe, 0, PacketType::Data);
  auto fan = router.adapter_in(view, p, asio::ip::make_address("10.1.2.255"), &acl);
  EXPECT_EQ(std::vector<uint32_t>(fan.dsts.begin(), fan.dsts.end()), (std::vector<uint32_t>{2, 4}));
  EXPECT_FALSE(fan.drop) << "refused by the ACL, which counts it: not a routing drop";

  p.mut_peer_manager_header()->set_to_peer_id(3);  // a NIC consumer named the peer
  fan = router.adapter_in(view, p, asio::ip::make_address("10.1.2.3"), &acl);
  EXPECT_TRUE(fan.as_is);
  EXPECT_TRUE(fan.dsts.empty());
}

TEST(PacketRouter, LocalDataMustComeFromItsSendersAddress) {
  FakeView view;
  view.owners = {{"10.1.2.2", 2}};
  view.exit_v4 = 7;
  PacketRouter router({.my_peer_id = kMe});
  RefusingAcl acl;
  struct Case {
    const char* name;
    uint32_t from;
    const char* src;
    bool delivered;
  } cases[] = {
      {"its own address", 2, "10.1.2.2", true},
      {"another peer's address", 3, "10.1.2.2", false},
      {"this node's address", 2, "10.1.2.1", false},
      {"loopback", 2, "127.0.0.1", false},
      {"the world, from an exit node", 7, "8.8.8.8", true},
      {"the world, from anyone else", 2, "8.8.8.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = peer_packet(c.from, kMe, PacketType::Data, 1, false, c.src);
    const auto v = router.local_in(view, p, &acl);
    EXPECT_EQ(v.is(Kind::Deliver), c.delivered);
    if (!c.delivered) EXPECT_EQ(v.reason, HubDrop::SourceRefused);
  }
  acl.inbound = false;
  auto p = peer_packet(2, kMe, PacketType::Data);
  const auto v = router.local_in(view, p, &acl);
  EXPECT_TRUE(v.is(Kind::Drop));
  EXPECT_FALSE(v.reason) << "the ACL counts its own drops";
  auto rpc = peer_packet(3, kMe, PacketType::RpcReq, 1, false, "10.1.2.2");
  EXPECT_TRUE(router.local_in(view, rpc, &acl).is(Kind::Deliver)) << "only data carries an inner address";
}

// Within a batch, a sender and source that passed are not looked up again;
// any other pair still is, and a refused one is never remembered.
TEST(PacketRouter, ABatchChecksEachSenderAndSourceOnce) {
  FakeView view;
  view.owners = {{"10.1.2.2", 2}, {"10.1.2.3", 3}};
  PacketRouter router({.my_peer_id = kMe});
  RefusingAcl acl;
  struct Step {
    uint32_t from;
    const char* src;
    bool delivered;
    size_t lookups;  // owner lookups so far
  } steps[] = {
      {2, "10.1.2.2", true, 1},  {2, "10.1.2.2", true, 1},  {2, "10.1.2.3", false, 2},
      {2, "10.1.2.3", false, 3}, {3, "10.1.2.2", false, 4}, {3, "10.1.2.3", true, 5},
      {3, "10.1.2.3", true, 5},  {2, "10.1.2.2", true, 6},
  };
  PacketRouter::PassedSource passed;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    auto p = peer_packet(s.from, kMe, PacketType::Data, 1, false, s.src);
    EXPECT_EQ(router.local_in(view, p, &acl, &passed).is(Kind::Deliver), s.delivered);
    EXPECT_EQ(view.owner_lookups, s.lookups);
  }
}

TEST(PacketRouter, RpcOutPicksPathAndSeal) {
  FakeView view;
  view.neighbours = {2};
  view.gateways = {{4, 2}, {9, 6}};
  view.client_peers = {6};
  struct Case {
    const char* name;
    RouterParams params;
    uint32_t dst;
    std::optional<bool> public_server;
    Path path;
    uint32_t via;
    Seal seal;
  } cases[] = {
      {"neighbour", {.my_peer_id = kMe}, 2, std::nullopt, Path::Neighbour, 2, Seal::Network},
      {"neighbour claiming to be a public server", {.my_peer_id = kMe}, 2, true, Path::Neighbour, 2, Seal::Network},
      {"relayed ordinary peer", {.my_peer_id = kMe}, 4, false, Path::Neighbour, 2, Seal::Network},
      {"relayed public server", {.my_peer_id = kMe}, 4, true, Path::Neighbour, 2, Seal::None},
      {"relayed, no record", {.my_peer_id = kMe}, 4, std::nullopt, Path::Neighbour, 2, Seal::None},
      {"secure neighbour: its connection seals", {.my_peer_id = kMe, .secure_mode = true}, 2, std::nullopt,
       Path::Neighbour, 2, Seal::Hop},
      {"secure relayed: sealed end to end", {.my_peer_id = kMe, .secure_mode = true}, 4, std::nullopt, Path::Session,
       2, Seal::Session},
      {"the relay hosting us itself", {.my_peer_id = kMe}, 6, true, Path::Client, 6,
       Seal::None},
      {"a member through the relay hosting us", {.my_peer_id = kMe}, 9, false,
       Path::Client, 6, Seal::Network},
      {"secure, a member through the relay hosting us",
       {.my_peer_id = kMe, .secure_mode = true}, 9, std::nullopt, Path::Session, 6,
       Seal::Session},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view.public_server.clear();
    if (c.public_server) view.public_server[c.dst] = *c.public_server;
    const auto v = PacketRouter(c.params).rpc_out(view, c.dst);
    ASSERT_EQ(v.kind, Kind::Send);
    EXPECT_EQ(v.path, c.path);
    EXPECT_EQ(v.via, c.via);
    EXPECT_EQ(v.seal, c.seal);
  }
  EXPECT_EQ(PacketRouter({.my_peer_id = kMe}).rpc_out(view, 8).reason, HubDrop::NoRoute);
}

// A hosted network's loop asks the same router with the entry's view: the
// relay holds no network key, peers hosted by other nodes of its own network
// are reached through them, and its relay rules are the entry's.
TEST(PacketRouter, HostedNetworkDecidesByTheSameStages) {
  constexpr uint32_t kEntry = 5;
  FakeView view;
  view.neighbours = {kEntry, 7, 8};
  view.gateways = {{9, 8}, {11, 12}};
  view.home_hosts = {{12, 2}, {13, 2}};
  view.unsealed_conns = {14};
  const RouterParams plain{.my_peer_id = kEntry, .network_key = false, .own_hop_counted = false};
  const RouterParams secure{.my_peer_id = kEntry, .secure_mode = true, .network_key = false,
                            .own_hop_counted = false};
  struct Case {
    const char* name;
    RouterParams params;
    uint32_t from, to;
    PacketType type;
    uint8_t hops;
    bool sealed;
    Kind kind;
    std::optional<HubDrop> reason = std::nullopt;
    uint32_t via = 0;
    Path path = Path::Neighbour;
    Seal seal = Seal::None;
    uint8_t hops_after = 0;
  } cases[] = {
      {"member to member", plain, 7, 8, PacketType::Data, 1, true, Kind::Send, {}, 8, Path::Neighbour, Seal::None, 2},
      {"member to a farther member", plain, 7, 9, PacketType::RpcReq, 1, true, Kind::Send, {}, 8,
       Path::Neighbour, Seal::None, 2},
      {"member to a peer another node hosts", plain, 7, 11, PacketType::Data, 1, true, Kind::Send, {}, 2,
       Path::Host, Seal::None, 2},
      {"the other host itself", plain, 7, 13, PacketType::RpcReq, 1, false, Kind::Send, {}, 2, Path::Host,
       Seal::None, 2},
      {"nowhere", plain, 7, 20, PacketType::Data, 1, true, Kind::Drop, HubDrop::NoRoute},
      {"hop limit", plain, 7, 8, PacketType::Data, 8, true, Kind::Drop, HubDrop::HopLimit},
      {"the entry's own rpc is not a hop", plain, kEntry, 8, PacketType::RpcResp, 1, false, Kind::Send, {}, 8,
       Path::Neighbour, Seal::None, 1},
      {"secure: the entry's own rpc through relays", secure, kEntry, 9, PacketType::RpcReq, 1, false, Kind::Send,
       {}, 8, Path::Session, Seal::Session, 1},
      {"rpc for the entry", plain, 7, kEntry, PacketType::RpcReq, 1, false, Kind::Open},
      {"secure: unrelayed rpc its connection opened", secure, 7, kEntry, PacketType::RpcReq, 1, false, Kind::Open},
      {"secure: unrelayed rpc no connection opened", secure, 14, kEntry, PacketType::RpcReq, 1, false, Kind::Drop,
       HubDrop::Unsealed},
      {"secure: relayed plaintext rpc", secure, 9, kEntry, PacketType::RpcReq, 2, false, Kind::Drop,
       HubDrop::Unsealed},
      {"secure: rpc sealed end to end", secure, 9, kEntry, PacketType::RpcReq, 2, true, Kind::Open},
      {"relay handshake for the entry", secure, 9, kEntry, PacketType::RelayHandshake, 2, false,
       Kind::RelayHandshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketRouter router(c.params);
    auto p = peer_packet(c.from, c.to, c.type, c.hops, c.sealed);
    const auto v = router.peer_in(view, p);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.reason, c.reason);
    if (c.kind == Kind::Send) {
      EXPECT_EQ(v.via, c.via);
      EXPECT_EQ(v.path, c.path);
      EXPECT_EQ(v.seal, c.seal);
      EXPECT_FALSE(v.compress);
      EXPECT_EQ(p.try_peer_manager_header()->forward_counter(), c.hops_after);
    }
    if (c.kind == Kind::Open) EXPECT_EQ(v.open, c.sealed ? Seal::Session : Seal::None);
  }

  // The entry's relay rules: data it may not relay, or over its rate.
  PacketRouter router(plain);
  view.relay_off = true;
  auto data = peer_packet(7, 8, PacketType::Data);
  EXPECT_EQ(router.peer_in(view, data).reason, HubDrop::RelayDisabled);
  auto rpc = peer_packet(7, 8, PacketType::RpcReq);
  EXPECT_EQ(router.peer_in(view, rpc).kind, Kind::Send);
  view.relay_off = false;
  view.relay_budget_left = 0;
  auto over = peer_packet(7, 8, PacketType::QuicSrc);
  EXPECT_EQ(router.peer_in(view, over).reason, HubDrop::RateLimited);
  auto control = peer_packet(7, 8, PacketType::RpcResp);
  EXPECT_EQ(router.peer_in(view, control).kind, Kind::Send) << "the rate limits data only";
}

// The stream proxies' carriers (KCP and QUIC types and re-typed data) are
// data everywhere: the relay-data switch, compression of this node's own,
// and the counters (packet_kinds.h).
TEST(PacketRouter, StreamCarriersAreData) {
  FakeView view;
  view.neighbours = {3};
  view.gateways = {{4, 3}};
  PacketRouter plain({.my_peer_id = kMe});
  PacketRouter secure({.my_peer_id = kMe, .secure_mode = true});
  struct Case {
    PacketType type;
    bool compressed_when_own;
  } cases[] = {
      {PacketType::KcpSrc, true},
      {PacketType::KcpDst, true},
      {PacketType::QuicSrc, false},
      {PacketType::QuicDst, false},
      {PacketType::DataWithKcpSrcModified, false},
      {PacketType::DataWithQuicSrcModified, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tunnel::to_string(c.type));
    view.relay_off = true;
    auto relayed = peer_packet(2, 4, c.type);
    EXPECT_EQ(plain.peer_in(view, relayed).reason, HubDrop::RelayDisabled);
    view.relay_off = false;
    auto own = peer_packet(kMe, 4, c.type);
    const auto v = plain.peer_in(view, own);
    EXPECT_EQ(v.compress, c.compressed_when_own);
    EXPECT_EQ(v.seal, c.compressed_when_own ? Seal::Network : Seal::None);
    auto own_secure = peer_packet(kMe, 4, c.type);
    const auto s = secure.peer_in(view, own_secure);
    EXPECT_EQ(s.path, Path::Session);
    EXPECT_EQ(s.seal, Seal::Session);
  }
}

// Own out and adapter out: one next hop, seal and set of flags per
// destination, and where a lone super-packet is cut.
TEST(PacketRouter, OwnAndAdapterOutChooseHopSealFlagsAndCut) {
  FakeView view;
  view.neighbours = {kMe, 2, 3};
  view.whole = {3};
  view.gateways = {{4, 2}, {9, 6}};
  view.client_peers = {6};
  const auto proxied = asio::ip::make_address("192.168.7.9");
  const auto own = asio::ip::make_address("10.1.2.1");
  struct Case {
    const char* name;
    RouterParams params;
    uint32_t dst;
    size_t fan_size;
    bool super_packet, from_own_address, exit_node, latency_first;
    asio::ip::address ip;
    Kind kind;
    Path path;
    uint32_t via;
    Seal seal;
    uint8_t flags;
  } cases[] = {
      {"to a neighbour", {.my_peer_id = kMe}, 2, 1, false, false, false, false, proxied, Kind::Send, Path::Neighbour,
       2, Seal::Network, 0},
      {"latency first through a relay", {.my_peer_id = kMe}, 4, 1, false, false, false, true, proxied, Kind::Send,
       Path::Neighbour, 2, Seal::Network, tunnel::PeerFlags::kLatencyFirst},
      {"to an exit node", {.my_peer_id = kMe}, 2, 1, false, false, true, false, proxied, Kind::Send, Path::Neighbour,
       2, Seal::Network, tunnel::PeerFlags::kExitNode},
      {"to itself for a subnet it proxies", {.my_peer_id = kMe}, kMe, 1, false, true, false, false, proxied,
       Kind::Send, Path::Neighbour, kMe, Seal::Network,
       uint8_t(tunnel::PeerFlags::kNoProxy | tunnel::PeerFlags::kNotToNic)},
      {"to itself for its own address", {.my_peer_id = kMe}, kMe, 1, false, true, false, false, own, Kind::Send,
       Path::Neighbour, kMe, Seal::Network, 0},
      {"super-packet, next hop cuts", {.my_peer_id = kMe}, 2, 1, true, false, false, false, proxied, Kind::Cut,
       Path::Neighbour, 2, Seal::Network, 0},
      {"super-packet, next hop carries it whole", {.my_peer_id = kMe}, 3, 1, true, false, false, false, proxied,
       Kind::Send, Path::Neighbour, 3, Seal::Network, 0},
      {"super-packet to several", {.my_peer_id = kMe}, 2, 2, true, false, false, false, proxied, Kind::Send,
       Path::Neighbour, 2, Seal::Network, 0},
      {"secure, to a neighbour", {.my_peer_id = kMe, .secure_mode = true}, 2, 1, false, false, false, false, proxied,
       Kind::Send, Path::Neighbour, 2, Seal::Hop, 0},
      {"secure, through relays", {.my_peer_id = kMe, .secure_mode = true}, 4, 1, false, false, false, false, proxied,
       Kind::Send, Path::Session, 2, Seal::Session, 0},
      {"through the relay hosting us", {.my_peer_id = kMe}, 9, 1, true, false, false, false, proxied, Kind::Send,
       Path::Client, 6, Seal::Network, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view.latency_first_on = c.latency_first;
    Fanout fan;
    fan.dsts.assign(c.fan_size, c.dst);
    fan.exit_node = c.exit_node;
    const auto v = PacketRouter(c.params).adapter_out(view, fan, c.dst, c.ip, c.super_packet, c.from_own_address);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.path, c.path);
    EXPECT_EQ(v.via, c.via);
    EXPECT_EQ(v.seal, c.seal);
    EXPECT_TRUE(v.compress);
    EXPECT_EQ(v.flags, c.flags);
  }
  view.latency_first_on = false;
  view.p2p_only_on = true;
  Fanout fan;
  fan.dsts = {4};
  EXPECT_EQ(PacketRouter({.my_peer_id = kMe}).adapter_out(view, fan, 4, proxied, false, false).reason,
            HubDrop::NoRoute);
  EXPECT_EQ(PacketRouter({.my_peer_id = kMe}).own_out(view, 4, NextHopPolicy::LeastHop).reason, HubDrop::NoRoute);
  EXPECT_EQ(PacketRouter({.my_peer_id = kMe}).own_out(view, 2, NextHopPolicy::LeastHop).seal, Seal::Network);
}

// A relayed super-packet whose next hop cannot carry it is opened with the
// network key and cut at the relay; in secure mode no relay holds that key.
TEST(PacketRouter, ARelayCutsOnlyWithTheNetworkKey) {
  FakeView view;
  view.neighbours = {3};
  auto gso = peer_packet(2, 3, PacketType::DataGso, 1, true);
  const auto v = PacketRouter({.my_peer_id = kMe}).peer_in(view, gso);
  EXPECT_EQ(v.kind, Kind::Cut);
  EXPECT_EQ(v.open, Seal::Network);
  EXPECT_EQ(v.seal, Seal::Network);
  auto secure_gso = peer_packet(2, 3, PacketType::DataGso, 1, true);
  EXPECT_EQ(PacketRouter({.my_peer_id = kMe, .secure_mode = true}).peer_in(view, secure_gso).reason,
            HubDrop::WholeRefused);
}

// A foreign-network carrier from neighbour `via`: passing through, or for a
// network hosted here from the node hosting it under the sender's id.
TEST(PacketRouter, CarrierAdmission) {
  FakeView view;
  view.neighbours = {20, 21};
  view.gateways = {{30, 21}};
  view.hosting = {{40, 20}, {41, 30}};
  view.reach = {{45, 40}};
  struct Case {
    const char* name;
    uint32_t from, to, inner_from, via;
    std::optional<uint32_t> my_id_there;
    bool admitted;
  } cases[] = {
      {"passing through", 40, 99, 40, 20, std::nullopt, true},
      {"naming this node's own id there", 40, 99, 40, 20, 40, false},
      {"from its host, directly", 40, kMe, 40, 20, std::nullopt, true},
      {"from its host, through the way toward it", 41, kMe, 41, 21, std::nullopt, true},
      {"from another neighbour", 40, kMe, 40, 21, std::nullopt, false},
      {"no host vouches for the sender", 42, kMe, 42, 20, std::nullopt, false},
      {"a peer its host reaches", 40, kMe, 45, 20, std::nullopt, true},
      {"a peer its host does not reach", 40, kMe, 46, 20, std::nullopt, false},
  };
  const PacketRouter router({.my_peer_id = kMe});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view.my_foreign_id = c.my_id_there;
    auto inner = peer_packet(c.inner_from, 50, PacketType::Data);
    auto carrier = tunnel::ZCPacket::new_for_foreign_network("veh", 50, inner);
    carrier.fill_peer_manager_hdr(c.from, c.to, PacketType::ForeignNetworkPacket);
    EXPECT_EQ(router.admit_carrier(view, c.via, carrier), c.admitted);
  }
}

}  // namespace
}  // namespace tessarin::peers::test
