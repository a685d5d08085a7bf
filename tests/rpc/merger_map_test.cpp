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
  EXPECT_EQ(m.total_bytes(), piece_charge(piece(2, 5, 1, 2, 10)));
}

// A piece of `n` body bytes costs this, whatever its index below 128.
std::size_t charge(std::size_t n) { return piece_charge(piece(1, 1, 1, 9, n)); }

TEST(ServerMergers, CapsPerPeerAndInTotal) {
  MergerLimits lim;
  lim.max_bytes_per_peer = 2 * charge(60) - 1;
  lim.max_bytes_total = charge(60) + charge(80) + charge(20) - 1;
  lim.max_mergers_per_peer = 2;
  ServerMergers m(lim);
  ASSERT_TRUE(m.feed(piece(1, 1, 1, 9, 60), t0));
  auto over = m.feed(piece(1, 1, 2, 9, 60), t0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "Invalid packet: reassembly buffer limit reached");
  EXPECT_EQ(m.peer_bytes(1), charge(60));
  ASSERT_TRUE(m.feed(piece(2, 1, 1, 9, 80), t0));
  EXPECT_FALSE(m.feed(piece(3, 1, 1, 9, 20), t0));
  ASSERT_TRUE(m.feed(piece(1, 2, 1, 9, 1), t0));
  auto third = m.feed(piece(1, 3, 1, 9, 1), t0);
  ASSERT_FALSE(third);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.total_bytes(), charge(60) + charge(80) + charge(1));
  EXPECT_EQ(m.refused(), 3u);
}

// Bodies are not what fills memory: a peer sending empty pieces that each
// carry a large descriptor is charged for them and refused at its cap.
TEST(ServerMergers, EmptyPiecesWithLargeDescriptorsAreCharged) {
  MergerLimits lim;
  lim.max_bytes_per_peer = 1024 * 1024;
  ServerMergers m(lim);
  auto big = [](std::uint32_t idx) {
    RpcPacket p = piece(1, 1, idx, kMaxTotalPieces, 0);
    p.descriptor.emplace().service_name = std::string(1900, 's');
    return p;
  };
  ASSERT_GT(piece_charge(big(1)), 1900u);
  std::uint32_t accepted = 0;
  std::size_t charged = 0;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    if (!m.feed(big(i), t0)) continue;
    ++accepted;
    charged += piece_charge(big(i));
  }
  ASSERT_GT(accepted, 0u);
  ASSERT_LT(accepted, 1000u);
  EXPECT_GT(charged + piece_charge(big(accepted)), lim.max_bytes_per_peer);
  EXPECT_EQ(m.refused(), 1000u - accepted);
  EXPECT_EQ(m.peer_bytes(1), charged);
  EXPECT_EQ(m.total_bytes(), charged);

  // Another peer's normal request still goes through.
  auto done = m.feed(piece(2, 1, 0, 1, 10), t0);
  ASSERT_TRUE(done && *done);
}

TEST(ServerMergers, OpenMergersAreCappedInTotal) {
  MergerLimits lim;
  lim.max_mergers_total = 2;
  ServerMergers m(lim);
  ASSERT_TRUE(m.feed(piece(1, 1, 1, 3, 5), t0));
  ASSERT_TRUE(m.feed(piece(2, 1, 1, 3, 5), t0));
  auto over = m.feed(piece(3, 1, 1, 3, 5), t0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "Invalid packet: too many requests in reassembly");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.peer_bytes(3), 0u);
  ASSERT_TRUE(m.feed(piece(1, 1, 2, 3, 5), t0));  // open ones still take pieces
}

// With both caps reached, the peer's own cap is the one named.
TEST(ServerMergers, PeerCapIsNamedBeforeTheTotal) {
  MergerLimits lim;
  lim.max_mergers_per_peer = 1;
  lim.max_mergers_total = 1;
  ServerMergers m(lim);
  ASSERT_TRUE(m.feed(piece(1, 1, 1, 3, 5), t0));
  const struct {
    std::uint32_t peer;
    const char* text;
  } cases[] = {
      {1, "Invalid packet: too many requests in reassembly from this peer"},
      {2, "Invalid packet: too many requests in reassembly"},
  };
  for (const auto& c : cases) {
    auto over = m.feed(piece(c.peer, 2, 1, 3, 5), t0);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), c.text);
  }
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.total_bytes(), charge(5));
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
  EXPECT_EQ(m.total_bytes(), charge(5));
  EXPECT_EQ(m.sweep(t0 + std::chrono::seconds(16)), 1u);
  EXPECT_EQ(m.total_bytes(), 0u);
}

}  // namespace
}  // namespace tessarin::rpc
