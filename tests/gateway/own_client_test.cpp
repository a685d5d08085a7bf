// The NIC-side turn of a stream to the node's own address: the node's socket
// toward the client becomes the client toward the service, the service's
// reply becomes the client's answer to the socket, both sent to the node
// itself with checksums that verify; everything else passes untouched.
#include <gtest/gtest.h>

#include "gateway/fake_host.h"
#include "gateway/ipv4.h"
#include "gateway/own_client.h"

namespace tessarin::gateway {
namespace {

namespace ip = boost::asio::ip;
constexpr uint8_t kSyn = 0x02, kAck = 0x10;
constexpr uint32_t kMe = 1;

tunnel::ZCPacket from_adapter(const std::vector<uint8_t>& bytes) {
  auto p = tunnel::ZCPacket::new_with_payload(bytes);
  p.fill_peer_manager_hdr(kMe, 0, tunnel::PacketType::Data);
  return p;
}

struct Seen {
  std::string src;
  uint16_t sport;
  std::string dst;
  uint16_t dport;
};

TEST(OwnAddressClients, TurnsAPairsSegmentsAroundAndLeavesTheRest) {
  auto clock = std::make_shared<async::FakeClock>();
  auto own = std::make_shared<OwnAddressClients>(kMe, clock, nullptr);
  // The node's socket 10.149.0.1:50000 stands for client 10.149.0.9:40000
  // of the service on port 7778.
  own->add_pair(ip::make_address_v4("10.149.0.1"), 50000, ip::tcp::endpoint(ip::make_address("10.149.0.9"), 40000),
                7778);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<Seen> after;  // none: untouched
  };
  const std::vector<Case> cases = {
      {"the socket's syn reaches the service from the client",
       fake::tcp_segment("10.149.0.1", 50000, "10.149.0.9", 7778, kSyn, 1, 0),
       Seen{"10.149.0.9", 40000, "10.149.0.1", 7778}},
      {"the socket's data", fake::tcp_segment("10.149.0.1", 50000, "10.149.0.9", 7778, kAck, 2, 9, "hello"),
       Seen{"10.149.0.9", 40000, "10.149.0.1", 7778}},
      {"the service's reply reaches the socket from the client",
       fake::tcp_segment("10.149.0.1", 7778, "10.149.0.9", 40000, kSyn | kAck, 8, 2, "hi"),
       Seen{"10.149.0.9", 7778, "10.149.0.1", 50000}},
      {"another port of the client", fake::tcp_segment("10.149.0.1", 7778, "10.149.0.9", 40001, kAck, 8, 2),
       std::nullopt},
      {"another client", fake::tcp_segment("10.149.0.1", 50000, "10.149.0.7", 7778, kSyn, 1, 0), std::nullopt},
      {"another service port", fake::tcp_segment("10.149.0.1", 50000, "10.149.0.9", 7779, kSyn, 1, 0),
       std::nullopt},
      {"not from the node's address", fake::tcp_segment("10.149.0.3", 7778, "10.149.0.9", 40000, kAck, 8, 2),
       std::nullopt},
      {"udp", fake::udp_packet("10.149.0.1", 50000, "10.149.0.9", 7778, {1, 2}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = from_adapter(c.bytes);
    EXPECT_EQ(own->process(p), c.after.has_value()) << c.name;
    const auto h = *p.try_peer_manager_header();
    if (!c.after) {
      EXPECT_EQ(std::vector<uint8_t>(p.payload().begin(), p.payload().end()), c.bytes) << c.name;
      EXPECT_EQ(h.to_peer_id(), 0u) << c.name;
      EXPECT_FALSE(h.is_no_proxy()) << c.name;
      continue;
    }
    const auto seg = parse_tcp(p.payload());
    ASSERT_TRUE(seg) << c.name;
    EXPECT_EQ(seg->src.to_string(), c.after->src) << c.name;
    EXPECT_EQ(seg->sport, c.after->sport) << c.name;
    EXPECT_EQ(seg->dst.to_string(), c.after->dst) << c.name;
    EXPECT_EQ(seg->dport, c.after->dport) << c.name;
    EXPECT_TRUE(test::ipv4_checksums_ok(p.payload())) << c.name;
    // To the node itself, and no proxy there takes it: it goes to the adapter.
    EXPECT_EQ(h.to_peer_id(), kMe) << c.name;
    EXPECT_TRUE(h.is_no_proxy()) << c.name;
  }
}

TEST(OwnAddressClients, AReleasedPairTurnsPacketsUntilANewOneTakesItsPlace) {
  auto clock = std::make_shared<async::FakeClock>();
  auto own = std::make_shared<OwnAddressClients>(kMe, clock, nullptr);
  const auto client = ip::tcp::endpoint(ip::make_address("10.149.0.9"), 40000);
  own->add_pair(ip::make_address_v4("10.149.0.1"), 50000, client, 7778);
  own->release(50000);
  // The close's last segments still find the pair.
  auto fin = from_adapter(fake::tcp_segment("10.149.0.1", 7778, "10.149.0.9", 40000, kAck | 0x01, 8, 2));
  EXPECT_TRUE(own->process(fin));
  // The same client again, through another socket: the old pair gives way.
  own->add_pair(ip::make_address_v4("10.149.0.1"), 50001, client, 7778);
  EXPECT_EQ(own->pairs(), 1u);
  auto reply = from_adapter(fake::tcp_segment("10.149.0.1", 7778, "10.149.0.9", 40000, kAck, 8, 2));
  ASSERT_TRUE(own->process(reply));
  EXPECT_EQ(parse_tcp(reply.payload())->dport, 50001);
}

}  // namespace
}  // namespace tessarin::gateway
