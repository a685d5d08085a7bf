// The router's decisions on a hand-made view of the node: no connections,
// no tasks, no I/O.
#include "peers/packet_router.h"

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
  bool relay_off = false, p2p_only_on = false;
  mutable size_t owner_lookups = 0;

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
  bool latency_first() const override { return false; }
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
      EXPECT_EQ(v.seal, Seal::None);  // forwarded as it came
      EXPECT_EQ(p.try_peer_manager_header()->forward_counter(), c.hops + 1);
    }
  }
}

TEST(PacketRouter, TransitCountsUpClearsLatencyFirstAndSealsOnlyItsOwn) {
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

  auto own = peer_packet(kMe, 3, PacketType::Data);
  EXPECT_EQ(router.peer_in(view, own).seal, Seal::Pack);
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
      {"neighbour", {.my_peer_id = kMe}, 2, std::nullopt, Path::Neighbour, 2, Seal::Encrypt},
      {"neighbour claiming to be a public server", {.my_peer_id = kMe}, 2, true, Path::Neighbour, 2, Seal::Encrypt},
      {"relayed ordinary peer", {.my_peer_id = kMe}, 4, false, Path::Neighbour, 2, Seal::Encrypt},
      {"relayed public server", {.my_peer_id = kMe}, 4, true, Path::Neighbour, 2, Seal::None},
      {"relayed, no record", {.my_peer_id = kMe}, 4, std::nullopt, Path::Neighbour, 2, Seal::None},
      {"secure neighbour: its connection seals", {.my_peer_id = kMe, .secure_mode = true}, 2, std::nullopt,
       Path::Neighbour, 2, Seal::None},
      {"secure relayed: sealed end to end", {.my_peer_id = kMe, .secure_mode = true}, 4, std::nullopt, Path::Session,
       2, Seal::None},
      {"through the relay hosting us", {.my_peer_id = kMe, .secure_mode = true, .has_foreign_client = true}, 9,
       std::nullopt, Path::Client, 6, Seal::None},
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

}  // namespace
}  // namespace tessarin::peers::test
