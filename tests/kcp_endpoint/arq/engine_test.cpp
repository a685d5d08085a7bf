#include "kcp_endpoint/arq/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "base/byte_order.h"

namespace tessarin::kcp_endpoint::arq {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

struct SegmentView {
  uint32_t conv;
  uint8_t cmd, frg;
  uint16_t wnd;
  uint32_t ts, sn, una, len;
};

std::vector<SegmentView> parse(const Bytes& packet) {
  std::vector<SegmentView> out;
  size_t at = 0;
  while (at + kHeaderSize <= packet.size()) {
    const uint8_t* p = packet.data() + at;
    SegmentView s{load_u32_le(p),      p[4],
                  p[5],                load_u16_le(p + 6),
                  load_u32_le(p + 8),  load_u32_le(p + 12),
                  load_u32_le(p + 16), load_u32_le(p + 20)};
    out.push_back(s);
    at += kHeaderSize + s.len;
  }
  return out;
}

Bytes segment(uint32_t conv, Cmd cmd, uint8_t frg, uint16_t wnd, uint32_t ts, uint32_t sn, uint32_t una,
              const Bytes& data, std::optional<uint32_t> len = {}) {
  Bytes b(kHeaderSize);
  store_u32_le(&b[0], conv);
  b[4] = static_cast<uint8_t>(cmd);
  b[5] = frg;
  store_u16_le(&b[6], wnd);
  store_u32_le(&b[8], ts);
  store_u32_le(&b[12], sn);
  store_u32_le(&b[16], una);
  store_u32_le(&b[20], len.value_or(static_cast<uint32_t>(data.size())));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The settings every connection of the endpoint uses.
void low_latency(Engine& e) {
  ASSERT_TRUE(e.set_mtu(1200));
  e.set_window(1024, 1024);
  e.set_nodelay(1, 10, 2, 1);
  e.set_stream(true);
}

// Two engines joined by a simulated path with a seeded RNG: each packet is
// lost, duplicated or delayed by a random extra latency (so packets overtake
// each other). Time is simulated: nothing sleeps.
struct LossyPath {
  struct Link {
    std::multimap<uint64_t, Bytes> in_flight;  // delivery time -> packet
  };
  double loss = 0, dup = 0;
  uint32_t latency = 20, jitter = 0;
  std::mt19937_64 rng;
  uint64_t now;  // the engines see its low 32 bits, so their clock may wrap
  Link to_a, to_b;
  Engine a, b;
  uint64_t sent = 0, lost = 0;

  LossyPath(uint64_t seed, uint32_t start, uint32_t conv = 7)
      : rng(seed),
        now(start),
        a(conv, [this](std::span<const uint8_t> p) { carry(to_b, p); }),
        b(conv, [this](std::span<const uint8_t> p) { carry(to_a, p); }) {}

  uint32_t ms() const { return static_cast<uint32_t>(now); }

  void carry(Link& link, std::span<const uint8_t> p) {
    ++sent;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < loss) {
      ++lost;
      return;
    }
    const int copies = u(rng) < dup ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      const uint32_t extra = jitter ? static_cast<uint32_t>(rng() % jitter) : 0;
      link.in_flight.emplace(now + latency + extra, Bytes(p.begin(), p.end()));
    }
  }

  void deliver(Link& link, Engine& to) {
    while (!link.in_flight.empty() && link.in_flight.begin()->first <= now) {
      auto node = link.in_flight.extract(link.in_flight.begin());
      ASSERT_TRUE(to.input(node.mapped()));
    }
  }

  // One step: deliver what is due, update both engines, then move the clock
  // to the next thing that is due.
  void step() {
    deliver(to_a, a);
    deliver(to_b, b);
    a.update(ms());
    b.update(ms());
    uint64_t next = std::min(a.check(ms()) - ms(), b.check(ms()) - ms());
    for (Link* l : {&to_a, &to_b}) {
      if (!l->in_flight.empty()) next = std::min(next, l->in_flight.begin()->first - now);
    }
    now += std::max<uint64_t>(next, 1);
  }
};

