// Whole nodes over ring tunnels, each with its route service: delivery
// through a relay, the hop limit, relay-data switch, broadcasts, RPC over
// the hub, and the clean-up of peers whose connections closed.
#include "hub_net.h"

#include "peers/map/peer_rpc_service.h"
#include "rpc/stub.h"

namespace tessarin::peers::test {
namespace {

using tunnel::PacketType;
using tunnel::ZCPacket;

std::string addr(uint32_t id) { return "ipv4 = \"10.1.2." + std::to_string(id) + "/24\"\n"; }

// Records what reaches the node's peer-side pipeline, and hands it on.
class Tap final : public PeerPacketFilter {
 public:
  struct Seen {
    uint32_t from;
    uint8_t type;
    uint8_t flags;
    uint8_t forward_counter;
  };
  asio::awaitable<std::optional<ZCPacket>> try_process_packet_from_peer(ZCPacket packet) override {
    auto h = packet.try_peer_manager_header();
    seen.push_back({h->from_peer_id(), h->packet_type(), h->flags(), h->forward_counter()});
    co_return std::optional<ZCPacket>(std::move(packet));
  }
  std::vector<Seen> of_type(PacketType t) const {
    std::vector<Seen> out;
    for (const auto& s : seen)
      if (s.type == uint8_t(t)) out.push_back(s);
    return out;
  }
  std::vector<Seen> seen;
};

class Line : public HubNet {
 protected:
  void SetUp() override {
    for (uint32_t id : {1u, 2u, 3u}) add_node(id, addr(id));
    link(1, 2);
    link(2, 3);
    ASSERT_TRUE(converge());
    tap = std::make_shared<Tap>();
    tessarin::test::run_until_done(io, nodes.at(3).pm->add_packet_process_pipeline(tap));
  }

  CoreResult<void> send_ip(uint32_t from, const std::string& src, const std::string& dst, std::string_view body) {
    auto r = tessarin::test::run_until_done(
        io, nodes.at(from).pm->send_msg_by_ip(ip_packet(src, dst, body), asio::ip::make_address(dst), true));
    rpc::test::settle(io);
    return r;
  }
  // A packet from 1 to 3 as 1 would send it, sealed, put on 2's channel as
  // if it had arrived there.
  void inject_at_relay(PacketType type, uint8_t forward_counter, uint8_t flags) {
    auto p = ip_packet("10.1.2.1", "10.1.2.3", "injected");
    p.fill_peer_manager_hdr(1, 3, type);
    ASSERT_TRUE(nodes.at(1).pm->hub().seal(p, packed()));
    auto h = p.mut_peer_manager_header();
    h->set_forward_counter(forward_counter);
    h->set_flags(h->flags() | flags);
    ASSERT_TRUE(nodes.at(2).chan->try_send(std::move(p)));
    rpc::test::settle(io);
  }

  std::shared_ptr<Tap> tap;
};

TEST_F(Line, DataReachesTheFarNodeThroughTheRelay) {
  const uint64_t fwd_before = counter(2, "traffic_packets_forwarded");
  const uint64_t fwd_bytes_before = counter(2, "traffic_bytes_forwarded");
  ASSERT_TRUE(send_ip(1, "10.1.2.1", "10.1.2.3", "through B"));
  auto got = take_nic(3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body_of(got[0]), "through B");
  EXPECT_EQ(got[0].try_peer_manager_header()->from_peer_id(), 1u);
  EXPECT_EQ(counter(2, "traffic_packets_forwarded"), fwd_before + 1);
  EXPECT_GT(counter(2, "traffic_bytes_forwarded"), fwd_bytes_before);
  EXPECT_TRUE(take_nic(2).empty());
  // And back.
  ASSERT_TRUE(send_ip(3, "10.1.2.3", "10.1.2.1", "reply"));
  got = take_nic(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body_of(got[0]), "reply");
}

TEST_F(Line, RelayCountsHopsAndDropsLatencyFirstAfterThree) {
  struct Case {
    uint8_t counter_in;
    uint8_t flags_in;
    bool delivered;
    uint8_t counter_out;
    bool latency_first_out;
  } cases[] = {
      {7, 0, true, 8, false},
      {8, 0, false, 0, false},
      {2, tunnel::PeerFlags::kLatencyFirst, true, 3, true},
      {3, tunnel::PeerFlags::kLatencyFirst, true, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.counter_in));
    tap->seen.clear();
    const uint64_t hop_drops = nodes.at(2).pm->hub().drops().get(HubDrop::HopLimit);
    inject_at_relay(PacketType::Data, c.counter_in, c.flags_in);
    auto seen = tap->of_type(PacketType::Data);
    take_nic(3);
    if (!c.delivered) {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(nodes.at(2).pm->hub().drops().get(HubDrop::HopLimit), hop_drops + 1);
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].forward_counter, c.counter_out);
    EXPECT_EQ((seen[0].flags & tunnel::PeerFlags::kLatencyFirst) != 0, c.latency_first_out);
  }
}

