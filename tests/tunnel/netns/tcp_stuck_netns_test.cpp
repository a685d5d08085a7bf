// A TCP tunnel's transport control against the kernel, between two
// namespaces that the test creates, joined by a veth pair: a connection
// whose link went down under data to send reports itself stuck, one with
// nothing to send does not, and a reset on close reaches the far end
// at once, where a graceful end would wait behind the back-off. Needs root.
// The back-off is polled for; nothing asserts on how long it took.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/co_run.h"
#include "support/netns.h"
#include "tunnel/tcp.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel {
namespace {

namespace asio = boost::asio;
using test::run_until_done;

constexpr auto kPollLimit = std::chrono::seconds(30);  // only a guard against hanging

ZCPacket data_packet(uint32_t seq) {
  auto p = ZCPacket::new_with_payload(std::vector<uint8_t>(1000, uint8_t(seq)));
  p.fill_peer_manager_hdr(1, seq, PacketType::Data);
  return p;
}

class TcpStuckNetns : public ::testing::Test {
 protected:
  test::TestNetns near{fmt::format("tsn-tcpa-{}", getpid())};
  test::TestNetns far{fmt::format("tsn-tcpb-{}", getpid())};
  asio::io_context io;
  std::optional<TcpTunnelListener> listener;
  TunnelPtr dialled, accepted;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(near.ok() && far.ok());
    ASSERT_EQ(test::sh(fmt::format("ip link add tsnst0 netns {} type veth peer name tsnst1 netns {}", near.name(),
                                   far.name())),
              0);
    ASSERT_EQ(test::sh(near.ip() + "addr add 10.77.0.1/24 dev tsnst0 && " + near.ip() + "link set tsnst0 up"), 0);
    ASSERT_EQ(test::sh(far.ip() + "addr add 10.77.0.2/24 dev tsnst1 && " + far.ip() + "link set tsnst1 up"), 0);
    // Sockets belong to the namespace of the thread that opens them.
    ASSERT_TRUE(far.run_inside([&] {
      listener.emplace(*Url::parse("tcp://10.77.0.2:0"));
      ASSERT_TRUE(run_until_done(io, listener->listen()));
    }));
    ASSERT_TRUE(near.run_inside([&] {
      TcpTunnelConnector c(listener->local_url());
      auto t = run_until_done(io, c.connect());
      ASSERT_TRUE(t) << t.error().to_string();
      dialled = std::move(*t);
    }));
    auto t = run_until_done(io, listener->accept());
    ASSERT_TRUE(t);
    accepted = std::move(*t);
  }

  // Waits until the dialled side's transport reports stuck.
  bool wait_stuck(const TransportControl& c) {
    const auto until = std::chrono::steady_clock::now() + kPollLimit;
    while (!c.stuck() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return c.stuck();
  }
};

TEST_F(TcpStuckNetns, StuckWhileItsLinkIsDownAndAResetReachesTheFarEnd) {
  auto control = dialled->control();
  ASSERT_TRUE(control && accepted->control());
  auto [near_stream, near_sink] = dialled->split();
  auto [far_stream, far_sink] = accepted->split();
  ASSERT_TRUE(run_until_done(io, near_sink->send(data_packet(0))));
  auto got = run_until_done(io, far_stream->next());
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE(control->stuck());  // delivered: nothing waits

  ASSERT_EQ(test::sh(near.ip() + "link set tsnst0 down"), 0);
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(run_until_done(io, near_sink->send(data_packet(seq))));
  ASSERT_TRUE(wait_stuck(*control));
  EXPECT_FALSE(accepted->control()->stuck());  // the far end sent nothing

  // Back up, the retransmission waits for its timer; the reset does not.
  ASSERT_EQ(test::sh(near.ip() + "link set tsnst0 up"), 0);
  control->reset_on_close();
  near_stream.reset();
  near_sink.reset();
  dialled.reset();
  EXPECT_FALSE(control->stuck());  // closed: nothing to tell
  got = run_until_done(io, far_stream->next());
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got) << "data arrived before the reset";
  EXPECT_TRUE((*got).error().peer_went_away()) << (*got).error().to_string();
}

}  // namespace
}  // namespace tessarin::tunnel
