#include <algorithm>
#include <functional>
#include <random>

#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include "rpc/packet.h"

namespace tessarin::rpc {
namespace {

RpcPacketInfo info_for(std::span<const std::uint8_t> body, std::int32_t algo) {
  RpcPacketInfo info;
  info.from_peer = 1;
  info.to_peer = 2;
  info.transaction_id = 77;
  info.descriptor.domain_name = "net";
  info.descriptor.proto_name = "Svc";
  info.descriptor.service_name = "Svc";
  info.descriptor.method_index = 1;
  info.body = body;
  info.is_request = true;
  info.compression_info.algo = algo;
  info.compression_info.accepted_algo = kAlgoZstd;
  return info;
}

std::vector<RpcPacket> decode_all(const std::vector<tunnel::ZCPacket>& pkts) {
  std::vector<RpcPacket> out;
  for (const auto& p : pkts) {
    EXPECT_LE(p.payload().size(), kMaxPieceEncodedLen);
    auto hdr = p.try_peer_manager_header();
    EXPECT_TRUE(hdr);
    EXPECT_EQ(hdr->packet_type(), static_cast<std::uint8_t>(tunnel::PacketType::RpcReq));
    EXPECT_EQ(hdr->from_peer_id(), 1u);
    EXPECT_EQ(hdr->to_peer_id(), 2u);
    out.push_back(*RpcPacket::decode(p.payload()));
  }
  return out;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(BuildRpcPieces, EmptyBodyIsOnePieceWithoutBody) {
  auto pieces = decode_all(*build_rpc_pieces(info_for({}, kAlgoNone)));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].total_pieces, 1u);
  EXPECT_EQ(pieces[0].piece_idx, 0u);
  EXPECT_TRUE(pieces[0].body.empty());
}

TEST(BuildRpcPieces, EveryPieceFitsTheBudgetAndRejoins) {
  for (std::size_t n : {1u, 1100u, 1230u, 1231u, 5000u, 100000u}) {
    auto body = random_bytes(n, static_cast<unsigned>(n));
    auto pieces = decode_all(*build_rpc_pieces(info_for(body, kAlgoZstd)));
    Bytes joined;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      EXPECT_EQ(pieces[k].piece_idx, k);
      EXPECT_EQ(pieces[k].total_pieces, pieces.size());
      joined.insert(joined.end(), pieces[k].body.begin(), pieces[k].body.end());
    }
    EXPECT_EQ(joined, body) << n;
  }
}

TEST(BuildRpcPieces, DescriptorAndCompressionInfoPlacement) {
  auto body = random_bytes(4000, 1);
  auto zstd = decode_all(*build_rpc_pieces(info_for(body, kAlgoZstd)));
  auto none = decode_all(*build_rpc_pieces(info_for(body, kAlgoNone)));
  ASSERT_GT(zstd.size(), 1u);
  ASSERT_GT(none.size(), 1u);
  EXPECT_TRUE(zstd[0].descriptor && zstd[0].compression_info);
  EXPECT_TRUE(none[0].descriptor && none[0].compression_info);
  for (std::size_t k = 1; k < zstd.size(); ++k) EXPECT_FALSE(zstd[k].descriptor || zstd[k].compression_info);
  for (std::size_t k = 1; k < none.size(); ++k) {
    EXPECT_TRUE(none[k].descriptor);
    EXPECT_FALSE(none[k].compression_info);
  }
}

TEST(BuildRpcPieces, MetadataTooLargeFailsOnce) {
  auto body = random_bytes(10, 2);
  auto info = info_for(body, kAlgoNone);
  info.descriptor.domain_name = std::string(1300, 'n');
  auto r = build_rpc_pieces(info);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Execution error: rpc metadata exceeds udp payload budget");
}

TEST(PacketMerger, PiecesInAnyOrderComplete) {
  auto body = random_bytes(20000, 3);
  for (unsigned seed = 0; seed < 5; ++seed) {
    auto pieces = decode_all(*build_rpc_pieces(info_for(body, kAlgoZstd)));
    std::shuffle(pieces.begin(), pieces.end(), std::mt19937(seed));
    PacketMerger m(TimePoint{});
    std::optional<RpcPacket> merged;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      auto r = m.feed(pieces[k], TimePoint{});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->has_value(), k + 1 == pieces.size());
      if (*r) merged = std::move(**r);
    }
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->body, body);
    EXPECT_EQ(merged->total_pieces, 1u);
    EXPECT_TRUE(merged->descriptor && merged->compression_info);
  }
}