// Pushes `data` from a to b in writes of `chunk` bytes, keeping at most two
// windows queued as the endpoint does, and reads b as it arrives.
Bytes transfer(LossyPath& path, const Bytes& data, size_t chunk, size_t max_steps) {
  Bytes got;
  size_t sent = 0;
  std::vector<uint8_t> buf(1 << 20);
  for (size_t i = 0; i < max_steps && got.size() < data.size(); ++i) {
    while (sent < data.size() && path.a.wait_send() < 2 * path.a.send_window()) {
      const size_t n = std::min(chunk, data.size() - sent);
      EXPECT_TRUE(path.a.send(std::span(data).subspan(sent, n)));
      sent += n;
      path.a.flush();
    }
    path.step();
    while (auto n = path.b.recv(buf)) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  return got;
}

TEST(ArqEngine, LossyReorderingDuplicatingPathDeliversEverythingInOrder) {
  struct Case {
    const char* name;
    bool stream;
    double loss, dup;
    uint32_t jitter;
    uint32_t start;  // engine clock at the start (near the wrap in one case)
    size_t bytes;
  };
  for (const Case& c : {
           Case{"stream, 5% loss, reordering", true, 0.05, 0.0, 30, 1000, 4 << 20},
           Case{"stream, 5% loss, 5% duplicates, reordering, clock wraps", true, 0.05, 0.05, 30,
                0xFFFFFFFFu - 2000, 3 << 20},
           Case{"messages, 10% loss, duplicates", false, 0.10, 0.05, 10, 5000, 1 << 20},
       }) {
    SCOPED_TRACE(c.name);
    LossyPath path(42, c.start);
    path.loss = c.loss;
    path.dup = c.dup;
    path.jitter = c.jitter;
    for (Engine* e : {&path.a, &path.b}) {
      low_latency(*e);
      e->set_stream(c.stream);
    }
    const Bytes data = pattern(c.bytes, 7);
    const Bytes got = transfer(path, data, c.stream ? 8192 : 1000, 2'000'000);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_GT(path.lost, 0u);
    EXPECT_EQ(path.a.refused().total() + path.b.refused().total(), 0u);
  }
}

TEST(ArqEngine, MessagesKeepTheirBoundaries) {
  LossyPath path(3, 100);
  path.loss = 0.1;
  path.jitter = 15;
  for (Engine* e : {&path.a, &path.b}) {
    ASSERT_TRUE(e->set_mtu(200));
    e->set_nodelay(1, 10, 2, 1);
  }
  const std::vector<size_t> sizes = {0, 1, 176, 177, 1000, 176 * 127, 3};
  for (size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(path.a.send(pattern(sizes[i], i))) << sizes[i];
  std::vector<Bytes> got;
  Bytes buf(1 << 16);
  for (int i = 0; i < 100000 && got.size() < sizes.size(); ++i) {
    path.step();
    while (auto n = path.b.recv(buf)) got.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  ASSERT_EQ(got.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(got[i], pattern(sizes[i], i)) << i;
}

TEST(ArqEngine, StreamModeCutsAtTheSegmentSizeAndTopsUpTheLastQueuedSegment) {
  std::vector<Bytes> out;
  Engine e(9, [&](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  low_latency(e);
  e.update(0);
  ASSERT_TRUE(e.send(pattern(8192, 1)));
  EXPECT_EQ(e.wait_send(), 7u);
  ASSERT_TRUE(e.send(pattern(40, 2)));  // fills the 1136-byte segment
  EXPECT_EQ(e.wait_send(), 7u);
  ASSERT_TRUE(e.send(pattern(60, 3)));  // starts a new one
  EXPECT_EQ(e.wait_send(), 8u);
  e.flush();
  std::vector<uint32_t> lens;
  for (const Bytes& p : out) {
    EXPECT_LE(p.size(), 1200u);
    for (const auto& s : parse(p)) {
      EXPECT_EQ(s.cmd, static_cast<uint8_t>(Cmd::Push));
      EXPECT_EQ(s.frg, 0);
      lens.push_back(s.len);
    }
  }
  EXPECT_EQ(lens, (std::vector<uint32_t>{1176, 1176, 1176, 1176, 1176, 1176, 1176, 60}));
}

TEST(ArqEngine, SendRefusesWhatNeedsTooManyFragmentsAndTakesNothing) {
  struct Case {
    bool stream;
    size_t queued_first;  // bytes already queued (stream mode tops them up)
    size_t bytes;
    bool ok;
  };
  const size_t mss = 1176;
  for (const Case& c : {Case{false, 0, mss * 127, true}, Case{false, 0, mss * 127 + 1, false},
                        Case{true, 0, mss * 127, true}, Case{true, 0, mss * 128, false},
                        Case{true, 100, mss * 127 + (mss - 100), true},
                        Case{true, 100, mss * 127 + (mss - 100) + 1, false}}) {
    SCOPED_TRACE(testing::Message() << "stream=" << c.stream << " queued=" << c.queued_first << " bytes=" << c.bytes);
    Engine e(1, [](std::span<const uint8_t>) {});
    low_latency(e);
    e.set_stream(c.stream);
    if (c.queued_first) ASSERT_TRUE(e.send(pattern(c.queued_first, 0)));
    const size_t before = e.wait_send();
    auto r = e.send(pattern(c.bytes, 1));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), IoError::TooLarge);
      EXPECT_EQ(static_cast<int>(r.error()), -2);
      EXPECT_EQ(e.wait_send(), before);
    }
  }
}

// The receiver's window bounds what is in flight and what it buffers; a
// reader that resumes reopens it and the transfer completes.
TEST(ArqEngine, WindowsBoundInFlightAndBufferedData) {
  LossyPath path(5, 0);
  for (Engine* e : {&path.a, &path.b}) {
    low_latency(*e);
    e->set_window(64, 128);
  }
  const Bytes data = pattern(1176 * 600, 9);
  ASSERT_TRUE(path.a.send(std::span(data).first(1176 * 120)));
  ASSERT_TRUE(path.a.send(std::span(data).subspan(1176 * 120, 1176 * 120)));
  ASSERT_TRUE(path.a.send(std::span(data).subspan(1176 * 240, 1176 * 120)));
  ASSERT_TRUE(path.a.send(std::span(data).subspan(1176 * 360, 1176 * 120)));
  ASSERT_TRUE(path.a.send(std::span(data).subspan(1176 * 480)));
  // Nobody reads b: a may have at most its send window unacknowledged and b
  // buffers at most its receive window, then a learns the window is shut.
  for (int i = 0; i < 3000; ++i) {
    path.step();
    size_t unacked = 0;
    for (const auto& [t, p] : path.to_b.in_flight) unacked += parse(p).size();
    ASSERT_LE(unacked, 64u);
  }
  // b holds its window in order plus at most a window out of order.
  EXPECT_EQ(path.b.peek_size(), 1176);
  EXPECT_EQ(path.a.remote_window(), 0u);
  EXPECT_LE(path.a.wait_send(), 600u - 128u);
  EXPECT_GE(path.a.wait_send(), 600u - 256u);

  Bytes got, buf(4096);
  for (int i = 0; i < 200000 && got.size() < data.size(); ++i) {
    while (auto n = path.b.recv(buf)) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    path.step();
  }
  EXPECT_TRUE(got == data);
}

// A window update lost on the way is recovered by the sender's probe.
TEST(ArqEngine, ZeroWindowIsProbedWhenTheUpdateIsLost) {
  LossyPath path(6, 0);
  for (Engine* e : {&path.a, &path.b}) {
    low_latency(*e);
    e->set_window(128, 128);
  }
  const Bytes data = pattern(1176 * 200, 4);
  ASSERT_TRUE(path.a.send(std::span(data).first(1176 * 100)));
  ASSERT_TRUE(path.a.send(std::span(data).subspan(1176 * 100)));
  for (int i = 0; i < 500; ++i) path.step();
  ASSERT_EQ(path.a.remote_window(), 0u);
  Bytes got, buf(4096);
  // b drains everything it holds while every packet towards a is lost.
  path.loss = 1.0;
  while (auto n = path.b.recv(buf)) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  for (int i = 0; i < 50; ++i) path.step();
  path.loss = 0;
  for (int i = 0; i < 100000 && got.size() < data.size(); ++i) {
    path.step();
    while (auto n = path.b.recv(buf)) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  EXPECT_TRUE(got == data);
}

TEST(ArqEngine, RecvNeedsRoomForTheWholeMessage) {
  LossyPath path(8, 0);
  ASSERT_TRUE(path.a.send(pattern(3000, 1)));
  for (int i = 0; i < 50; ++i) path.step();
  Bytes small(2999), exact(3000);
  EXPECT_EQ(path.b.peek_size(), 3000);
  EXPECT_EQ(path.b.recv(small).error(), IoError::BufferTooSmall);
  EXPECT_EQ(path.b.recv(exact).value(), 3000u);
  EXPECT_EQ(exact, pattern(3000, 1));
  EXPECT_EQ(path.b.recv(exact).error(), IoError::Empty);
}

// Fast retransmit: a segment that two later ones overtook is resent on the
// next flush, long before its RTO; without more acks it waits for the RTO.
TEST(ArqEngine, FastRetransmitAfterTwoLaterAcksAndRtoOtherwise) {
  std::vector<Bytes> out;
  Engine a(3, [&](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  low_latency(a);
  ASSERT_TRUE(a.set_mtu(100));  // one 76-byte segment per packet
  a.update(1000);
  ASSERT_TRUE(a.send(pattern(76 * 4, 1)));
  a.flush();
  ASSERT_EQ(out.size(), 4u);
  out.clear();
  auto ack = [&](uint32_t sn, uint32_t una) {
    ASSERT_TRUE(a.input(segment(3, Cmd::Ack, 0, 128, 1000, sn, una, {})));
  };
  a.update(1005);
  ack(1, 0);
  a.flush();
  EXPECT_TRUE(out.empty());  // one skip is not enough
  ack(2, 0);
  a.flush();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0]).at(0).sn, 0u);
  out.clear();
  // sn 3 was skipped by nobody: it goes when the RTO it was sent with (the
  // initial 200 ms) has passed, not before.
  std::optional<uint32_t> resent3_at;
  for (uint32_t t = 1010; t < 2000 && !resent3_at; t += 5) {
    a.update(t);
    for (const auto& p : out)
      for (const auto& s : parse(p))
        if (s.sn == 3) resent3_at = t;
  }
  ASSERT_TRUE(resent3_at);
  EXPECT_GE(*resent3_at, 1200u);
  EXPECT_LE(*resent3_at, 1215u);
}

// The RTO follows the measured round trip and never drops below the minimum.
TEST(ArqEngine, RtoFollowsTheMeasuredRoundTrip) {
  struct Case {
    uint32_t rtt;
    uint32_t min_rto, max_rto;
  };
  for (const Case& c : {Case{5, 30, 30}, Case{100, 100, 130}, Case{400, 400, 520}}) {
    Engine a(3, [](std::span<const uint8_t>) {});
    low_latency(a);
    uint32_t now = 10;
    a.update(now);
    for (uint32_t sn = 0; sn < 20; ++sn) {
      ASSERT_TRUE(a.send(pattern(10, sn)));
      a.flush();
      const uint32_t sent_at = now;
      now += c.rtt;
      a.update(now);
      ASSERT_TRUE(a.input(segment(3, Cmd::Ack, 0, 128, sent_at, sn, sn + 1, {})));
    }
    EXPECT_GE(a.rto(), c.min_rto) << c.rtt;
    EXPECT_LE(a.rto(), c.max_rto) << c.rtt;
  }
}

// The echoed timestamp comes from the peer: an ack claiming an ancient send
// time leaves the RTO at its maximum, not overflowed.
TEST(ArqEngine, AncientEchoedTimestampsCannotOverflowTheEstimate) {
  Engine a(3, [](std::span<const uint8_t>) {});
  low_latency(a);
  const uint32_t now = 0x90000000u;
  a.update(now);
  for (uint32_t sn = 0; sn < 10; ++sn) {
    ASSERT_TRUE(a.send(pattern(10, sn)));
    a.flush();
    ASSERT_TRUE(a.input(segment(3, Cmd::Ack, 0, 128, now - 0x7FFFFFFFu, sn, sn + 1, {})));
  }
  EXPECT_EQ(a.rto(), 60000u);
}

TEST(ArqEngine, CheckNeverLiesBeyondOneInterval) {
  Engine a(3, [](std::span<const uint8_t>) {});
  low_latency(a);
  EXPECT_EQ(a.check(500), 500u);  // not started: at once
  a.update(500);
  EXPECT_EQ(a.check(500), 510u);
  ASSERT_TRUE(a.send(pattern(10, 1)));
  a.flush();
  for (uint32_t t = 500; t < 2000; t += 3) {
    a.update(t);
    const uint32_t next = a.check(t);
    EXPECT_GE(next, t);
    EXPECT_LE(next, t + 10);
  }
}

// An owner that sleeps exactly until check() and then updates always moves
// on: a retransmission due between two interval ticks is done at the time
// check() named, not reported again and again.
TEST(ArqEngine, DrivingByCheckAlwaysMakesProgress) {
  size_t packets = 0;
  Engine a(3, [&](std::span<const uint8_t>) { ++packets; });
  low_latency(a);
  a.update(500);
  a.update(505);  // off the 10 ms grid: the flush below stamps 505
  ASSERT_TRUE(a.send(pattern(10, 1)));
  a.flush();
  ASSERT_EQ(packets, 1u);
  uint32_t t = 505;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t next = a.check(t);
    a.update(next);
    ASSERT_GT(a.check(next), next) << "stuck at " << next;
    t = next;
  }
  EXPECT_GT(packets, 3u);  // the unacknowledged segment kept being resent
}

// Hostile packets are refused with the engine's codes and change nothing
// that matters: the connection still carries data afterwards.
TEST(ArqEngine, HostileInputIsRefusedWithoutHarm) {
  const uint32_t conv = 77;
  const Bytes data = pattern(100, 3);
  struct Case {
    const char* name;
    Bytes packet;
    InputError error;
    int code;
  };
  const std::vector<Case> cases = {
      {"empty", {}, InputError::ShortSegment, -1},
      {"23 bytes", Bytes(23, 0), InputError::ShortSegment, -1},
      {"wrong conv", segment(conv + 1, Cmd::Push, 0, 128, 0, 0, 0, data), InputError::WrongConv, -1},
      {"length beyond the packet", segment(conv, Cmd::Push, 0, 128, 0, 0, 0, data, 101), InputError::BadLength, -2},
      {"huge length", segment(conv, Cmd::Ack, 0, 128, 0, 0, 0, {}, 0xFFFFFFFF), InputError::BadLength, -2},
      {"push longer than a segment", segment(conv, Cmd::Push, 0, 128, 0, 0, 0, pattern(1177, 1)),
       InputError::BadLength, -2},
      {"unknown command", segment(conv, static_cast<Cmd>(85), 0, 128, 0, 0, 0, {}), InputError::BadCommand, -3},
      {"command 0", segment(conv, static_cast<Cmd>(0), 0, 128, 0, 0, 0, {}), InputError::BadCommand, -3},
      {"fragment count no window completes", segment(conv, Cmd::Push, 200, 128, 0, 0, 0, data),
       InputError::BadFragment, -4},
      {"fragment count 128", segment(conv, Cmd::Push, 128, 128, 0, 0, 0, data), InputError::BadFragment, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossyPath path(1, 0, conv);
    for (Engine* e : {&path.a, &path.b}) low_latency(*e);
    path.step();
    auto r = path.b.input(c.packet);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(code(r.error()), c.code);
    EXPECT_EQ(path.b.refused().get(c.error), 1u);
    EXPECT_EQ(path.b.peek_size(), -1);
    const Bytes got = transfer(path, pattern(50000, 2), 8192, 10000);
    EXPECT_TRUE(got == pattern(50000, 2));
  }
}

// Segments before a refused one in the same packet are taken; the rest of
// the packet is not.
TEST(ArqEngine, SegmentsBeforeARefusedOneAreTaken) {
  Engine b(5, [](std::span<const uint8_t>) {});
  low_latency(b);
  b.update(0);
  Bytes packet = segment(5, Cmd::Push, 0, 128, 0, 0, 0, pattern(10, 1));
  const Bytes bad = segment(6, Cmd::Push, 0, 128, 0, 1, 0, pattern(10, 2));
  packet.insert(packet.end(), bad.begin(), bad.end());
  EXPECT_EQ(b.input(packet).error(), InputError::WrongConv);
  Bytes buf(100);
  EXPECT_EQ(b.recv(buf).value(), 10u);
  EXPECT_EQ(b.recv(buf).error(), IoError::Empty);
}

// A flood of pushes between two flushes cannot grow the pending ack list
// without bound; the dropped acks only cost retransmissions.
TEST(ArqEngine, PendingAcksAreCapped) {
  size_t acks_sent = 0;
  Engine b(5, [&](std::span<const uint8_t> p) { acks_sent += parse(Bytes(p.begin(), p.end())).size(); });
  low_latency(b);
  b.set_window(128, 128);
  b.update(0);
  const Bytes one = segment(5, Cmd::Push, 0, 128, 0, 0, 0, pattern(1, 1));
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(b.input(one));
  EXPECT_EQ(b.acks_dropped(), 10000u - 256u);
  b.flush();
  EXPECT_EQ(acks_sent, 256u);
}

}  // namespace
}  // namespace tessarin::kcp_endpoint::arq
