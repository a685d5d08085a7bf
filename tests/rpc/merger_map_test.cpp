#include <gtest/gtest.h>

#include "rpc/merger_map.h"

namespace tessarin::rpc {
namespace {

RpcPacket piece(std::uint32_t from, std::int64_t txn, std::uint32_t idx, std::uint32_t total, std::size_t n) {
  RpcPacket p;
  p.from_peer = from;
  p.transaction_id = txn;
  p.piece_idx = idx;
  p.total_pieces = total;
  p.body = Bytes(n, 7);
  if (idx == 0) p.descriptor.emplace();
  return p;
}

const TimePoint t0{};

TEST(ServerMergers, SeparatesPeersWithTheSameTransaction) {
  ServerMergers m;
  ASSERT_FALSE(*m.feed(piece(1, 5, 0, 2, 10), t0));
  ASSERT_FALSE(*m.feed(piece(2, 5, 1, 2, 10), t0));
  EXPECT_EQ(m.size(), 2u);
  auto done = m.feed(piece(1, 5, 1, 2, 10), t0);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->body.size(), 20u);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.peer_bytes(1), 0u);
  EXPECT_EQ(m.total_bytes(), 10u);
}

TEST(ServerMergers, CapsPerPeerAndInTotal) {
  MergerLimits lim;
  lim.max_bytes_per_peer = 100;
  lim.max_bytes_total = 150;
  lim.max_mergers_per_peer = 2;
  ServerMergers m(lim);
  ASSERT_TRUE(m.feed(piece(1, 1, 1, 9, 60), t0));
  auto over = m.feed(piece(1, 1, 2, 9, 60), t0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "Invalid packet: reassembly buffer limit reached");
  EXPECT_EQ(m.peer_bytes(1), 60u);
  ASSERT_TRUE(m.feed(piece(2, 1, 1, 9, 80), t0));
  EXPECT_FALSE(m.feed(piece(3, 1, 1, 9, 20), t0));  // 60 + 80 + 20 > 150
  ASSERT_TRUE(m.feed(piece(1, 2, 1, 9, 1), t0));
  auto third = m.feed(piece(1, 3, 1, 9, 1), t0);
  ASSERT_FALSE(third);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.total_bytes(), 141u);
}

TEST(ServerMergers, RefusedFirstPieceLeavesNoState) {
  ServerMergers m;
  EXPECT_FALSE(m.feed(piece(1, 1, 3, 3, 5), t0));
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.total_bytes(), 0u);
}

TEST(ServerMergers, SweepDropsIdleMergersOnly) {
  ServerMergers m;
  ASSERT_TRUE(m.feed(piece(1, 1, 1, 3, 5), t0));
  ASSERT_TRUE(m.feed(piece(1, 2, 1, 3, 5), t0 + std::chrono::seconds(6)));
  EXPECT_EQ(m.sweep(t0 + std::chrono::seconds(10)), 1u);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.total_bytes(), 5u);
  EXPECT_EQ(m.sweep(t0 + std::chrono::seconds(16)), 1u);
  EXPECT_EQ(m.total_bytes(), 0u);
}

}  // namespace
}  // namespace tessarin::rpc