TEST(PacketMerger, RepeatedPieceOverwritesAndNewTransactionRestarts) {
  auto body = random_bytes(3000, 4);
  auto pieces = decode_all(*build_rpc_pieces(info_for(body, kAlgoNone)));
  ASSERT_EQ(pieces.size(), 3u);
  PacketMerger m(TimePoint{});
  ASSERT_FALSE(*m.feed(pieces[0], TimePoint{}));
  ASSERT_FALSE(*m.feed(pieces[0], TimePoint{}));
  auto other = pieces[1];
  other.transaction_id = 78;  // starts over: piece 0 of 77 is gone
  ASSERT_FALSE(*m.feed(other, TimePoint{}));
  ASSERT_FALSE(*m.feed(pieces[1], TimePoint{}));
  ASSERT_FALSE(*m.feed(pieces[2], TimePoint{}));
  EXPECT_TRUE(*m.feed(pieces[0], TimePoint{}));
}

TEST(PacketMerger, RefusedPiecesTable) {
  struct Case {
    std::uint32_t total, idx;
    bool descriptor;
    const char* text;
  };
  const Case cases[] = {
      {0, 2, true, "Invalid packet: total_pieces is invalid: 0"},
      {40000, 0, false, "Invalid packet: descriptor is missing"},
      {32769, 1, true, "Invalid packet: total_pieces is invalid: 32769"},
      {3, 3, true, "Invalid packet: piece_idx >= total_pieces"},
  };
  for (const auto& c : cases) {
    RpcPacket p;
    p.total_pieces = c.total;
    p.piece_idx = c.idx;
    if (c.descriptor) p.descriptor.emplace();
    PacketMerger m(TimePoint{});
    auto r = m.feed(p, TimePoint{});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  RpcPacket lone;
  lone.body = {1, 2};
  PacketMerger m(TimePoint{});
  auto r = m.feed(lone, TimePoint{});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->body, lone.body);
  RpcPacket max;
  max.total_pieces = 32768;
  max.piece_idx = 5;
  EXPECT_TRUE(m.feed(max, TimePoint{}));
}

TEST(PacketMerger, HugeAnnouncedFrameCostsOnlyWhatArrives) {
  PacketMerger m(TimePoint{});
  RpcPacket p;
  p.total_pieces = 32768;
  p.piece_idx = 32767;
  p.body = Bytes(100, 1);
  ASSERT_FALSE(*m.feed(p, TimePoint{}));
  EXPECT_EQ(m.buffered_bytes(), piece_charge(p));
}

TEST(CompressRpcBody, AppliedAlgorithmTable) {
  Bytes zeros(4000, 0);
  Bytes noise = random_bytes(4000, 5);
  EXPECT_EQ(compress_rpc_body(zeros, kAlgoZstd)->second, kAlgoZstd);
  EXPECT_EQ(compress_rpc_body(zeros, 0)->second, kAlgoNone);
  EXPECT_EQ(compress_rpc_body(zeros, 3)->second, kAlgoNone);
  EXPECT_EQ(compress_rpc_body(noise, kAlgoZstd)->second, kAlgoNone);
  auto c = compress_rpc_body(zeros, kAlgoZstd);
  EXPECT_EQ(*decompress_rpc_body(c->first, kAlgoZstd), zeros);
  EXPECT_EQ(*decompress_rpc_body(noise, kAlgoNone), noise);
  EXPECT_EQ(decompress_rpc_body(noise, 0).error().text(), "Invalid CompressionAlgoPb");
}

}  // namespace
}  // namespace tessarin::rpc

namespace tessarin::rpc {
namespace {

TEST(AcceptPiece, HostileInputsBumpTheirDropCounter) {
  auto quiet = std::make_shared<spdlog::logger>("accept_piece_test");
  Bytes body = {1, 2, 3};
  auto good = [&] { return std::move((*build_rpc_pieces(info_for(body, kAlgoNone)))[0]); };
  struct Case {
    const char* name;
    std::function<tunnel::ZCPacket()> make;
    bool want_request;
    std::optional<DropReason> reason;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"request to a server", good, true, std::nullopt},
      {"request to a client", good, false, DropReason::Unexpected},
      {"peers differ from the header",
       [&] {
         auto p = good();
         p.fill_peer_manager_hdr(9, 2, tunnel::PacketType::RpcReq);
         return p;
       },
       true, DropReason::Unauthenticated},
      {"not an RpcPacket",
       [&] {
         auto p = good();
         std::ranges::fill(p.mut_payload(), 0xff);
         return p;
       },
       true, DropReason::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcDropCounters drops;
    auto piece = accept_piece(c.make(), c.want_request, drops, *quiet);
    EXPECT_EQ(piece.has_value(), !c.reason);
    for (size_t i = 0; i < static_cast<size_t>(DropReason::kCount); ++i) {
      auto r = static_cast<DropReason>(i);
      EXPECT_EQ(drops.get(r), c.reason == r ? 1u : 0u) << to_string(r);
    }
  }
}

}  // namespace
}  // namespace tessarin::rpc
