// Batched receives of the UDP datagram transport: one call takes what is
// waiting, each datagram in its own slot with its sender; one longer than a
// slot is dropped, not cut.
#include "tunnel/quic/datagram.h"

#include <sys/socket.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tunnel/socket_setup.h"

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

// The receive loop waits before it reads once a read emptied the queue; a
// datagram that came in between must still end the wait.
TEST(UdpDatagramTransport, WaitingBatchSeesWhatCameBeforeTheWait) {
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  UdpDatagramTransport t(udp::socket(io, udp::endpoint(loopback, 0)));
  udp::socket peer(io, udp::endpoint(loopback, 0));
  const auto to = t.local_addr()->udp();
  constexpr size_t kSlot = 64;
  std::vector<uint8_t> storage(2 * kSlot);
  std::vector<BatchDatagram> got;
  auto send = [&](uint8_t v) { peer.send_to(asio::buffer(std::vector<uint8_t>(8, v)), to); };
  auto take = [&](bool drained) -> Result<bool, std::error_code> {
    auto f = asio::co_spawn(io, t.recv_batch(storage, kSlot, got, drained), asio::use_future);
    io.restart();
    io.run_for(std::chrono::seconds(10));  // a generous bound on a wait that must end at once
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      t.close();  // let the stuck wait end
      io.restart();
      io.run();
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    return f.get();
  };

  // The socket has not been read yet: the reactor has seen no edge for it.
  send(1);
  send(2);
  send(3);
  auto full = take(true);
  ASSERT_TRUE(full);
  EXPECT_TRUE(*full);  // both slots used: more may wait
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].bytes[0], 2);

  auto rest = take(false);
  ASSERT_TRUE(rest);
  EXPECT_FALSE(*rest);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes[0], 3);

  // Emptied, then a datagram arrives and the reactor polls (consuming the
  // socket's edge with nobody waiting) before the next wait begins.
  send(4);
  asio::steady_timer tick(io, std::chrono::milliseconds(1));
  tick.async_wait([](auto) {});
  io.restart();
  io.run();
  auto late = take(true);
  ASSERT_TRUE(late);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes[0], 4);
}

// Past the system's limit when privileged, else up to it; never below what
// was asked where the limit allows it.
TEST(DatagramBuffers, GrowToTheAskedSizeWithinWhatTheSystemAllows) {
  asio::io_context io;
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  constexpr int kAsk = 1 << 20;
  grow_datagram_buffers(sock.native_handle(), kAsk);
  auto limit = [](const char* path) {
    long v = 0;
    std::ifstream(path) >> v;
    return v;
  };
  const struct {
    int opt;
    const char* limit_path;
  } cases[] = {{SO_RCVBUF, "/proc/sys/net/core/rmem_max"}, {SO_SNDBUF, "/proc/sys/net/core/wmem_max"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit_path);
    int got = 0;
    socklen_t len = sizeof got;
    ASSERT_EQ(::getsockopt(sock.native_handle(), SOL_SOCKET, c.opt, &got, &len), 0);
    EXPECT_GE(got, std::min<long>(kAsk, limit(c.limit_path)));
  }
}

}  // namespace
}  // namespace tessarin::tunnel::quic
