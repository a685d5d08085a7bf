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

  constexpr int kThreads = 4, kEach = 200;  // batches of 8
  std::vector<std::vector<tunnel::ZCPacket>> batches(kThreads);
  for (auto& batch : batches) {
    for (int i = 0; i < kEach; ++i) {
      auto p = ip_packet("10.1.2.1", "10.1.2.2", "inline");
      p.fill_peer_manager_hdr(1, 2, tunnel::PacketType::Data);
      ASSERT_TRUE(nodes.at(1).pm->hub().seal(p, packed()));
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
        for (size_t i = 0; i < batch.size(); i += 8) co_await (*receiver)(std::span(batch).subspan(i, 8));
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

// Takes every run whole, as an idle adapter does.
class RecordingAdapter final : public nic::AdapterDirectWriter {
 public:
  std::vector<size_t> runs;
  std::vector<std::string> bodies;
  size_t try_write(std::span<tunnel::ZCPacket> run) override {
    runs.push_back(run.size());
    for (const auto& p : run) bodies.push_back(body_of(p));
    return run.size();
  }
};

// Packets that 2's connection reads back to back reach its idle adapter as
// one run, written by the connection's reader itself, in order.
TEST_F(HubNet, PacketsReadBackToBackReachAnIdleAdapterAsOneRun) {
  add_node(1, "ipv4 = \"10.1.2.1/24\"\n");
  add_node(2, "ipv4 = \"10.1.2.2/24\"\n");
  link(1, 2);
  ASSERT_TRUE(converge());
  (void)take_nic(2);
  auto adapter = std::make_shared<RecordingAdapter>();
  nodes.at(2).pm->adapter_port()->adapter_outbox()->attach(adapter);
  tessarin::test::run_until_done(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      (void)co_await nodes.at(1).pm->send_msg_by_ip(ip_packet("10.1.2.1", "10.1.2.2", "run " + std::to_string(i)),
                                                    asio::ip::make_address("10.1.2.2"), true);
    }
  }());
  rpc::test::settle(io);
  EXPECT_EQ(adapter->runs, std::vector<size_t>{10});
  ASSERT_EQ(adapter->bodies.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(adapter->bodies[i], "run " + std::to_string(i));
  EXPECT_TRUE(take_nic(2).empty());  // nothing went through the queue
}

}  // namespace
}  // namespace tessarin::peers::test
