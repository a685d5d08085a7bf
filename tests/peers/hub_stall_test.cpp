// A neighbour that stops reading: the relay drops what queues up for it and
// counts the drops in its statistics, while every other destination, the relay itself and
// control traffic keep moving.
#include "hub_net.h"
#include "base/checksum.h"
#include "platform/tun_offload.h"

namespace tessarin::peers::test {
namespace {

std::string addr(uint32_t id) { return "ipv4 = \"10.1.2." + std::to_string(id) + "/24\"\n"; }
std::string ip_of(uint32_t id) { return "10.1.2." + std::to_string(id); }

// 1, 3 and 4 hang off relay 2; 3 stops reading its link while `stalled`.
class Stall : public HubNet {
 protected:
  void SetUp() override {
    for (uint32_t id : {1u, 2u, 3u, 4u}) add_node(id, addr(id));
    link(1, 2);
    link(2, 3, at_3);
    link(2, 4);
    ASSERT_TRUE(converge());
  }

  // Sends `count` packets from `from` to `to`, a few at a time, as an
  // adapter would.
  void flood(uint32_t from, uint32_t to, int count) {
    tessarin::test::start(io, [this, from, to, count]() -> asio::awaitable<void> {
      auto pm = nodes.at(from).pm;
      for (int i = 0; i < count; ++i) {
        (void)co_await pm->send_msg_by_ip(ip_packet(ip_of(from), ip_of(to), "flood"), asio::ip::make_address(ip_of(to)),
                                          true);
        if (i % 32 == 31) co_await clock->sleep_for(1ms);
      }
    });
  }

  std::vector<std::string> bodies(uint32_t id) {
    std::vector<std::string> out;
    for (const auto& p : take_nic(id)) out.push_back(body_of(p));
    return out;
  }

  std::shared_ptr<LinkWatch> at_3 = std::make_shared<LinkWatch>();
};

TEST_F(Stall, OtherDestinationsTheRelayAndControlKeepMovingPastAStalledNeighbour) {
  at_3->stalled.store(true);
  flood(1, 3, 1500);
  run_for(2s);
  (void)take_nic(2);
  (void)take_nic(4);

  for (uint32_t to : {2u, 4u}) flood(1, to, 1);
  run_for(500ms);
  EXPECT_EQ(bodies(2), std::vector<std::string>{"flood"}) << "the relay's own packet";
  EXPECT_EQ(bodies(4), std::vector<std::string>{"flood"}) << "another destination behind the relay";
  const uint64_t full = nodes.at(2).pm->hub().drops().get(HubDrop::NextHopFull);
  EXPECT_GT(full, 0u);
  EXPECT_EQ(nodes.at(2)
                .ctx->get_stats_manager()
                ->get_counter("traffic_packets_dropped", {{"reason", "next_hop_full"}, {"network_name", "net"}})
                .get(),
            full);

  // Route sync and keep-alives still run: after a few more seconds every
  // node still has its routes, and 4 still reaches 1.
  run_for(5s);
  EXPECT_TRUE(nodes.at(4).route->get_next_hop_with_policy(1, NextHopPolicy::LeastHop));
  flood(4, 1, 1);
  run_for(500ms);
  EXPECT_EQ(bodies(1), std::vector<std::string>{"flood"});

  // Once it reads again, the stalled node gets new traffic.
  at_3->stalled.store(false);
  run_for(2s);
  (void)take_nic(3);
  flood(1, 3, 1);
  run_for(500ms);
  EXPECT_EQ(bodies(3), std::vector<std::string>{"flood"});
}


// A TCP super-packet from the adapter, `segments` segments of 1000 bytes:
// the IP packet, then its offload header (little-endian).
std::vector<uint8_t> super_packet(const std::string& src, const std::string& dst, size_t segments) {
  std::vector<std::vector<uint8_t>> segs;
  for (size_t i = 0; i < segments; ++i) {
    const tessarin::test::Tcp tcp{40000, 80, uint32_t(1 + i * 1000), 0, tessarin::test::kTcpAck, 1000};
    auto s = tessarin::test::ipv4_packet({src, dst, kIpProtoTcp, 0, 0, /*header_checksum=*/true},
                                         tessarin::test::tcp_segment(tcp, std::vector<uint8_t>(1000, 'x')));
    tessarin::test::fill_transport_checksum(s);
    segs.push_back(std::move(s));
  }
  std::vector<std::span<const uint8_t>> spans(segs.begin(), segs.end());
  platform::TunSegments frames;
  platform::coalesce_tun_packets(spans, frames);
  EXPECT_EQ(frames.segments.size(), 1u);
  const auto frame = std::span<const uint8_t>(frames.out).subspan(frames.segments[0].first, frames.segments[0].second);
  std::vector<uint8_t> out(frame.begin() + platform::kVnetHdrSize, frame.end());
  out.resize(out.size() + platform::kVnetHdrSize);
  platform::store_vnet_hdr_le(out.data() + out.size() - platform::kVnetHdrSize, platform::load_vnet_hdr(frame.data()));
  return out;
}

// Node 1 cuts super-packets for a neighbour that stops reading: every piece
// either arrives once it reads again or is counted as dropped, and pieces
// behind a dropped one still go out when there is room.
class CutStall : public HubNet {
 protected:
  void SetUp() override {
    for (uint32_t id : {1u, 2u}) add_node(id, addr(id));
    link(1, 2, at_2);
    ASSERT_TRUE(converge());
  }
  std::shared_ptr<LinkWatch> at_2 = std::make_shared<LinkWatch>();
};

TEST_F(CutStall, EveryPieceOfACutSuperPacketArrivesOrIsCounted) {
  constexpr size_t kSuperPackets = 12, kSegments = 40;
  at_2->stalled.store(true);
  tessarin::test::start(io, [this]() -> asio::awaitable<void> {
    auto pm = nodes.at(1).pm;
    for (size_t i = 0; i < kSuperPackets; ++i) {
      (void)co_await pm->send_msg_by_ip(tunnel::ZCPacket::new_with_payload(super_packet(ip_of(1), ip_of(2), kSegments)),
                                        asio::ip::make_address(ip_of(2)), true, tunnel::PacketType::DataGso);
    }
  });
  run_for(1s);
  at_2->stalled.store(false);
  run_for(2s);
  const size_t arrived = take_nic(2).size();
  const uint64_t dropped = nodes.at(1).pm->hub().drops().get(HubDrop::NextHopFull);
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(arrived, 0u);
  EXPECT_EQ(arrived + dropped, kSuperPackets * kSegments);
}

}  // namespace
}  // namespace tessarin::peers::test
