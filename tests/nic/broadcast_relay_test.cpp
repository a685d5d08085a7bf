#include "nic/broadcast_relay.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "packet_builder.h"

namespace tessarin::nic {
namespace {

namespace ip = boost::asio::ip;

class Relay : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  async::FakeClock clock;
  test::FakeCapture capture;
  test::FakeMesh mesh;
  node::StatsManager stats{std::make_shared<async::FakeClock>()};
  RelayCounters counters = make_relay_counters(stats, "net");
  bool ended = false;

  void start() {
    RelayParams p{{{"eth0", ip::make_address_v4("192.168.1.10"), ip::make_address_v4("192.168.1.255")}},
                  ip::make_network_v4("10.0.5.20/16")};
    boost::asio::co_spawn(io, run_broadcast_relay(capture, p, mesh, clock, counters),
                          [this](std::exception_ptr) { ended = true; });
    io.poll();
  }
};

TEST_F(Relay, ForwardsRewrittenBroadcastsAndCountsTheRest) {
  capture.queue.push_back(test::udp_packet({"192.168.1.10", "192.168.1.255"}));
  capture.queue.push_back(test::udp_packet({"192.168.1.10", "192.168.1.7"}));  // unicast
  capture.queue.push_back(test::udp_packet({"192.168.1.10", "239.255.255.250"}));
  start();
  ASSERT_EQ(mesh.sent.size(), 2u);
  EXPECT_EQ(mesh.sent[0].dst.to_string(), "10.0.255.255");
  EXPECT_TRUE(mesh.sent[0].own);
  EXPECT_TRUE(test::checksums_valid(mesh.sent[0].ip));
  EXPECT_EQ(mesh.sent[1].dst.to_string(), "239.255.255.250");
  EXPECT_EQ(counters.captured.get(), 3u);
  EXPECT_EQ(counters.ignored.get(), 1u);
  EXPECT_EQ(counters.forwarded.get(), 2u);
  EXPECT_FALSE(ended);
}

TEST_F(Relay, SendFailuresAreCountedAndTheRelayGoesOn) {
  mesh.fail_send = true;
  capture.queue.push_back(test::udp_packet({"192.168.1.10", "255.255.255.255"}));
  capture.queue.push_back(test::udp_packet({"192.168.1.10", "255.255.255.255"}));
  start();
  EXPECT_EQ(counters.forward_failed.get(), 2u);
  EXPECT_FALSE(ended);
}

TEST_F(Relay, ReceiveErrorsBackOffAndStopAfterRepeatedFailures) {
  for (int i = 0; i < kCaptureMaxFailures; ++i) capture.queue.push_back(make_error("socket broken"));
  start();
  // One receive, then a pause: the relay does not spin on the error.
  EXPECT_EQ(capture.receives, 1u);
  auto waited = async::Duration{};
  for (int i = 1; i < kCaptureMaxFailures; ++i) {
    const auto next = *clock.next_deadline() - clock.now();
    EXPECT_GE(next, waited) << i;  // never shorter than the last pause
    waited = next;
    clock.advance(next);
    io.poll();
    EXPECT_EQ(capture.receives, static_cast<size_t>(i + 1));
  }
  EXPECT_EQ(waited, std::chrono::duration_cast<async::Duration>(kCaptureRetryMax));
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(Relay, ASuccessResetsTheFailureCount) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kCaptureMaxFailures - 1; ++i) capture.queue.push_back(make_error("flaky"));
    capture.queue.push_back(test::udp_packet({"192.168.1.10", "255.255.255.255"}));
  }
  start();
  while (clock.next_deadline()) {
    clock.advance(*clock.next_deadline() - clock.now());
    io.poll();
  }
  EXPECT_FALSE(ended);
  EXPECT_EQ(counters.forwarded.get(), 2u);
}

}  // namespace
}  // namespace tessarin::nic
