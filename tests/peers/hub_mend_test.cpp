// The packet hub's refusals: forged senders and sources, plaintext where
// packets are sealed, half-done packets after a cipher failure, oversized
// decompression, and RPC sealing toward public servers.
#include "hub_net.h"

#include "peers/conn/conn_filter.h"
#include "peers/session/secure_codec.h"

namespace tessarin::peers::test {
namespace {

using tunnel::PacketType;
using tunnel::ZCPacket;

std::string addr(uint32_t id) { return "ipv4 = \"10.1.2." + std::to_string(id) + "/24\"\n"; }

TEST(HubMend, ConnectionRefusesPacketsNamingAnotherSender) {
  auto state = std::make_shared<ConnFilterState>(std::make_shared<std::atomic<uint32_t>>(3),
                                                 std::make_shared<Throughput>());
  state->set_peer_id(2);
  // Carriers are judged by the gate (below), not by their sender id.
  state->set_carrier_gate([](uint32_t, const ZCPacket&) { return true; });
  struct Case {
    const char* name;
    uint32_t from;
    PacketType type;
    uint8_t forward_counter;
    bool accepted;
  } cases[] = {
      {"own packet of the neighbour", 2, PacketType::Data, 1, true},
      {"another sender, not relayed", 1, PacketType::Data, 1, false},
      {"another sender, counter 0", 1, PacketType::RpcReq, 0, false},
      {"relayed packet of another sender", 1, PacketType::Data, 2, true},
      {"claims to come from this node", 3, PacketType::Data, 2, false},
      {"this node's ping coming back", 3, PacketType::Pong, 1, true},
      {"foreign-network carrier", 9, PacketType::ForeignNetworkPacket, 1, true},
  };
  uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ZCPacket::new_with_payload(std::vector<uint8_t>(8, 1));
    p.fill_peer_manager_hdr(c.from, 3, c.type);
    p.mut_peer_manager_header()->set_forward_counter(c.forward_counter);
    EXPECT_EQ(filter_incoming(*state, p), c.accepted);
    refused += c.accepted ? 0 : 1;
    EXPECT_EQ(state->drops.get(DropReason::SpoofedSender), refused);
  }
}

// A relayed packet goes on only when the connection's gate places its
// peer on a way from the named sender; what is not relayed, keep-alives and
// carriers never ask the gate.
TEST(HubMend, ConnectionAsksItsGateForRelayedSenders) {
  constexpr uint32_t kMe = 3, kNeighbour = 2, kOnPath = 5, kOffPath = 6;
  ConnFilterState state(std::make_shared<std::atomic<uint32_t>>(kMe), std::make_shared<Throughput>());
  state.set_peer_id(kNeighbour);
  state.set_carrier_gate([](uint32_t, const ZCPacket&) { return true; });
  std::vector<std::pair<uint32_t, uint32_t>> asked;
  state.set_relayed_gate([&](uint32_t via, uint32_t from) {
    asked.emplace_back(via, from);
    return from == kOnPath;
  });
  struct Case {
    const char* name;
    uint32_t from;
    PacketType type;
    uint8_t forward_counter;
    bool accepted;
    bool asks;
  } cases[] = {
      {"relayed data of a sender behind the neighbour", kOnPath, PacketType::Data, 2, true, true},
      {"relayed data of a sender off the neighbour's ways", kOffPath, PacketType::Data, 2, false, true},
      {"relayed RPC of a sender off the neighbour's ways", kOffPath, PacketType::RpcReq, 5, false, true},
      {"the neighbour's own packet, relayed by nobody", kNeighbour, PacketType::Data, 1, true, false},
      {"the neighbour's own packet with a high counter", kNeighbour, PacketType::Data, 4, true, false},
      {"foreign-network carrier", kOffPath, PacketType::ForeignNetworkPacket, 2, true, false},
  };
  uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    auto p = ZCPacket::new_with_payload(std::vector<uint8_t>(8, 1));
    p.fill_peer_manager_hdr(c.from, kMe, c.type);
    p.mut_peer_manager_header()->set_forward_counter(c.forward_counter);
    EXPECT_EQ(filter_incoming(state, p), c.accepted);
    refused += c.accepted ? 0 : 1;
    EXPECT_EQ(state.drops.get(DropReason::OffPathSender), refused);
    if (c.asks) {
      EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{{kNeighbour, c.from}}));
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }
  EXPECT_EQ(state.drops.get(DropReason::SpoofedSender), 0u);
}

