// The UDP tunnel's batched socket calls: every way of sending and receiving
// (segmentation and receive offloads, sendmmsg/recvmmsg, one datagram per
// call) carries bursts of mixed sizes for several connections of one
// listener, whole and in order; a sparse batch's datagrams are copies; each
// run of equal datagrams leaves as one segmentation run.
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/co_run.h"
#include "tunnel/udp_batch.h"
#include "tunnel/udp_tunnel.h"

namespace tessarin::tunnel {
namespace {

namespace asio = boost::asio;

struct OffloadCase {
  const char* name;
  UdpOffloads offloads;
};

const OffloadCase kCases[] = {
    {"offloads", {.gso = true, .gro = true, .mmsg = true}},
    {"mmsg_only", {.gso = false, .gro = false, .mmsg = true}},
    {"one_per_call", {.gso = false, .gro = false, .mmsg = false}},
    {"gso_without_mmsg", {.gso = true, .gro = false, .mmsg = false}},
};

// Runs of equal sizes with shorter ones between them, so a batch holds
// several segmentation runs and each run may end short.
size_t payload_size(size_t i) {
  if (i % 11 == 10) return 37 + i;
  if (i % 17 == 16) return 1;
  return i % 40 < 20 ? 1400 : 900;
}

std::vector<uint8_t> payload_for(uint8_t tunnel, size_t i) {
  std::vector<uint8_t> p(payload_size(i));
  for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(tunnel * 31 + i * 7 + k);
  return p;
}

// Bursts of this many stay well inside a loopback socket's receive buffer,
// so nothing is lost however the in-process tasks interleave.
constexpr size_t kBurst = 40;
constexpr size_t kBursts = 5;

// Sends a burst on each sink, then reads each burst back from its stream.
asio::awaitable<bool> exchange_bursts(std::vector<ZCPacketSink*> sinks, std::vector<ZCPacketStream*> streams) {
  for (size_t b = 0; b < kBursts; ++b) {
    for (size_t t = 0; t < sinks.size(); ++t) {
      for (size_t i = b * kBurst; i < (b + 1) * kBurst; ++i) {
        if (!co_await sinks[t]->feed(ZCPacket::new_with_payload(payload_for(uint8_t(t), i)))) co_return false;
      }
      if (!co_await sinks[t]->flush()) co_return false;
    }
    for (size_t t = 0; t < streams.size(); ++t) {
      for (size_t i = b * kBurst; i < (b + 1) * kBurst; ++i) {
        auto got = co_await streams[t]->next();
        if (!got || !*got) co_return false;
        auto p = (*got)->payload();
        if (std::vector<uint8_t>(p.begin(), p.end()) != payload_for(uint8_t(t), i)) {
          ADD_FAILURE() << "tunnel " << t << " packet " << i << " differs (size " << p.size() << ")";
          co_return false;
        }
      }
    }
  }
  co_return true;
}

class UdpBatchTest : public ::testing::TestWithParam<OffloadCase> {};

TEST_P(UdpBatchTest, BurstsOfMixedSizesArriveWholeAndInOrder) {
  asio::io_context io;
  UdpListenerOptions options;
  options.offloads = GetParam().offloads;
  auto listener = std::make_unique<UdpTunnelListener>(io.get_executor(), *Url::parse("udp://127.0.0.1:0"), options);
  ASSERT_TRUE(test::run_until_done(io, listener->listen()));
  constexpr size_t kTunnels = 2;
  std::vector<StreamPtr> c_streams, s_streams;
  std::vector<SinkPtr> c_sinks, s_sinks;
  for (size_t t = 0; t < kTunnels; ++t) {
    UdpTunnelConnector connector(io.get_executor(), listener->local_url());
    connector.set_offloads(GetParam().offloads);
    auto dialled = test::run_until_done(io, connector.connect());
    ASSERT_TRUE(dialled);
    auto accepted = test::run_until_done(io, listener->accept());
    ASSERT_TRUE(accepted);
    auto [cs, ck] = (*dialled)->split();
    auto [ss, sk] = (*accepted)->split();
    c_streams.push_back(std::move(cs));
    c_sinks.push_back(std::move(ck));
    s_streams.push_back(std::move(ss));
    s_sinks.push_back(std::move(sk));
  }
  auto raw = [](auto& v) {
    std::vector<std::remove_reference_t<decltype(*v[0])>*> out;
    for (auto& p : v) out.push_back(p.get());
    return out;
  };
  EXPECT_TRUE(test::run_until_done(io, exchange_bursts(raw(c_sinks), raw(s_streams))));
  EXPECT_TRUE(test::run_until_done(io, exchange_bursts(raw(s_sinks), raw(c_streams))));
  for (auto reason : {DropReason::Malformed, DropReason::NoConnection, DropReason::RingFull}) {
    EXPECT_EQ(listener->drops().get(reason), 0u) << to_string(reason);
  }
  c_sinks.clear();
  s_sinks.clear();
  listener.reset();
  test::drain(io);
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpBatchTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A batch that filled little of its room hands out copies, so one datagram
// held a while cannot keep the whole batch buffer alive; a well filled one
// hands out views of the buffer.
TEST(UdpBatchReceiverTest, SparseBatchesAreCopiedOutFullOnesAreViews) {
  struct Case {
    size_t datagrams;
    size_t size;
    bool shared;
  };
  const Case cases[] = {{2, 1000, false}, {40, 1400, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagrams);
    asio::io_context io;
    asio::ip::udp::socket rx(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket tx(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    rx.non_blocking(true);  // as the tunnel's sockets are
    udp_detail::UdpBatchReceiver receiver(
        rx, std::make_shared<udp_detail::UdpSocketOffloads>(UdpOffloads{.gso = false, .gro = false, .mmsg = true}));
    for (size_t i = 0; i < c.datagrams; ++i) {
      std::vector<uint8_t> p(c.size, static_cast<uint8_t>(i));
      tx.send_to(asio::buffer(p), rx.local_endpoint());
    }
    std::vector<udp_detail::ReceivedDatagram> got;
    while (got.size() < c.datagrams) ASSERT_FALSE(test::run_until_done(io, receiver.receive(got)));
    ASSERT_EQ(got.size(), c.datagrams);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes.size(), c.size);
      EXPECT_EQ(got[i].bytes[c.size - 1], static_cast<uint8_t>(i));
      EXPECT_EQ(got[i].bytes.ref_count() > 1, c.shared) << i;
    }
  }
}

// Runs of equal datagrams (a super-packet's pieces, the last one shorter)
// leave whole, one segmentation run each, however many fill one send: a run
// broken in two costs the kernel a second pass and the receiver a wake-up.
TEST(UdpBatchSenderTest, EachRunOfEqualDatagramsLeavesWhole) {
  constexpr size_t kRuns = 4, kPieces = 46, kPiece = 300;
  asio::io_context io;
  asio::ip::udp::socket rx(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket tx(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tx.non_blocking(true);
  const int on = 1;
  if (::setsockopt(rx.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) != 0) GTEST_SKIP() << "no UDP GRO";
  const timeval guard{.tv_sec = 10, .tv_usec = 0};  // a lost datagram fails the test instead of hanging it
  ASSERT_EQ(::setsockopt(rx.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard), 0);

  std::vector<ZCPacket> packets;
  for (size_t r = 0; r < kRuns; ++r) {
    for (size_t k = 0; k < kPieces; ++k) {
      const size_t size = k + 1 < kPieces ? kPiece : kPiece / 3;
      packets.push_back(ZCPacket::new_with_payload(std::vector<uint8_t>(size, uint8_t(r))));
    }
  }
  udp_detail::UdpBatchSender sender(tx, std::make_shared<udp_detail::UdpSocketOffloads>(UdpOffloads{}));
  ASSERT_FALSE(test::run_until_done(io, sender.send(packets, rx.local_endpoint())));

  size_t messages = 0, datagrams = 0;
  std::vector<uint8_t> buf(65536);
  while (datagrams < packets.size()) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t len = ::recvmsg(rx.native_handle(), &m, 0);
    ASSERT_GT(len, 0) << "after " << datagrams << " datagrams";
    size_t segment = size_t(len);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        segment = size_t(seg);
      }
    }
    datagrams += (size_t(len) + segment - 1) / segment;
    ++messages;
  }
  EXPECT_EQ(datagrams, packets.size());
  EXPECT_EQ(messages, kRuns);
}

}  // namespace
}  // namespace tessarin::tunnel