// A burst through the relay leaves as it came: the data it passes on joins
// one run to the next hop, and anything else (here an RPC packet to the
// same node) goes after the run so far, so the far node sees the burst's
// order.
TEST_F(Line, ABurstThroughTheRelayKeepsItsOrder) {
  const std::vector<PacketType> burst = {PacketType::Data,   PacketType::Data, PacketType::Data,
                                         PacketType::RpcReq, PacketType::Data, PacketType::Data};
  constexpr uint8_t kMarked = 5;  // the burst's hop count, told apart from the nodes' own traffic
  tap->seen.clear();
  const uint64_t fwd_before = counter(2, "traffic_packets_forwarded");
  for (size_t i = 0; i < burst.size(); ++i) {
    auto p = ip_packet("10.1.2.1", "10.1.2.3", "burst " + std::to_string(i));
    p.fill_peer_manager_hdr(1, 3, burst[i]);
    ASSERT_TRUE(nodes.at(1).pm->hub().seal(p, packed()));
    p.mut_peer_manager_header()->set_forward_counter(kMarked);
    ASSERT_TRUE(nodes.at(2).chan->try_send(std::move(p)));
  }
  rpc::test::settle(io);
  std::vector<PacketType> seen;
  for (const auto& s : tap->seen)
    if (s.forward_counter == kMarked + 1) seen.push_back(PacketType(s.type));
  EXPECT_EQ(seen, burst);
  std::vector<std::string> bodies;
  for (const auto& p : take_nic(3)) bodies.push_back(body_of(p));
  EXPECT_EQ(bodies, (std::vector<std::string>{"burst 0", "burst 1", "burst 2", "burst 4", "burst 5"}));
  EXPECT_EQ(counter(2, "traffic_packets_forwarded"), fwd_before + 5);
}

TEST_F(Line, DisabledRelayDataDropsDataButNotRpc) {
  auto flags = nodes.at(2).ctx->get_flags();
  flags.disable_relay_data = true;
  ASSERT_TRUE(nodes.at(2).ctx->set_flags(flags));
  inject_at_relay(PacketType::Data, 1, 0);
  inject_at_relay(PacketType::RpcReq, 1, 0);
  EXPECT_TRUE(tap->of_type(PacketType::Data).empty());
  EXPECT_EQ(tap->of_type(PacketType::RpcReq).size(), 1u);
  EXPECT_EQ(nodes.at(2).pm->hub().drops().get(HubDrop::RelayDisabled), 1u);
  EXPECT_TRUE(take_nic(3).empty());
}

TEST_F(Line, RpcCallRunsOverTheHub) {
  // 2 is a neighbour of 1; 3 is reached only through 2 (the peers a direct
  // connector asks for their addresses are such peers).
  using Svc = pb::peer_rpc::DirectConnectorRpc;
  for (uint32_t callee : {2u, 3u}) {
    SCOPED_TRACE(callee);
    register_direct_connector_service(*nodes.at(callee).pm->rpc_manager().rpc_registry(), nodes.at(callee).ctx);
    nodes.at(callee).ctx->add_running_listener(Url::parse("udp://0.0.0.0:11010").value());
    rpc::ServiceClient<Svc> client(nodes.at(1).pm->rpc_manager().stub(callee, "net"));
    auto list = rpc::test::drive(io, client.json_call({}, "get_ip_list", "{}"));
    ASSERT_TRUE(list && *list) << (list && !*list ? list->error().to_string() : "stuck");
    EXPECT_NE((*list)->find("udp://0.0.0.0:11010"), std::string::npos);
  }
}