// A foreign-network carrier is sealed hop by hop on a secured connection
// whatever ids it names, and then goes on only as the connection's gate
// says; without a gate, only one passing through to another node does.
TEST(HubMend, ConnectionPutsCarriersThroughItsGate) {
  constexpr uint32_t kMe = 3, kNeighbour = 2;
  auto session = std::make_shared<PeerSession>(async::system_clock());
  session->dg().install(1, crypto::SecretKey32::random(), 0);
  auto carrier = [](uint32_t to) {
    auto inner = ZCPacket::new_with_payload(std::vector<uint8_t>(8, 1));
    inner.fill_peer_manager_hdr(11, 12, PacketType::RpcReq);
    auto c = ZCPacket::new_for_foreign_network("veh", 12, inner);
    c.fill_peer_manager_hdr(40, to, PacketType::ForeignNetworkPacket);
    return c;
  };
  struct Case {
    const char* name;
    bool secured;
    std::optional<bool> gate;  // none: no gate installed
    uint32_t to;
    bool sealed;
    bool accepted;
    std::optional<DropReason> reason;
  } cases[] = {
      {"sealed, gate agrees", true, true, kMe, true, true, std::nullopt},
      {"sealed, gate refuses", true, false, kMe, true, false, DropReason::CarrierRefused},
      {"unsealed on a secured connection", true, true, kMe, false, false, DropReason::Unsealed},
      {"no gate, addressed here", false, std::nullopt, kMe, false, false, DropReason::CarrierRefused},
      {"no gate, passing through", false, std::nullopt, 9, false, true, std::nullopt},
      {"gate refuses on a connection without session", false, false, 9, false, false, DropReason::CarrierRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnFilterState state(std::make_shared<std::atomic<uint32_t>>(kMe), std::make_shared<Throughput>());
    state.set_peer_id(kNeighbour);
    if (c.secured) state.set_session(session);
    uint32_t asked_via = 0;
    if (c.gate) {
      state.set_carrier_gate([&asked_via, ok = *c.gate](uint32_t via, const ZCPacket& p) {
        asked_via = via;
        EXPECT_FALSE(p.try_peer_manager_header()->is_encrypted());  // opened before it is judged
        return ok;
      });
    }
    auto p = carrier(c.to);
    if (c.sealed) ASSERT_TRUE(secure_encrypt(session->dg(), kNeighbour, kMe, p, SealLayer::Hop));
    EXPECT_EQ(filter_incoming(state, p), c.accepted);
    if (c.gate && (!c.secured || c.sealed)) EXPECT_EQ(asked_via, kNeighbour);
    if (c.reason) EXPECT_EQ(state.drops.get(*c.reason), 1u);
    EXPECT_EQ(state.drops.total(), c.reason ? 1u : 0u);
  }
  // Sending, the filter seals a carrier with the connection's session.
  ConnFilterState out(std::make_shared<std::atomic<uint32_t>>(kMe), std::make_shared<Throughput>());
  out.set_peer_id(kNeighbour);
  out.set_session(session);
  auto p = carrier(kNeighbour);
  ASSERT_TRUE(filter_outgoing(out, p));
  EXPECT_TRUE(p.try_peer_manager_header()->is_encrypted());
}

TEST(HubMend, DecompressionIsBoundedByTheHeaderLength) {
  const std::vector<uint8_t> raw(1000, 'x');
  auto compressed = [&] {
    auto p = ZCPacket::new_with_payload(raw);
    p.fill_peer_manager_hdr(1, 2, PacketType::Data);
    EXPECT_TRUE(tunnel::compress_packet(p, tunnel::CompressorAlgo::ZstdDefault));
    EXPECT_TRUE(p.try_peer_manager_header()->is_compressed());
    return p;
  };
  struct Case {
    const char* name;
    uint32_t len;
    std::string want;  // empty: succeeds
  } cases[] = {
      {"exact", 1000, ""},
      {"frame longer than announced", 100,
       "Decompressed length mismatch: decompressed len exceeds pm header len 100"},
      {"frame shorter than announced", 5000, "Decompressed length mismatch: decompressed len 1000 != pm header len 5000"},
      {"announced past the ceiling", 64u << 20,
       "Decompressed length mismatch: pm header len 67108864 above limit 16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = compressed();
    p.mut_peer_manager_header()->set_len(c.len);
    auto r = PacketHub::decompress_packet(p);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().full_text();
      EXPECT_EQ(p.payload().size(), raw.size());
      EXPECT_FALSE(p.try_peer_manager_header()->is_compressed());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_TRUE(p.try_peer_manager_header()->is_compressed());
    }
  }
}

// Node 1 sends to 3 (no exit node) and to 4 (1 is its exit node), directly.
TEST_F(HubNet, DataIsDeliveredOnlyFromItsSendersAddresses) {
  add_node(1, addr(1));
  add_node(3, addr(3));
  add_node(4, addr(4) + "exit_nodes = [\"10.1.2.1\"]\n");
  link(1, 3);
  link(1, 4);
  ASSERT_TRUE(converge());
  struct Case {
    const char* src;
    uint32_t to;
    bool delivered;
  } cases[] = {
      {"10.1.2.1", 3, true},   // the sender's own address
      {"10.1.2.9", 3, false},  // nobody's
      {"10.1.2.4", 3, false},  // another peer's
      {"10.1.2.3", 3, false},  // the receiver's own
      {"127.0.0.1", 3, false},
      {"8.8.8.8", 3, false},
      {"8.8.8.8", 4, true},  // from the receiver's exit node
      {"127.0.0.1", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " to " + std::to_string(c.to));
    const auto dst = "10.1.2." + std::to_string(c.to);
    const uint64_t refused = nodes.at(c.to).pm->hub().drops().get(HubDrop::SourceRefused);
    ASSERT_TRUE(tessarin::test::run_until_done(
        io, nodes.at(1).pm->send_msg_by_ip(ip_packet(c.src, dst), asio::ip::make_address(dst), false)));
    rpc::test::settle(io);
    EXPECT_EQ(take_nic(c.to).size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(nodes.at(c.to).pm->hub().drops().get(HubDrop::SourceRefused), refused + (c.delivered ? 0 : 1));
  }
}

TEST_F(HubNet, UnsealedPacketsAreDroppedWhileEncryptionIsOn) {
  add_node(1, addr(1));
  add_node(3, addr(3));
  link(1, 3);
  ASSERT_TRUE(converge());
  struct Case {
    const char* name;
    PacketType type;
    bool sealed;
    uint32_t from;
    std::optional<HubDrop> counted;  // none: delivered
  } cases[] = {
      {"plain data", PacketType::Data, false, 1, HubDrop::Unsealed},
      {"plain rpc", PacketType::RpcReq, false, 1, HubDrop::Unsealed},
      {"sealed data of an unknown source", PacketType::Data, true, 1, HubDrop::SourceRefused},
      {"plain handshake passes the gate", PacketType::HandShake, false, 1, HubDrop::Unhandled},
      // Only this node's own loopback carries its id: connections refuse it.
      {"plain data from this node itself", PacketType::Data, false, 3, std::nullopt},
  };
  auto& hub = nodes.at(3).pm->hub();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = c.counted ? hub.drops().get(*c.counted) : 0;
    const uint64_t total = hub.drops().total();
    // Relayed by a neighbour that is not its sender: the connection filter
    // has nothing to say about it.
    auto p = ip_packet("10.1.2.200", "10.1.2.3");
    p.fill_peer_manager_hdr(c.from, 3, c.type);
    if (c.sealed) {
      ASSERT_TRUE(nodes.at(1).pm->hub().seal(p, packed()));
    }
    p.mut_peer_manager_header()->set_forward_counter(2);
    ASSERT_TRUE(nodes.at(3).chan->try_send(std::move(p)));
    rpc::test::settle(io);
    if (c.counted) {
      EXPECT_EQ(hub.drops().get(*c.counted), before + 1);
    }
    EXPECT_EQ(hub.drops().total(), total + (c.counted ? 1 : 0));
    EXPECT_EQ(take_nic(3).size(), c.counted ? 0u : 1u);
  }
}

// Seals with the network's cipher until told to fail.
class FailingCipher final : public PacketCipher {
 public:
  explicit FailingCipher(const node::GlobalCtx& ctx) {
    const auto k128 = ctx.derive_key_128();
    const auto k256 = ctx.derive_key_256();
    inner_ = create_encryptor(kAlgoAesGcm, k128, k256);
  }
  Result<void> encrypt(ZCPacket& packet) override {
    if (fail) return make_error("cipher broken");
    return inner_->encrypt(packet);
  }
  Result<void> decrypt(ZCPacket& packet) override { return inner_->decrypt(packet); }
  std::string_view name() const override { return "failing"; }
  static inline std::atomic<bool> fail{false};

 private:
  std::shared_ptr<PacketCipher> inner_;
};

TEST_F(HubNet, CipherFailureDropsThePacketInsteadOfSendingItClear) {
  auto failing = [](const node::GlobalCtx& ctx) { return std::make_shared<FailingCipher>(ctx); };
  FailingCipher::fail = false;
  add_node(1, addr(1), failing);
  add_node(3, addr(3), failing);
  link(1, 3);
  ASSERT_TRUE(converge());
  FailingCipher::fail = true;
  auto& hub = nodes.at(1).pm->hub();
  const uint64_t rx_before = counter(3, "traffic_packets_self_rx");

  auto r = tessarin::test::run_until_done(io, nodes.at(1).pm->send_msg_by_ip(ip_packet("10.1.2.1", "10.1.2.3"),
                                                                               asio::ip::make_address("10.1.2.3"), true));
  ASSERT_FALSE(r);
  EXPECT_EQ(hub.drops().get(HubDrop::CipherFailed), 1u);

  // A packet of this node's own that comes back through its channel to be
  // forwarded is sealed there; failing, it stays here.
  auto p = ip_packet("10.1.2.1", "10.1.2.3");
  p.fill_peer_manager_hdr(1, 3, PacketType::Data);
  ASSERT_TRUE(nodes.at(1).chan->try_send(std::move(p)));
  rpc::test::settle(io);
  EXPECT_EQ(hub.drops().get(HubDrop::CipherFailed), 2u);
  EXPECT_EQ(counter(3, "traffic_packets_self_rx"), rx_before);
  EXPECT_TRUE(take_nic(3).empty());
  FailingCipher::fail = false;
}

// Hands data on with `flag` set, as a consumer that changed a packet back
// into a sealed form would.
class ResealingFilter final : public PeerPacketFilter {
 public:
  asio::awaitable<std::optional<ZCPacket>> try_process_packet_from_peer(ZCPacket packet) override {
    if (auto h = packet.mut_peer_manager_header(); h && h->packet_type() == uint8_t(PacketType::Data)) {
      h->set_flags(h->flags() | flag.load());
    }
    co_return std::optional<ZCPacket>(std::move(packet));
  }
  std::atomic<uint8_t> flag{0};
};

// Data still sealed or compressed at the adapter stage never reaches the
// adapter, and is counted.
TEST_F(HubNet, DataStillSealedAtTheAdapterIsDroppedAndCounted) {
  add_node(1, addr(1));
  add_node(3, addr(3));
  link(1, 3);
  ASSERT_TRUE(converge());
  (void)take_nic(3);
  struct Case {
    const char* name;
    uint8_t flag;
    std::optional<HubDrop> counted;  // none: delivered
  } cases[] = {
      {"opened", 0, std::nullopt},
      {"still encrypted", tunnel::PeerFlags::kEncrypted, HubDrop::DecryptFailed},
      {"still compressed", tunnel::PeerFlags::kCompressed, HubDrop::DecompressFailed},
  };
  auto filter = std::make_shared<ResealingFilter>();
  tessarin::test::run_until_done(io, nodes.at(3).pm->add_packet_process_pipeline(filter));
  auto& hub = nodes.at(3).pm->hub();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    filter->flag = c.flag;
    const uint64_t before = c.counted ? hub.drops().get(*c.counted) : 0;
    const uint64_t total = hub.drops().total();
    ASSERT_TRUE(tessarin::test::run_until_done(
        io, nodes.at(1).pm->send_msg_by_ip(ip_packet("10.1.2.1", "10.1.2.3"), asio::ip::make_address("10.1.2.3"), false)));
    rpc::test::settle(io);
    EXPECT_EQ(take_nic(3).size(), c.counted ? 0u : 1u);
    if (c.counted) EXPECT_EQ(hub.drops().get(*c.counted), before + 1);
    EXPECT_EQ(hub.drops().total(), total + (c.counted ? 1 : 0));
  }
}

