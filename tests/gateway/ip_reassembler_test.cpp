// Reassembly of fragments that peers send: sequences of crafted fragments
// and what each one yields. Refused fragments leave no trace beyond their
// counter and never make a datagram complete.
#include <gtest/gtest.h>

#include "gateway/fake_host.h"
#include "gateway/ip_reassembler.h"

namespace tessarin::gateway {
namespace {

using Kind = IpReassembler::Outcome::Kind;
using Clock = std::chrono::steady_clock;

struct Frag {
  size_t offset;  // bytes, a multiple of 8 unless a case says otherwise
  size_t len;
  bool more;
  uint16_t id = 7;
};

std::vector<uint8_t> make(const Frag& f) {
  std::vector<uint8_t> data(f.len);
  for (size_t i = 0; i < f.len; ++i) data[i] = uint8_t(f.offset + i);
  const uint16_t field = uint16_t((f.more ? 0x2000 : 0) | ((f.offset / 8) & 0x1FFF));
  return fake::ipv4_packet("10.144.0.2", "192.168.1.7", kProtoUdp, data, f.id, field);
}

TEST(IpReassembler, Sequences) {
  struct Step {
    Frag f;
    Kind want;
    std::optional<FragmentRefusal> why = {};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t whole = 0;  // length of the completed payload, when the last step completes
  };
  const Case cases[] = {
      {"in order", {{{0, 1480, true}, Kind::Pending}, {{1480, 520, false}, Kind::Complete}}, 2000},
      {"reverse order", {{{1480, 520, false}, Kind::Pending}, {{0, 1480, true}, Kind::Complete}}, 2000},
      {"three with a gap filled last",
       {{{0, 8, true}, Kind::Pending}, {{16, 3, false}, Kind::Pending}, {{8, 8, true}, Kind::Complete}},
       19},
      {"duplicate", {{{0, 16, true}, Kind::Pending}, {{0, 16, true}, Kind::Refused, FragmentRefusal::Overlap}}},
      {"starts inside an earlier one",
       {{{0, 16, true}, Kind::Pending}, {{8, 16, false}, Kind::Refused, FragmentRefusal::Overlap}}},
      {"covers an earlier one's start",
       {{{8, 16, true}, Kind::Pending}, {{0, 16, true}, Kind::Refused, FragmentRefusal::Overlap}}},
      {"overlap does not complete by byte count",
       {{{0, 16, true}, Kind::Pending},
        {{8, 8, true}, Kind::Refused, FragmentRefusal::Overlap},
        {{24, 8, false}, Kind::Pending}}},
      {"non-final length not a multiple of 8", {{{0, 13, true}, Kind::Refused, FragmentRefusal::BadLength}}},
      {"empty fragment", {{{8, 0, true}, Kind::Refused, FragmentRefusal::BadLength}}},
      {"beyond the largest IPv4 payload", {{{65528, 64, false}, Kind::Refused, FragmentRefusal::TooLong}}},
      {"offset field at its maximum", {{{8191 * 8, 8, true}, Kind::Refused, FragmentRefusal::TooLong}}},
      {"a kept fragment past a later end",
       {{{16, 16, true}, Kind::Pending}, {{0, 8, false}, Kind::Refused, FragmentRefusal::PastEnd}}},
      {"a fragment past the known end",
       {{{16, 8, false}, Kind::Pending}, {{8, 16, true}, Kind::Refused, FragmentRefusal::PastEnd}}},
      {"a second, different end",
       {{{8, 8, false}, Kind::Pending}, {{24, 8, false}, Kind::Refused, FragmentRefusal::PastEnd}}},
      {"sizes add up but one runs past the end",
       {{{0, 8, true}, Kind::Pending}, {{16, 16, true}, Kind::Pending},
        {{8, 8, false}, Kind::Refused, FragmentRefusal::PastEnd}}},
      {"identifications kept apart",
       {{{0, 8, true, 1}, Kind::Pending}, {{8, 8, false, 2}, Kind::Pending}, {{8, 8, false, 1}, Kind::Complete}},
       16},
  };
  for (const auto& c : cases) {
    IpReassembler r(std::chrono::seconds(10));
    const auto now = Clock::time_point{} + std::chrono::hours(1);
    IpReassembler::Outcome last;
    for (const auto& s : c.steps) {
      last = r.add_fragment(1, make(s.f), now);
      EXPECT_EQ(last.kind, s.want) << c.name << " at offset " << s.f.offset;
      if (s.why) EXPECT_EQ(last.reason, s.why) << c.name;
    }
    if (last.kind == Kind::Complete) {
      ASSERT_EQ(last.payload.size(), c.whole) << c.name;
      for (size_t i = 0; i < c.whole; ++i) ASSERT_EQ(last.payload[i], uint8_t(i)) << c.name << " byte " << i;
    }
  }
}

TEST(IpReassembler, MalformedPacketsRefused) {
  IpReassembler r(std::chrono::seconds(10));
  const auto now = Clock::time_point{};
  auto p = make({0, 16, true});
  auto shorter = p;
  shorter.resize(30);  // total length claims more than was captured
  EXPECT_EQ(r.add_fragment(1, shorter, now).reason, FragmentRefusal::Malformed);
  auto bad_ihl = p;
  bad_ihl[0] = 0x44;
  EXPECT_EQ(r.add_fragment(1, bad_ihl, now).reason, FragmentRefusal::Malformed);
  EXPECT_EQ(r.add_fragment(1, std::span<const uint8_t>(p).first(10), now).reason, FragmentRefusal::Malformed);
  EXPECT_EQ(r.pending(), 0u);
}

TEST(IpReassembler, NeverCompletingDatagramsExpireAndAreCapped) {
  IpReassembler r(std::chrono::seconds(10), ReassemblyLimits{.max_datagrams = 3, .max_bytes = 1 << 20,
                                                             .max_fragments = 4});
  auto now = Clock::time_point{} + std::chrono::hours(1);
  for (uint16_t id = 1; id <= 3; ++id) EXPECT_EQ(r.add_fragment(1, make({0, 8, true, id}), now).kind, Kind::Pending);
  EXPECT_EQ(r.add_fragment(1, make({0, 8, true, 4}), now).reason, FragmentRefusal::OverCap);
  // Fragments per datagram are capped too.
  for (size_t off = 8; off < 32; off += 8) r.add_fragment(1, make({off, 8, true, 1}), now);
  EXPECT_EQ(r.add_fragment(1, make({40, 8, true, 1}), now).reason, FragmentRefusal::OverCap);

  EXPECT_EQ(r.remove_expired(now + std::chrono::seconds(10)), 0u);  // exactly the timeout stays
  EXPECT_EQ(r.remove_expired(now + std::chrono::seconds(11)), 3u);
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.pending_bytes(), 0u);
  EXPECT_EQ(r.add_fragment(1, make({0, 8, true, 4}), now).kind, Kind::Pending);
}

TEST(IpReassembler, BytesAreCapped) {
  IpReassembler r(std::chrono::seconds(10), ReassemblyLimits{.max_datagrams = 100, .max_bytes = 4000,
                                                             .max_fragments = 100});
  const auto now = Clock::time_point{};
  EXPECT_EQ(r.add_fragment(1, make({0, 1480, true, 1}), now).kind, Kind::Pending);
  EXPECT_EQ(r.add_fragment(1, make({0, 1480, true, 2}), now).kind, Kind::Pending);
  EXPECT_EQ(r.add_fragment(1, make({0, 1480, true, 3}), now).reason, FragmentRefusal::OverCap);
  EXPECT_EQ(r.pending_bytes(), 2960u);
  // Completing one gives its bytes back.
  EXPECT_EQ(r.add_fragment(1, make({1480, 8, false, 1}), now).kind, Kind::Complete);
  EXPECT_EQ(r.pending_bytes(), 1480u);
}

// Each cap refuses as its own reason; where a peer holds its whole share
// and the total is reached as well, the total is what refused: it is checked
// first, as for every budget of held things. The refused fragment's shares
// go back at once.
TEST(IpReassembler, CapsRefuseByTheirReasonTheTotalFirst) {
  using R = FragmentRefusal;
  struct Case {
    const char* name;
    ReassemblyLimits limits;
    std::vector<uint32_t> held;  // peers that each hold one pending 8-byte piece
    uint32_t peer;               // the sender of the next fragment, a new datagram
    std::optional<R> want;       // none: kept
  };
  const std::vector<Case> cases = {
      {"the peer's datagrams", {.max_datagrams = 4, .peer_datagrams = 1}, {1}, 1, R::PeerOverCap},
      {"another peer is still served", {.max_datagrams = 4, .peer_datagrams = 1}, {1}, 2, std::nullopt},
      {"all datagrams", {.max_datagrams = 2, .peer_datagrams = 2}, {1, 2}, 3, R::OverCap},
      {"both datagram caps", {.max_datagrams = 2, .peer_datagrams = 2}, {1, 1}, 1, R::OverCap},
      {"the peer's bytes", {.max_bytes = 64, .peer_bytes = 8}, {1}, 1, R::PeerOverCap},
      {"all bytes", {.max_bytes = 16, .peer_bytes = 16}, {1, 2}, 3, R::OverCap},
      {"both byte caps", {.max_bytes = 16, .peer_bytes = 16}, {1, 1}, 1, R::OverCap},
  };
  const auto now = Clock::time_point{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpReassembler r(std::chrono::seconds(10), c.limits);
    for (size_t i = 0; i < c.held.size(); ++i) {
      ASSERT_EQ(r.add_fragment(c.held[i], make({0, 8, true, uint16_t(i + 1)}), now).kind, Kind::Pending);
    }
    const auto out = r.add_fragment(c.peer, make({0, 8, true, 100}), now);
    EXPECT_EQ(out.reason, c.want);
    EXPECT_EQ(r.pending(), c.held.size() + (c.want ? 0 : 1));
    EXPECT_EQ(r.pending_bytes(), 8 * r.pending());
  }
}

// One peer that keeps the table full of datagrams that never complete,
// refreshing them before they expire, takes only its own share: another
// peer's two-piece datagrams still go through, every time.
TEST(IpReassembler, OnePeersFragmentsLeaveAnotherPeersDatagramsWorking) {
  IpReassembler r(std::chrono::seconds(10));
  auto now = Clock::time_point{} + std::chrono::hours(1);
  size_t completed = 0;
  for (int round = 0; round < 60; ++round) {
    for (uint16_t id = 0; id < 256; ++id) r.add_fragment(1, make({0, 8, true, id}), now);
    if (r.add_fragment(2, make({0, 1480, true, uint16_t(1000 + round)}), now).kind == Kind::Pending &&
        r.add_fragment(2, make({1480, 520, false, uint16_t(1000 + round)}), now).kind == Kind::Complete)
      ++completed;
    now += std::chrono::seconds(9);
    r.remove_expired(now);
  }
  EXPECT_EQ(completed, 60u);
  EXPECT_LE(r.pending_of(1), ReassemblyLimits{}.peer_datagrams);
  EXPECT_GT(r.refused(FragmentRefusal::PeerOverCap), 0u);
}

// The same key from two peers is two datagrams: one peer's pieces never
// complete (or spoil) another's.
TEST(IpReassembler, PeersNeverShareADatagram) {
  IpReassembler r(std::chrono::seconds(10));
  const auto now = Clock::time_point{};
  EXPECT_EQ(r.add_fragment(1, make({0, 8, true}), now).kind, Kind::Pending);
  EXPECT_EQ(r.add_fragment(2, make({8, 8, false}), now).kind, Kind::Pending);
  EXPECT_EQ(r.add_fragment(2, make({0, 8, true}), now).kind, Kind::Complete);
  EXPECT_EQ(r.pending_of(1), 1u);
  EXPECT_EQ(r.pending_of(2), 0u);
}

// Only a kept fragment is life in a datagram: refused ones (here repeats of
// a kept piece) do not hold it past its timeout.
TEST(IpReassembler, RefusedFragmentsNeverExtendADatagramsLife) {
  IpReassembler r(std::chrono::seconds(10));
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(r.add_fragment(1, make({0, 16, true}), start).kind, Kind::Pending);
  for (int s = 1; s <= 11; ++s) {
    const auto now = start + std::chrono::seconds(s);
    EXPECT_EQ(r.add_fragment(1, make({0, 16, true}), now).reason, FragmentRefusal::Overlap);
    r.remove_expired(now);
  }
  EXPECT_EQ(r.pending(), 0u) << "gone 10 s after its last kept fragment";
  EXPECT_EQ(r.pending_bytes(), 0u);
}

TEST(ComposeIpv4, PiecesOfAFixedSize) {
  struct Case {
    size_t len;
    std::vector<std::pair<size_t, uint16_t>> pieces;  // payload bytes, flags+offset field
  };
  const Case cases[] = {
      {1280, {{1280, 0x4000}}},
      {1281, {{1280, 0x2000}, {1, 160}}},
      {2 * 1280 + 5, {{1280, 0x2000}, {1280, 0x2000 | 160}, {5, 320}}},
      {0, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(20 + c.len);
    for (size_t i = 0; i < c.len; ++i) buf[20 + i] = uint8_t(i * 7);
    const auto orig = buf;  // the composer writes headers over the buffer
    std::vector<std::vector<uint8_t>> got;
    EXPECT_TRUE(compose_ipv4_packet(boost::asio::ip::make_address_v4("192.168.1.7"),
                                    boost::asio::ip::make_address_v4("10.144.0.2"), kProtoUdp, 42, 1280, buf,
                                    [&](std::span<const uint8_t> p) {
                                      got.emplace_back(p.begin(), p.end());
                                      return true;
                                    }));
    ASSERT_EQ(got.size(), c.pieces.size()) << c.len;
    std::vector<uint8_t> joined;
    for (size_t k = 0; k < got.size(); ++k) {
      const auto& p = got[k];
      EXPECT_EQ(p.size(), 20 + c.pieces[k].first);
      EXPECT_EQ(load_u16_be(p.data() + 6), c.pieces[k].second) << c.len << " piece " << k;
      EXPECT_EQ(load_u16_be(p.data() + 4), 42);
      EXPECT_EQ(p[8], 32);
      EXPECT_EQ(internet_checksum(std::span<const uint8_t>(p).first(20)), 0);
      joined.insert(joined.end(), p.begin() + 20, p.end());
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), orig.begin() + 20, orig.end())) << c.len;
  }
}

}  // namespace
}  // namespace tessarin::gateway
