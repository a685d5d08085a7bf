// Proves the packet hub's steady state allocates at most once per packet on
// the send path and on the receive/forward path (ring tunnels, aes-gcm).
#include "hub_net.h"

#include "support/counting_alloc.h"

namespace tessarin::peers::test {
namespace {

constexpr size_t kPackets = 512;

class HubAlloc : public HubNet {
 protected:
  // Allocations per packet while `from` sends kPackets to `to` and `to`'s
  // adapter side reads them (into a queue kept from the warm-up).
  double per_packet(uint32_t from, uint32_t to) {
    const auto dst = "10.1.2." + std::to_string(to);
    const auto src = "10.1.2." + std::to_string(from);
    auto run = [&](size_t n) {
      std::vector<tunnel::ZCPacket> packets;
      for (size_t i = 0; i < n; ++i) packets.push_back(ip_packet(src, dst, std::string(1200, 'p')));
      auto& tx = *nodes.at(from).pm;
      tessarin::test::start(io, [&, ip = asio::ip::make_address(dst)]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        // A few at a time, as an adapter's reads would hand them over:
        // the queues toward a peer drop what they have no room for.
        size_t i = 0;
        for (auto& p : packets) {
          (void)co_await tx.send_msg_by_ip(std::move(p), ip, true);
          if (++i % 32 == 0) co_await asio::post(ex, asio::use_awaitable);
        }
      });
      const size_t before = tessarin::test::allocation_count();
      rpc::test::settle(io);
      const size_t after = tessarin::test::allocation_count();
      EXPECT_EQ(take_nic(to).size(), n);
      return double(after - before) / double(n);
    };
    run(64);  // warm-up: per-peer caches, frames, buffers
    return run(kPackets);
  }
};

TEST_F(HubAlloc, SteadyStateAllocatesAtMostOncePerPacketPerPath) {
  for (uint32_t id : {1u, 2u, 3u}) add_node(id, "ipv4 = \"10.1.2." + std::to_string(id) + "/24\"\n");
  link(1, 2);
  link(2, 3);
  ASSERT_TRUE(converge());
  // Direct: the send path of 1 and the receive path of 2.
  const double direct = per_packet(1, 2);
  // Relayed: one more receive/forward path, at 2.
  const double relayed = per_packet(1, 3);
  RecordProperty("direct", std::to_string(direct));
  RecordProperty("relayed", std::to_string(relayed));
  EXPECT_LE(direct, 2.0);
  EXPECT_LE(relayed, 3.0);
}

}  // namespace
}  // namespace tessarin::peers::test
