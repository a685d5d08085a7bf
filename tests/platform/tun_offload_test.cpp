#include "platform/tun_offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>

#include "base/byte_order.h"
#include "base/checksum.h"

namespace tessarin::platform {
namespace {

constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// A frame: header, then an IP packet with a TCP header of 20 + `tcp_opts`
// bytes (or an 8-byte UDP one) and `payload` bytes counting up.
std::vector<uint8_t> frame(const VnetHdr& h, bool v4, uint8_t proto, size_t payload, uint8_t tcp_flags,
                           size_t tcp_opts = 0) {
  const size_t l3 = v4 ? 20 : 40, l4 = proto == 6 ? 20 + tcp_opts : 8;
  std::vector<uint8_t> f(kVnetHdrSize + l3 + l4 + payload);
  store_vnet_hdr(f.data(), h);
  uint8_t* ip = f.data() + kVnetHdrSize;
  if (v4) {
    ip[0] = 0x45;
    store_u16_be(ip + 2, uint16_t(l3 + l4 + payload));
    store_u16_be(ip + 4, 0xFFFE);  // the id wraps while counting up
    ip[8] = 64;
    ip[9] = proto;
    store_u32_be(ip + 12, 0x0A000001);
    store_u32_be(ip + 16, 0x0A000002);
  } else {
    ip[0] = 0x60;
    store_u16_be(ip + 4, uint16_t(l4 + payload));
    ip[6] = proto;
    ip[7] = 64;
    ip[8] = 0xfd, ip[23] = 1, ip[24] = 0xfd, ip[39] = 2;
  }
  uint8_t* t = ip + l3;
  store_u16_be(t, 1000);
  store_u16_be(t + 2, 2000);
  if (proto == 6) {
    store_u32_be(t + 4, 0xFFFFFF00);  // the sequence wraps too
    t[12] = uint8_t((l4 / 4) << 4);
    t[13] = tcp_flags;
    for (size_t i = 20; i < l4; ++i) t[i] = uint8_t(0xA0 + i);
  } else {
    store_u16_be(t + 4, uint16_t(l4 + payload));
  }
  for (size_t i = 0; i < payload; ++i) t[l4 + i] = uint8_t(i);
  return f;
}

// True when the transport checksum of an IP packet verifies.
bool l4_sum_ok(std::span<const uint8_t> p) {
  const bool v4 = p[0] >> 4 == 4;
  const size_t l3 = v4 ? 20 : 40;
  const size_t len = p.size() - l3;
  const uint32_t pseudo = uint32_t(v4 ? p[9] : p[6]) + uint32_t(len);
  const uint16_t addrs = ones_sum(v4 ? p.subspan(12, 8) : p.subspan(8, 32), pseudo);
  return ones_sum(p.subspan(l3), addrs) == 0xFFFF;
}

TEST(SplitTunFrame, CutsSuperPacketsIntoValidSegments) {
  struct Case {
    bool v4;
    size_t payload, mss, want, opts = 0;
  };
  for (const auto& c : {Case{true, 3000, 1000, 3}, Case{true, 2500, 1000, 3}, Case{false, 2500, 1200, 3},
                        Case{true, 800, 1000, 1}, Case{true, 2501, 1000, 3, 12}, Case{false, 2501, 1200, 3, 12}}) {
    SCOPED_TRACE(testing::Message() << "v4=" << c.v4 << " payload=" << c.payload << " mss=" << c.mss
                                    << " options=" << c.opts);
    VnetHdr h{VnetHdr::kNeedsCsum, c.v4 ? VnetHdr::kGsoTcpV4 : VnetHdr::kGsoTcpV6, 0, uint16_t(c.mss),
              uint16_t(c.v4 ? 20 : 40), 16};
    auto f = frame(h, c.v4, 6, c.payload, kAck | kPsh | kFin | kCwr, c.opts);
    const size_t l3 = c.v4 ? 20 : 40, th = 20 + c.opts;
    // As the kernel hands them over: the IPv4 header's checksum set and the
    // TCP one holding a partial sum, both of which the cut must ignore.
    if (c.v4) store_u16_be(f.data() + kVnetHdrSize + 10, 0xBEEF);
    store_u16_be(f.data() + kVnetHdrSize + l3 + 16, 0x1234);
    TunSegments s;
    ASSERT_TRUE(split_tun_frame(f, s));
    ASSERT_EQ(s.segments.size(), c.want);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < s.segments.size(); ++i) {
      const auto p = std::span(s.out).subspan(s.segments[i].first, s.segments[i].second);
      const bool last = i + 1 == s.segments.size();
      EXPECT_EQ(p.size(), l3 + th + (last ? c.payload - i * c.mss : c.mss));
      if (c.v4) {
        EXPECT_EQ(load_u16_be(p.data() + 2), p.size());
        EXPECT_EQ(load_u16_be(p.data() + 4), uint16_t(0xFFFE + i));
        EXPECT_EQ(ones_sum(p.first(20)), 0xFFFF);
      } else {
        EXPECT_EQ(load_u16_be(p.data() + 4), p.size() - 40);
      }
      EXPECT_EQ(load_u32_be(p.data() + l3 + 4), uint32_t(0xFFFFFF00 + i * c.mss));
      const uint8_t want_flags = kAck | (last ? kPsh | kFin : 0) | (i == 0 ? kCwr : 0);
      EXPECT_EQ(p[l3 + 13], want_flags);
      EXPECT_TRUE(l4_sum_ok(p));
      EXPECT_TRUE(std::equal(p.begin() + long(l3 + 20), p.begin() + long(l3 + th), f.begin() + long(kVnetHdrSize + l3 + 20)));
      joined.insert(joined.end(), p.begin() + long(l3 + th), p.end());
    }
    ASSERT_EQ(joined.size(), c.payload);
    for (size_t i = 0; i < joined.size(); ++i) ASSERT_EQ(joined[i], uint8_t(i));
  }
}

// A caller's own layout (here: each packet behind 7 bytes of room, in the
// order placed) gets the very packets that the packed form gets.
TEST(SplitTunFrame, PlacesThePacketsWhereTheCallerSays) {
  struct Layout final : SegmentOut {
    std::vector<uint8_t> block;
    std::vector<std::pair<size_t, size_t>> at;
    size_t count = 0;
    void begin(size_t n, size_t bytes) override {
      count = n;
      block.assign(bytes + 7 * n, 0xEE);
    }
    uint8_t* place(size_t len) override {
      const size_t from = at.empty() ? 7 : at.back().first + at.back().second + 7;
      at.emplace_back(from, len);
      return block.data() + from;
    }
  };
  for (const bool super : {true, false}) {
    SCOPED_TRACE(super);
    VnetHdr h{VnetHdr::kNeedsCsum, super ? VnetHdr::kGsoTcpV4 : VnetHdr::kGsoNone, 0, 1000, 20, 16};
    const auto f = frame(h, true, 6, 2500, kAck);
    TunSegments packed;
    ASSERT_TRUE(split_tun_frame(f, packed));
    Layout mine;
    ASSERT_TRUE(split_tun_packet(h, std::span(f).subspan(kVnetHdrSize), mine));
    ASSERT_EQ(mine.at.size(), packed.segments.size());
    EXPECT_EQ(mine.count, packed.segments.size());
    for (size_t i = 0; i < mine.at.size(); ++i) {
      const auto want = std::span(packed.out).subspan(packed.segments[i].first, packed.segments[i].second);
      const auto got = std::span(mine.block).subspan(mine.at[i].first, mine.at[i].second);
      EXPECT_TRUE(std::ranges::equal(got, want)) << i;
      EXPECT_EQ(mine.block[mine.at[i].first - 1], 0xEE);  // the room is left alone
    }
  }
  Layout none;
  const auto bad = frame({VnetHdr::kNeedsCsum, VnetHdr::kGsoTcpV4, 0, 0, 20, 16}, true, 6, 100, kAck);
  EXPECT_FALSE(split_tun_packet(load_vnet_hdr(bad.data()), std::span(bad).subspan(kVnetHdrSize), none));
  EXPECT_EQ(none.count, 0u);
}

// Against the sum word by word in network order, over lengths, odd starts
// and carried-in sums.
TEST(SplitTunFrame, CompletesALeftChecksumOfAWholePacket) {
  for (const bool v4 : {true, false}) {
    const size_t l3 = v4 ? 20 : 40;
    VnetHdr h{VnetHdr::kNeedsCsum, VnetHdr::kGsoNone, 0, 0, uint16_t(l3), 6};
    auto f = frame(h, v4, 17, 33, 0);
    // As the kernel leaves it: the pseudo-header's sum in the field.
    auto ip = std::span(f).subspan(kVnetHdrSize);
    const uint32_t pseudo = 17u + 8 + 33;
    store_u16_be(ip.data() + l3 + 6, ones_sum(v4 ? ip.subspan(12, 8) : ip.subspan(8, 32), pseudo));
    TunSegments s;
    ASSERT_TRUE(split_tun_frame(f, s));
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_TRUE(l4_sum_ok(std::span(s.out).subspan(s.segments[0].first, s.segments[0].second))) << v4;
  }
  // Without the flag the packet goes on untouched.
  const auto plain = frame({}, true, 17, 5, 0);
  TunSegments s;
  ASSERT_TRUE(split_tun_frame(plain, s));
  ASSERT_EQ(s.segments.size(), 1u);
  EXPECT_TRUE(std::equal(plain.begin() + kVnetHdrSize, plain.end(), s.out.begin()));
}

TEST(SplitTunFrame, RefusesFramesThatDoNotParse) {
  struct Case {
    const char* what;
    std::vector<uint8_t> f;
  };
  auto gso_udp = frame({0, VnetHdr::kGsoTcpV4, 0, 100, 0, 0}, true, 17, 300, 0);
  auto zero_mss = frame({0, VnetHdr::kGsoTcpV4, 0, 0, 0, 0}, true, 6, 300, kAck);
  auto wrong_family = frame({0, VnetHdr::kGsoTcpV6, 0, 100, 0, 0}, true, 6, 300, kAck);
  auto bad_type = frame({0, 3, 0, 100, 0, 0}, true, 6, 300, kAck);
  auto csum_outside = frame({VnetHdr::kNeedsCsum, VnetHdr::kGsoNone, 0, 0, 20, 400}, true, 6, 10, kAck);
  auto cut = frame({0, VnetHdr::kGsoTcpV4, 0, 100, 0, 0}, true, 6, 0, kAck);
  cut.resize(kVnetHdrSize + 30);
  for (auto& c : {Case{"short", std::vector<uint8_t>(4)}, Case{"segmented UDP", gso_udp},
                  Case{"segment size zero", zero_mss}, Case{"IPv4 as IPv6", wrong_family},
                  Case{"unknown type", bad_type}, Case{"checksum outside", csum_outside},
                  Case{"cut headers", cut}}) {
    TunSegments s;
    EXPECT_FALSE(split_tun_frame(c.f, s)) << c.what;
    EXPECT_TRUE(s.segments.empty()) << c.what;
  }
}

std::vector<std::span<const uint8_t>> spans(const TunSegments& s) {
  std::vector<std::span<const uint8_t>> out;
  for (const auto& [at, len] : s.segments) out.push_back(std::span(s.out).subspan(at, len));
  return out;
}

// Segments cut from a super-packet join back into it: cutting the joined
// frame again gives the same segments, byte for byte.
TEST(CoalesceTunPackets, JoinsARunBackIntoOneSuperPacket) {
  for (const bool v4 : {true, false}) {
    VnetHdr h{VnetHdr::kNeedsCsum, v4 ? VnetHdr::kGsoTcpV4 : VnetHdr::kGsoTcpV6, 0, 1000, uint16_t(v4 ? 20 : 40), 16};
    TunSegments cut;
    ASSERT_TRUE(split_tun_frame(frame(h, v4, 6, 4500, kAck | kPsh), cut));
    ASSERT_EQ(cut.segments.size(), 5u);
    TunSegments joined;
    std::vector<size_t> runs;
    coalesce_tun_packets(spans(cut), joined, &runs);
    ASSERT_EQ(joined.segments.size(), 1u) << v4;
    EXPECT_EQ(runs, std::vector<size_t>{5});
    const auto f = std::span(joined.out).subspan(joined.segments[0].first, joined.segments[0].second);
    const auto jh = load_vnet_hdr(f.data());
    EXPECT_EQ(jh.gso_size, 1000);
    EXPECT_EQ(jh.csum_start, v4 ? 20 : 40);
    TunSegments again;
    ASSERT_TRUE(split_tun_frame(f, again));
    ASSERT_EQ(again.segments.size(), cut.segments.size());
    for (size_t i = 0; i < cut.segments.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal(spans(again)[i], spans(cut)[i])) << v4 << " segment " << i;
    }
  }
}