// A packet this node sends to itself while its own receive queue is full is
// dropped and counted at once; nothing is left waiting to push it in later.
TEST_F(HubNet, PacketToItselfOnAFullQueueIsDroppedAndCountedAtOnce) {
  add_node(1, addr(1));
  auto& n = nodes.at(1);
  auto& hub = n.pm->hub();
  const uint64_t full = hub.drops().get(HubDrop::NextHopFull);
  auto r = tessarin::test::run_until_done(io, [&]() -> asio::awaitable<CoreResult<void>> {
    // Filled and sent in one step: the hub's reader gets no turn between.
    // The fillers are plaintext from a stranger, dropped as unsealed.
    for (;;) {
      auto filler = ip_packet("10.1.2.9", "10.1.2.1", "filler");
      filler.fill_peer_manager_hdr(9, 1, PacketType::Data);
      if (!n.chan->try_send(std::move(filler))) break;
    }
    auto p = ip_packet("10.1.2.1", "10.1.2.1", "to itself");
    p.fill_peer_manager_hdr(1, 1, PacketType::Data);
    co_return co_await hub.send_msg(std::move(p), 1);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), next_hop_full());
  EXPECT_EQ(hub.drops().get(HubDrop::NextHopFull), full + 1);
  // The reader drains the queue; nothing follows the fillers in.
  rpc::test::settle(io);
  EXPECT_TRUE(take_nic(1).empty());
  EXPECT_EQ(hub.drops().get(HubDrop::NextHopFull), full + 1);
}

TEST_F(HubNet, RpcToAPublicServerIsPlainOnlyWhenItIsNotOurOwnPeer) {
  add_node(1, addr(1));
  add_node(2, addr(2));
  link(1, 2);
  auto flags = nodes.at(2).ctx->get_feature_flags();
  flags.is_public_server = true;
  nodes.at(2).ctx->set_feature_flags(flags);
  run_for(5s);
  auto& pm = *nodes.at(1).pm;
  const auto info = pm.peer_map().get_route_peer_info(2);
  ASSERT_TRUE(info && info->feature_flag && info->feature_flag->is_public_server);
  // Its handshake proved the network secret: the claim changes nothing.
  const auto& hub = pm.hub();
  EXPECT_EQ(hub.router().rpc_out(hub.view(), 2).seal, Seal::Network);
}

}  // namespace
}  // namespace tessarin::peers::test
