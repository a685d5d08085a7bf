// Batched receives of the UDP datagram transport: one call takes what is
// waiting, each datagram in its own slot with its sender; one longer than a
// slot is dropped, not cut.
#include "tunnel/quic/datagram.h"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tessarin::tunnel::quic {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

TEST(UdpDatagramTransport, BatchTakesEveryWaitingDatagramInItsSlot) {
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  UdpDatagramTransport t(udp::socket(io, udp::endpoint(loopback, 0)));
  udp::socket a(io, udp::endpoint(loopback, 0)), b(io, udp::endpoint(loopback, 0));
  auto to = t.local_addr()->udp();
  constexpr size_t kSlot = 256;
  struct Sent {
    udp::socket* from;
    size_t len;
  };
  const Sent sent[] = {{&a, 1}, {&b, kSlot}, {&a, kSlot + 1}, {&b, 0}, {&a, 100}};
  for (size_t i = 0; i < std::size(sent); ++i) {
    std::vector<uint8_t> d(sent[i].len, uint8_t(i));
    sent[i].from->send_to(asio::buffer(d), to);
  }
  // Loopback delivers within the send; the retries only guard a slow host.
  std::vector<uint8_t> storage(5 * 8 * kSlot);
  std::vector<BatchDatagram> got, part;
  for (int attempt = 0; attempt < 5 && got.size() < 4; ++attempt) {
    std::span<uint8_t> buf(storage.data() + attempt * 8 * kSlot, 8 * kSlot);
    if (t.try_recv_batch(buf, kSlot, part)) got.insert(got.end(), part.begin(), part.end());
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(got.size(), 4u);  // the one over the slot is gone
  size_t k = 0;
  for (size_t i = 0; i < std::size(sent); ++i) {
    if (sent[i].len > kSlot) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(got[k].bytes.size(), sent[i].len);
    EXPECT_TRUE(std::all_of(got[k].bytes.begin(), got[k].bytes.end(), [&](uint8_t v) { return v == i; }));
    EXPECT_EQ(got[k].from, SocketAddr::from(sent[i].from->local_endpoint()));
    ++k;
  }
  auto empty = t.try_recv_batch(storage, kSlot, got);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), std::errc::operation_would_block);
}

}  // namespace
}  // namespace tessarin::tunnel::quic