TEST(CoalesceTunPackets, KeepsPacketsApartThatDoNotContinueTheRun) {
  VnetHdr h{VnetHdr::kNeedsCsum, VnetHdr::kGsoTcpV4, 0, 1000, 20, 16};
  TunSegments cut;
  ASSERT_TRUE(split_tun_frame(frame(h, true, 6, 3000, kAck), cut));
  const auto base = spans(cut);
  auto other_port = std::vector<uint8_t>(base[1].begin(), base[1].end());
  other_port[21] ^= 1;
  auto syn = std::vector<uint8_t>(base[1].begin(), base[1].end());
  syn[33] |= 0x02;
  const auto udp = frame({}, true, 17, 100, 0);
  const std::span<const uint8_t> udp_packet = std::span(udp).subspan(kVnetHdrSize);
  // Both packets changed alike, so only the IP header's own checks part them.
  auto both = [&](auto change) {
    std::array<std::vector<uint8_t>, 2> p{std::vector<uint8_t>(base[0].begin(), base[0].end()),
                                          std::vector<uint8_t>(base[1].begin(), base[1].end())};
    for (auto& q : p) change(q);
    return p;
  };
  const auto fragments = both([](auto& q) { q[6] |= 0x20; });  // more fragments
  const auto options = both([](auto& q) { q[0] = 0x46; });     // a 24-byte header
  const auto dont_fragment = both([](auto& q) { q[6] |= 0x40; });
  struct Case {
    const char* what;
    std::vector<std::span<const uint8_t>> in;
    size_t want_frames;
  };
  for (const auto& c : {Case{"gap in sequence", {base[0], base[2]}, 2}, Case{"other flow", {base[0], other_port}, 2},
                        Case{"SYN", {base[0], syn}, 2}, Case{"not TCP", {udp_packet, base[0]}, 2},
                        Case{"run then a stranger", {base[0], base[1], udp_packet}, 2},
                        Case{"reordered", {base[1], base[0]}, 2},
                        Case{"IPv4 fragments", {fragments[0], fragments[1]}, 2},
                        Case{"IPv4 options", {options[0], options[1]}, 2},
                        Case{"don't fragment still joins", {dont_fragment[0], dont_fragment[1], udp_packet}, 2}}) {
    TunSegments out;
    std::vector<size_t> runs;
    coalesce_tun_packets(c.in, out, &runs);
    ASSERT_EQ(out.segments.size(), c.want_frames) << c.what;
    // Each frame says how many packets it holds; together, every packet once.
    ASSERT_EQ(runs.size(), out.segments.size()) << c.what;
    EXPECT_EQ(std::accumulate(runs.begin(), runs.end(), size_t{0}), c.in.size()) << c.what;
    EXPECT_EQ(runs.back(), 1u) << c.what;
    // Packets that go out alone carry an empty header and are unchanged.
    const auto last = std::span(out.out).subspan(out.segments.back().first, out.segments.back().second);
    EXPECT_EQ(load_vnet_hdr(last.data()).gso_type, VnetHdr::kGsoNone) << c.what;
    EXPECT_TRUE(std::ranges::equal(last.subspan(kVnetHdrSize), c.in.back())) << c.what;
  }
}

}  // namespace
}  // namespace tessarin::platform

