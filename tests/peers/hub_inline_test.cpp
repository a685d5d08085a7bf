// The hub's receive step run by the connections' receive loops themselves:
// many at once, on threads of their own.
#include <thread>

#include "hub_net.h"

namespace tessarin::peers::test {
namespace {

// Receive loops on four threads hand 2's hub packets from 1 at once, while
// 2's adapter side is not reading: every packet is counted exactly once,
// and each either waits in the adapter channel or is counted as dropped
// there (the step never waits for room).
TEST_F(HubNet, CountsStayExactUnderConcurrentReceiveLoops) {
  add_node(1, "ipv4 = \"10.1.2.1/24\"\n");
  add_node(2, "ipv4 = \"10.1.2.2/24\"\n");
  link(1, 2);
  ASSERT_TRUE(converge());
  (void)take_nic(2);
  auto receiver = nodes.at(2).chan->receiver();
  ASSERT_TRUE(receiver);

  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<tunnel::ZCPacket>> batches(kThreads);
  for (auto& batch : batches) {
    for (int i = 0; i < kEach; ++i) {
      auto p = ip_packet("10.1.2.1", "10.1.2.2", "inline");
      p.fill_peer_manager_hdr(1, 2, tunnel::PacketType::Data);
      ASSERT_TRUE(nodes.at(1).pm->hub().seal(p, Seal::Pack));
      batch.push_back(std::move(p));
    }
  }
  const uint64_t rx_before = counter(2, "traffic_packets_self_rx");
  const uint64_t full_before = nodes.at(2).pm->hub().drops().get(HubDrop::NextHopFull);
  std::vector<std::thread> loops;
  for (auto& batch : batches) {
    loops.emplace_back([&receiver, &batch] {
      asio::io_context loop_io;
      asio::co_spawn(loop_io, [&]() -> asio::awaitable<void> {
        for (auto& p : batch) co_await (*receiver)(std::move(p));
      }, asio::detached);
      loop_io.run();
    });
  }
  for (auto& t : loops) t.join();

  const uint64_t total = kThreads * kEach;
  EXPECT_EQ(counter(2, "traffic_packets_self_rx") - rx_before, total);
  const uint64_t dropped = nodes.at(2).pm->hub().drops().get(HubDrop::NextHopFull) - full_before;
  const auto delivered = take_nic(2);
  EXPECT_EQ(delivered.size(), kDefaultNicChannelCapacity);
  EXPECT_EQ(delivered.size() + dropped, total);
  for (const auto& p : delivered) EXPECT_EQ(body_of(p), "inline");
}

}  // namespace
}  // namespace tessarin::peers::test
