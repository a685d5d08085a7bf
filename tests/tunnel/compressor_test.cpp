#include "tunnel/packet/compressor.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <zstd.h>

namespace tessarin::tunnel {
namespace {

std::vector<uint8_t> v(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

ZCPacket data_packet(const std::vector<uint8_t>& payload) {
  auto p = ZCPacket::new_with_payload(payload);
  p.fill_peer_manager_hdr(1, 2, PacketType::Data);
  return p;
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

TEST(Compressor, PacketRoundTripSetsFlagAndTail) {
  std::vector<uint8_t> zeros(1000, 0);
  auto p = data_packet(zeros);
  ASSERT_TRUE(compress_packet(p, CompressorAlgo::ZstdDefault));
  auto h = *p.try_peer_manager_header();
  EXPECT_EQ(h.flags(), PeerFlags::kCompressed);
  EXPECT_EQ(h.len(), 1000u);
  EXPECT_LT(p.payload().size(), 100u);
  EXPECT_EQ(p.payload().back(), 1);
  // A second compress of a flagged packet does nothing.
  auto before = v(p.inner().span());
  ASSERT_TRUE(compress_packet(p, CompressorAlgo::ZstdDefault));
  EXPECT_EQ(v(p.inner().span()), before);

  ASSERT_TRUE(decompress_packet(p));
  EXPECT_EQ(p.try_peer_manager_header()->flags(), 0);
  EXPECT_EQ(v(p.payload()), zeros);
}

TEST(Compressor, UnchangedPackets) {
  auto random = random_bytes(500);
  for (auto algo : {CompressorAlgo::None, CompressorAlgo::ZstdDefault}) {
    auto p = data_packet(algo == CompressorAlgo::None ? std::vector<uint8_t>(100, 0) : random);
    auto before = v(p.inner().span());
    ASSERT_TRUE(compress_packet(p, algo));
    EXPECT_EQ(v(p.inner().span()), before);
  }
}

TEST(Compressor, CorruptInputRefused) {
  auto compressed = [] {
    auto p = data_packet(std::vector<uint8_t>(1000, 0));
    EXPECT_TRUE(compress_packet(p, CompressorAlgo::ZstdDefault));
    return p;
  };
  struct Case {
    const char* name;
    std::function<void(ZCPacket&)> mangle;
    std::string want;
  } cases[] = {
      {"empty payload", [](ZCPacket& p) { p.inner().truncate(36); }, "Packet too short: 0"},
      {"unknown tail", [](ZCPacket& p) { p.mut_payload().back() = 7; }, "Unknown algo: CompressorTail { algo: 7 }"},
      {"length mismatch", [](ZCPacket& p) { p.mut_peer_manager_header()->set_len(999); },
       "Decompressed length mismatch: decompressed len 1000 != pm header len 999"},
      {"garbage frame", [](ZCPacket& p) { p.mut_payload()[0] ^= 0xff; }, ""},
      {"truncated frame", [](ZCPacket& p) {
         auto& b = p.inner();
         b.truncate(b.size() - 4);
         b.push_back(1);
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = compressed();
    c.mangle(p);
    auto before = v(p.inner().span());
    auto r = decompress_packet(p);
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().text(), c.want);
    }
    EXPECT_TRUE(p.try_peer_manager_header()->is_compressed());
    EXPECT_EQ(v(p.inner().span()), before);
  }
}

TEST(Compressor, RetrySchedule) {
  EXPECT_EQ(decompress_attempt_capacity(100, 1), 200u);
  EXPECT_EQ(decompress_attempt_capacity(100, 2), 400u);
  EXPECT_EQ(decompress_attempt_capacity(100, 3), 800u);
  EXPECT_EQ(decompress_attempt_capacity(100, 4), 1600u);
  EXPECT_EQ(decompress_attempt_capacity(100, 5), 65536u);
  EXPECT_EQ(decompress_attempt_capacity(10000, 5), 320000u);
  // Never past the ceiling, however large the input.
  EXPECT_EQ(decompress_attempt_capacity(size_t(1) << 40, 1), kMaxDecompressedSize);
}

// A frame of ~100 bytes that expands to `n` bytes.
std::vector<uint8_t> frame_expanding_to(size_t n) {
  std::vector<uint8_t> raw(n, 'x');
  auto c = compress(raw, CompressorAlgo::ZstdDefault);
  return v(c->span());
}

TEST(Compressor, ExpansionBeyondScheduleFails) {
  auto small = frame_expanding_to(5000);
  ASSERT_LT(small.size(), 160u);  // so attempt 4 (n * 16) is below 5000
  auto ok = decompress(small, CompressorAlgo::ZstdDefault);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 5000u);

  auto big = frame_expanding_to(70000);
  ASSERT_LT(big.size() * 32, 70000u);
  auto r = decompress(big, CompressorAlgo::ZstdDefault);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to decompress data after multiple attempts with algorithm: ZstdDefault");
}

// A frame header may declare any content size; output stays bounded by the
// ceiling rather than the declaration.
TEST(Compressor, DeclaredSizeNotTrusted) {
  std::vector<uint8_t> big(kMaxDecompressedSize + 1, 0);
  auto c = compress(big, CompressorAlgo::ZstdDefault);
  ASSERT_TRUE(c);
  ASSERT_EQ(ZSTD_getFrameContentSize(c->data(), c->size()), big.size());
  auto r = decompress(c->span(), CompressorAlgo::ZstdDefault);
  ASSERT_FALSE(r);
}

TEST(Compressor, AlgoFromPb) {
  EXPECT_EQ(*compression_algo_from_pb(1), CompressorAlgo::None);
  EXPECT_EQ(*compression_algo_from_pb(2), CompressorAlgo::ZstdDefault);
  EXPECT_EQ(compression_algo_from_pb(0).error().text(), "Invalid CompressionAlgoPb");
  EXPECT_FALSE(compression_algo_from_pb(3));
}

}  // namespace
}  // namespace tessarin::tunnel