namespace tessarin::platform {
namespace {

TEST(SuperPacket, HeaderCrossesTheMeshLittleEndian) {
  const VnetHdr h{VnetHdr::kNeedsCsum, VnetHdr::kGsoTcpV6 | VnetHdr::kGsoEcn, 0x1234, 1400, 40, 16};
  uint8_t wire[kVnetHdrSize];
  store_vnet_hdr_le(wire, h);
  EXPECT_EQ(wire[4], 0x78);  // 1400 = 0x0578, low byte first
  EXPECT_EQ(wire[5], 0x05);
  const auto back = load_vnet_hdr_le(wire);
  EXPECT_EQ(back.flags, h.flags);
  EXPECT_EQ(back.gso_type, h.gso_type);
  EXPECT_EQ(back.hdr_len, h.hdr_len);
  EXPECT_EQ(back.gso_size, h.gso_size);
  EXPECT_EQ(back.csum_start, h.csum_start);
  EXPECT_EQ(back.csum_offset, h.csum_offset);
  EXPECT_TRUE(is_super_packet(h));
  EXPECT_FALSE(is_super_packet(VnetHdr{VnetHdr::kNeedsCsum, VnetHdr::kGsoNone, 0, 0, 20, 16}));
}

// A peer's super-packet reaches the adapter only when it is one the kernel
// could have handed over itself.
TEST(SuperPacket, OnlyWellFormedTcpSuperPacketsPass) {
  struct Case {
    const char* name;
    bool v4;
    uint8_t proto;
    VnetHdr h;
    bool want;
    size_t cut = 0;  // bytes cut off the end, so the IP length no longer matches
  };
  const uint8_t v4 = VnetHdr::kGsoTcpV4, v6 = VnetHdr::kGsoTcpV6, csum = VnetHdr::kNeedsCsum;
  const Case cases[] = {
      {"ipv4", true, 6, {csum, v4, 40, 1000, 20, 16}, true},
      {"ipv4 with ecn", true, 6, {csum, uint8_t(v4 | VnetHdr::kGsoEcn), 40, 1000, 20, 16}, true},
      {"ipv6", false, 6, {csum, v6, 60, 1200, 40, 16}, true},
      {"v6 segmentation on an ipv4 packet", true, 6, {csum, v6, 40, 1000, 20, 16}, false},
      {"v4 segmentation on an ipv6 packet", false, 6, {csum, v4, 60, 1000, 40, 16}, false},
      {"udp", true, 17, {csum, v4, 28, 1000, 20, 6}, false},
      {"no segmentation", true, 6, {csum, VnetHdr::kGsoNone, 40, 1000, 20, 16}, false},
      {"checksum not left to the kernel", true, 6, {0, v4, 40, 1000, 20, 16}, false},
      {"segment size zero", true, 6, {csum, v4, 40, 0, 20, 16}, false},
      {"checksum field outside the packet", true, 6, {csum, v4, 40, 1000, 5000, 16}, false},
      {"checksum offset not tcp's", true, 6, {csum, v4, 40, 1000, 20, 6}, false},
      {"header length past the end", true, 6, {csum, v4, 5000, 1000, 20, 16}, false},
      {"ip length not the packet's", true, 6, {csum, v4, 40, 1000, 20, 16}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = frame(c.h, c.v4, c.proto, 3000, kAck);
    f.resize(f.size() - c.cut);
    EXPECT_EQ(valid_super_packet(c.h, std::span(f).subspan(kVnetHdrSize)), c.want);
  }
  EXPECT_FALSE(valid_super_packet({csum, v4, 0, 1000, 0, 16}, {}));
}

}  // namespace
}  // namespace tessarin::platform