// In secure mode RPC to a peer behind a relay is sealed end to end: the
// call works, and nothing the relay reads carries the answer in the clear.
TEST_F(HubNet, SecureRpcThroughARelayCrossesItSealed) {
  for (uint32_t id : {1u, 2u, 3u}) add_node(id, addr(id) + secure_mode_toml());
  auto relay_reads_from_3 = std::make_shared<LinkWatch>();
  link(1, 2);
  link(3, 2, relay_reads_from_3);
  ASSERT_TRUE(converge());
  using Svc = pb::peer_rpc::DirectConnectorRpc;
  register_direct_connector_service(*nodes.at(3).pm->rpc_manager().rpc_registry(), nodes.at(3).ctx);
  nodes.at(3).ctx->add_running_listener(Url::parse("udp://0.0.0.0:11010").value());
  rpc::ServiceClient<Svc> client(nodes.at(1).pm->rpc_manager().stub(3, "net"));
  auto list = rpc::test::drive(io, client.json_call({}, "get_ip_list", "{}"));
  ASSERT_TRUE(list && *list) << (list && !*list ? list->error().to_string() : "stuck");
  EXPECT_NE((*list)->find("udp://0.0.0.0:11010"), std::string::npos);
  EXPECT_FALSE(relay_reads_from_3->read.empty());
  EXPECT_FALSE(relay_reads_from_3->read_contains("0.0.0.0:11010"));
}

TEST_F(HubNet, BroadcastReachesEachPeerOnceAndStaysInTheVirtualNetwork) {
  // A star around 2; 3 also serves a subnet.
  add_node(1, addr(1));
  add_node(2, addr(2));
  add_node(3, addr(3) + "proxy_network = [{ cidr = \"192.168.7.0/24\" }]\n");
  add_node(4, addr(4));
  link(1, 2);
  link(3, 2);
  link(4, 2);
  ASSERT_TRUE(converge());
  run_for(2s);  // the subnet's record travels too

  auto send = [&](const std::string& dst) {
    auto r = tessarin::test::run_until_done(
        io, nodes.at(1).pm->send_msg_by_ip(ip_packet("10.1.2.1", dst), asio::ip::make_address(dst), true));
    rpc::test::settle(io);
    return r;
  };
  ASSERT_TRUE(send("10.1.2.255"));
  for (uint32_t id : {2u, 3u, 4u}) EXPECT_EQ(take_nic(id).size(), 1u) << id;
  EXPECT_TRUE(take_nic(1).empty());

  // A .255 inside a proxied subnet is one host there, not a broadcast.
  ASSERT_TRUE(send("192.168.7.255"));
  EXPECT_EQ(take_nic(3).size(), 1u);
  for (uint32_t id : {2u, 4u}) EXPECT_TRUE(take_nic(id).empty()) << id;
}

TEST_F(HubNet, PeerIsGoneAboutThreeSecondsAfterItsLastConnectionCloses) {
  add_node(1, addr(1));
  add_node(2, addr(2));
  link(1, 2);
  run_for(1s);
  auto peer = nodes.at(1).pm->peer_map().get_peer_by_id(2);
  ASSERT_TRUE(peer);
  const auto conns = peer->get_directly_connections();
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_TRUE(peer->close_peer_conn(*conns.begin()));
  peer.reset();
  rpc::test::settle(io);
  run_for(3100ms);
  EXPECT_FALSE(nodes.at(1).pm->peer_map().get_peer_by_id(2));
}

}  // namespace
}  // namespace tessarin::peers::test
