// The ICMP proxy's own-address answer on a node without an adapter, and the
// requests it leaves to others.
#include <gtest/gtest.h>

#include "gateway/fake_host.h"
#include "gateway/icmp_proxy.h"
#include "support/co_run.h"

namespace tessarin::gateway {
namespace {

namespace ip = boost::asio::ip;

std::vector<uint8_t> echo_request(uint16_t id, uint16_t seq, size_t data) {
  std::vector<uint8_t> m(8 + data);
  m[0] = 8;
  store_u16_be(m.data() + 4, id);
  store_u16_be(m.data() + 6, seq);
  for (size_t i = 0; i < data; ++i) m[8 + i] = uint8_t(i);
  store_u16_be(m.data() + 2, internet_checksum(m));
  return m;
}

TEST(IcmpProxy, AnswersPingsToTheOwnAddressWithoutAnAdapter) {
  boost::asio::io_context io;
  auto clock = std::make_shared<async::FakeClock>();
  auto host = std::make_shared<fake::FakeHost>(clock);
  host->adapterless = true;
  host->own(7, "10.144.0.2");
  auto proxy = std::make_shared<IcmpProxy>(io.get_executor(), host, std::make_shared<CidrSet>(), GatewayOptions{});
  ASSERT_TRUE(proxy->start());  // without the raw socket when it may not be opened

  const auto req = echo_request(0x1234, 9, 1500);  // more than one reply piece
  auto left = ::tessarin::test::run_until_done(
      io, proxy->try_process_packet_from_peer(
              fake::peer_packet(7, 1, fake::ipv4_packet("10.144.0.2", "10.144.0.1", kProtoIcmp, req))));
  EXPECT_FALSE(left);
  ASSERT_EQ(host->sent.size(), 2u);
  std::vector<uint8_t> reply;
  for (const auto& s : host->sent) {
    EXPECT_EQ(s.peer, 7u);
    EXPECT_EQ(ip::address_v4(load_u32_be(s.ip.data() + 12)).to_string(), "10.144.0.1");
    EXPECT_EQ(ip::address_v4(load_u32_be(s.ip.data() + 16)).to_string(), "10.144.0.2");
    EXPECT_EQ(internet_checksum(std::span<const uint8_t>(s.ip).first(20)), 0);
    reply.insert(reply.end(), s.ip.begin() + 20, s.ip.end());
  }
  ASSERT_EQ(reply.size(), req.size());
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(load_u16_be(reply.data() + 4), 0x1234);
  EXPECT_EQ(load_u16_be(reply.data() + 6), 9);
  EXPECT_TRUE(std::equal(reply.begin() + 8, reply.end(), req.begin() + 8));
  EXPECT_EQ(internet_checksum(reply), 0);

  // A request for an address nobody proxies, and an echo reply from a peer,
  // go on to the next consumer.
  for (const auto& ipp : {fake::ipv4_packet("10.144.0.2", "10.144.0.9", kProtoIcmp, echo_request(1, 1, 8)),
                          fake::ipv4_packet("10.144.0.2", "10.144.0.1", kProtoIcmp, [] {
                            auto m = echo_request(1, 1, 8);
                            m[0] = 0;
                            return m;
                          }())}) {
    EXPECT_TRUE(::tessarin::test::run_until_done(io, proxy->try_process_packet_from_peer(fake::peer_packet(7, 1, ipp))));
  }
  // A source that is not the sender's gets no answer.
  EXPECT_FALSE(::tessarin::test::run_until_done(
      io, proxy->try_process_packet_from_peer(fake::peer_packet(
              9, 1, fake::ipv4_packet("10.144.0.2", "10.144.0.1", kProtoIcmp, echo_request(2, 2, 8))))));
  EXPECT_EQ(host->sent.size(), 2u);
  proxy->stop();
  ::tessarin::test::drain(io);
}

// Dropped while its receive task waits on the raw socket (where this process
// may open one): the task holds the proxy only weakly.
TEST(IcmpProxy, GoesWithItsLastOwnerWhileAReceiveWaits) {
  boost::asio::io_context io;
  auto host = std::make_shared<fake::FakeHost>(std::make_shared<async::FakeClock>());
  host->adapterless = true;
  auto proxy = std::make_shared<IcmpProxy>(io.get_executor(), host, std::make_shared<CidrSet>(), GatewayOptions{});
  ASSERT_TRUE(proxy->start());
  ::tessarin::test::drain(io);
  const std::weak_ptr<IcmpProxy> weak = proxy;
  proxy.reset();
  EXPECT_TRUE(weak.expired());
  ::tessarin::test::drain(io);
}

}  // namespace
}  // namespace tessarin::gateway
