// Two endpoints over a lossy simulated link: handshakes, transfers, both
// close orders, resets, time-outs and the sweep, as the data path sees them.
#include "kcp_endpoint/endpoint.h"

#include <gtest/gtest.h>

#include "async/timeout.h"
#include "kcp_endpoint/connection.h"
#include "sim_net.h"
#include "stream_io.h"

namespace tessarin::kcp_endpoint {
namespace {

using namespace std::chrono_literals;
using test::SimNet;

size_t conns(KcpEndpoint& ep) {
  return ep.data()->with_tables([](KcpEndpointData::Tables& t) { return t.conn_map.size(); });
}
size_t states(KcpEndpoint& ep) {
  return ep.data()->with_tables([](KcpEndpointData::Tables& t) { return t.state_map.size(); });
}
std::optional<KcpFsmState> state_of(KcpEndpoint& ep, const ConnId& id) {
  return ep.data()->with_tables([&](KcpEndpointData::Tables& t) -> std::optional<KcpFsmState> {
    const auto* st = t.find_state(id);
    if (!st) return std::nullopt;
    return st->fsm;
  });
}

enum class CloseOrder { a_first, b_first, together };

// 2 MB each way through 5% loss with duplicates and reordering, then a
// close in each order: every byte arrives in order, both readers see the
// end, and both endpoints let go of the connection.
TEST(KcpEndpointTransfer, BothWaysThroughALossyLinkThenCloseInEitherOrder) {
  struct Case {
    const char* name;
    CloseOrder order;
    uint64_t seed;
  };
  for (const Case& c : {Case{"a closes first", CloseOrder::a_first, 11}, Case{"b closes first", CloseOrder::b_first, 12},
                        Case{"both close at once", CloseOrder::together, 13}}) {
    SCOPED_TRACE(c.name);
    SimNet net(c.seed, {.loss = 0.05, .dup = 0.02, .latency = 10ms, .jitter = 20ms});
    net.start();
    const auto id = net.open(test::pattern(20, 1));
    ASSERT_TRUE(id);
    auto sa = KcpStream::create(*net.a, *id);
    auto sb = KcpStream::create(*net.b, *id);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(std::vector<uint8_t>(sb->conn_data().span().begin(), sb->conn_data().span().end()),
              test::pattern(20, 1));

    const auto ab = test::pattern(2 << 20, 2), ba = test::pattern(2 << 20, 3);
    std::vector<uint8_t> got_b, got_a;
    bool end_b = false, end_a = false, fail_a = false, fail_b = false, wa = false, wb = false;
    auto writer = [&](KcpStream& s, const std::vector<uint8_t>& data, bool& failed,
                      const bool* wait_end) -> asio::awaitable<void> {
      co_await test::write_all(s, data, failed);
      if (wait_end) co_await test::wait_for(*net.clock, [wait_end] { return *wait_end; });
      s.shutdown();
    };
    net.spawn(test::read_all(*sb, got_b, end_b), wa);
    net.spawn(test::read_all(*sa, got_a, end_a), wb);
    bool done_wa = false, done_wb = false;
    net.spawn(writer(*sa, ab, fail_a, c.order == CloseOrder::b_first ? &end_a : nullptr), done_wa);
    net.spawn(writer(*sb, ba, fail_b, c.order == CloseOrder::a_first ? &end_b : nullptr), done_wb);

    ASSERT_TRUE(net.run_until([&] { return end_a && end_b && conns(*net.a) == 0 && conns(*net.b) == 0; }, 300s))
        << "a got " << got_a.size() << ", b got " << got_b.size() << ", conns " << conns(*net.a) << "/"
        << conns(*net.b);
    EXPECT_FALSE(fail_a || fail_b);
    EXPECT_EQ(got_b.size(), ab.size());
    EXPECT_TRUE(got_b == ab);
    EXPECT_EQ(got_a.size(), ba.size());
    EXPECT_TRUE(got_a == ba);
    EXPECT_GT(net.dropped, 0u);
    // Closed entries wait for the next sweep, then go.
    net.run_for(11s);
    EXPECT_EQ(states(*net.a), 0u);
    EXPECT_EQ(states(*net.b), 0u);
  }
}

// A writer whose data cannot leave is held back: at most two windows of
// segments wait in the engine (plus the stream's channel), and engine
// output that finds the endpoint's output channel full is dropped; once the
// path drains, retransmission delivers everything.
TEST(KcpEndpointTransfer, WritersAreHeldBackAndRecoverWhenThePathDrains) {
  SimNet net(23, {.latency = 5ms});
  net.start();
  const auto id = net.open();
  ASSERT_TRUE(id);
  auto sa = KcpStream::create(*net.a, *id);
  auto sb = KcpStream::create(*net.b, *id);
  auto conn_a = net.a->data()->with_tables([&](auto& t) { return t.find_conn(*id); });
  auto wait_send = [&] {
    std::lock_guard lock(conn_a->shared()->kcp_mu);
    return conn_a->shared()->kcp.wait_send();
  };
  net.paused_a_to_b = true;
  const auto data = test::pattern(6 << 20, 8);
  size_t written = 0;
  bool writer_done = false;
  auto writer = [&]() -> asio::awaitable<void> {
    for (; written < data.size(); written += 8192) {
      auto r = co_await sa->write(std::span(data).subspan(written, 8192));
      if (!r) co_return;
    }
    sa->shutdown();
  };
  net.spawn(writer(), writer_done);
  size_t most_waiting = 0;
  for (int i = 0; i < 300; ++i) {
    net.run_for(10ms);
    most_waiting = std::max(most_waiting, wait_send());
  }
  EXPECT_FALSE(writer_done);
  EXPECT_GT(most_waiting, 2048u);
  EXPECT_LE(most_waiting, 2048u + 7u);  // the limit, plus one 8192-byte chunk
  EXPECT_LE(written, (2048u + 7u) * 1176u + (128u + 1u) * 8192u);

  net.paused_a_to_b = false;
  std::vector<uint8_t> got;
  bool ended = false, read_done = false;
  net.spawn(test::read_all(*sb, got, ended), read_done);
  ASSERT_TRUE(net.run_until([&] { return ended; }, 120s));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// The peer's FIN while the reader lags: the reader still gets every byte
// the engine holds before it sees the end.
TEST(KcpEndpointTransfer, ASlowReaderGetsEverythingAfterThePeerClosed) {
  SimNet net(21, {.loss = 0.02, .latency = 5ms, .jitter = 5ms});
  net.start();
  const auto id = net.open();
  ASSERT_TRUE(id);
  auto sa = KcpStream::create(*net.a, *id);
  auto sb = KcpStream::create(*net.b, *id);
  const auto data = test::pattern(1 << 20, 4);
  bool failed = false, written = false;
  // Coroutine lambdas stay named: their frames refer to the closure.
  auto write_then_close = [&]() -> asio::awaitable<void> {
    co_await test::write_all(*sa, data, failed);
    sa->shutdown();
  };
  net.spawn(write_then_close(), written);
  ASSERT_TRUE(net.run_until([&] { return state_of(*net.b, *id) == KcpFsmState::PeerClosed; }, 120s));
  net.run_for(5s);
  std::vector<uint8_t> got;
  bool ended = false, read_done = false;
  net.spawn(test::read_all(*sb, got, ended), read_done);
  ASSERT_TRUE(net.run_until([&] { return ended; }, 120s));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  sb->shutdown();
  EXPECT_TRUE(net.run_until([&] { return conns(*net.a) == 0 && conns(*net.b) == 0; }, 60s));
}

// A half-closed connection lives on past the probes: the side that closed
// its half keeps receiving until the other side closes too.
TEST(KcpEndpointTransfer, HalfClosedConnectionOutlivesTheProbes) {
  SimNet net(22, {.loss = 0.02, .latency = 5ms});
  net.start();
  const auto id = net.open();
  ASSERT_TRUE(id);
  auto sa = KcpStream::create(*net.a, *id);
  auto sb = KcpStream::create(*net.b, *id);
  sa->shutdown();
  std::vector<uint8_t> got_a, got_b;
  bool end_a = false, end_b = false, r1 = false, r2 = false, failed = false, written = false;
  net.spawn(test::read_all(*sa, got_a, end_a), r1);
  net.spawn(test::read_all(*sb, got_b, end_b), r2);
  const auto data = test::pattern(40 * 1000, 5);
  auto trickle = [&]() -> asio::awaitable<void> {
    for (size_t at = 0; at < data.size() && !failed; at += 1000) {
      auto r = co_await sb->write(std::span(data).subspan(at, 1000));
      if (!r) failed = true;
      co_await net.clock->sleep_for(1s);
    }
    sb->shutdown();
  };
  net.spawn(trickle(), written);
  ASSERT_TRUE(net.run_until([&] { return end_a && end_b; }, 120s));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(got_b.empty());
  EXPECT_EQ(got_a.size(), data.size());
  EXPECT_TRUE(got_a == data);
}

TEST(KcpEndpointConnect, TimesOutWhenNobodyAnswers) {
  SimNet net(31);
  net.filter = [](const KcpPacket&, bool a_to_b) { return !a_to_b; };
  net.start();
  const auto t0 = net.clock->now();
  std::optional<Result<ConnId, KcpEndpointError>> r;
  net.spawn(net.a->connect(1s, 1, 2, {}), r);
  ASSERT_TRUE(net.run_until([&] { return r.has_value(); }, 10s));
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), KcpEndpointError::Kind::ConnectTimeout);
  EXPECT_EQ(r->error().to_string(), "Connect timeout");
  EXPECT_GE(net.clock->now() - t0, 1s);
  EXPECT_LT(net.clock->now() - t0, 2s);
  EXPECT_EQ(states(*net.a), 0u);
}

// A connect its caller gave up on (a lost race of staggered attempts)
// leaves no half-open entry, and the peer that heard its SYN lets go too.
TEST(KcpEndpointConnect, AbandonedConnectLeavesNoStateAndResetsThePeer) {
  SimNet net(34);
  net.filter = [](const KcpPacket&, bool a_to_b) { return a_to_b; };  // the answers are lost
  net.start();
  std::optional<async::AsyncResult<Result<ConnId, KcpEndpointError>>> r;
  net.spawn(async::with_timeout(*net.clock, net.a->connect(10s, 1, 2, {}), 500ms), r);
  ASSERT_TRUE(net.run_until([&] { return r.has_value(); }, 2s));
  EXPECT_FALSE(*r);  // the caller's deadline, not the connect's
  EXPECT_EQ(states(*net.a), 0u);
  net.run_for(1s);
  const size_t open_on_b = net.b->data()->with_tables([](KcpEndpointData::Tables& t) {
    size_t n = 0;
    for (const auto& [id, e] : t.state_map) n += e.st.fsm != KcpFsmState::Closed;
    return n;
  });
  EXPECT_EQ(open_on_b, 0u);
}

TEST(KcpEndpointConnect, RefusedWithResetFails) {
  SimNet net(32, {}, KcpEndpointLimits{.max_states = 0});
  net.start();
  std::optional<Result<ConnId, KcpEndpointError>> r;
  net.spawn(net.a->connect(5s, 1, 2, {}), r);
  ASSERT_TRUE(net.run_until([&] { return r.has_value(); }, 10s));
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().debug_string(), "GeneralError(connect failed)");
  EXPECT_EQ(states(*net.a), 0u);
  EXPECT_EQ(states(*net.b), 0u);
  EXPECT_EQ(net.b->data()->drops().get(KcpDropReason::OverCap), 1u);
}

// The last handshake packet is sent once; when it is lost and the opening
// side has nothing to send, the probes repeat it.
TEST(KcpEndpointConnect, LostHandshakeCompletionIsRepeated) {
  SimNet net(33);
  bool dropped = false;
  net.filter = [&](const KcpPacket& p, bool a_to_b) {
    if (!a_to_b || dropped || p.header().flag() != (flags::kAck | flags::kData) || !p.payload().empty()) return true;
    dropped = true;
    return false;
  };
  net.start();
  std::optional<Result<ConnId, KcpEndpointError>> c, s;
  net.spawn(net.a->connect(5s, 1, 2, {}), c);
  net.spawn(net.b->accept(), s);
  ASSERT_TRUE(net.run_until([&] { return c.has_value(); }, 5s));
  ASSERT_TRUE(*c);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(s.has_value());
  ASSERT_TRUE(net.run_until([&] { return s.has_value(); }, 15s));
  ASSERT_TRUE(*s);
  EXPECT_EQ(**s, **c);
}

// A FIN is sent once too; the probes repeat it, so a lost one only delays
// the end of the peer's stream.
TEST(KcpEndpointConnect, LostFinIsRepeated) {
  SimNet net(34);
  net.start();
  const auto id = net.open();
  ASSERT_TRUE(id);
  bool dropped = false;
  net.filter = [&](const KcpPacket& p, bool a_to_b) {
    if (!a_to_b || dropped || !p.header().is_fin()) return true;
    dropped = true;
    return false;
  };
  auto sa = KcpStream::create(*net.a, *id);
  auto sb = KcpStream::create(*net.b, *id);
  sa->shutdown();
  std::vector<uint8_t> got;
  bool ended = false, done = false;
  net.spawn(test::read_all(*sb, got, ended), done);
  ASSERT_TRUE(net.run_until([&] { return dropped; }, 1s));
  net.run_for(1s);
  EXPECT_FALSE(ended);
  EXPECT_TRUE(net.run_until([&] { return ended; }, 15s));
  EXPECT_EQ(state_of(*net.b, *id), KcpFsmState::PeerClosed);
}

// A reset stops the connection's sending at once; what arrived in order
// still reaches the reader, then the end.
TEST(KcpEndpointReset, EstablishedConnectionDeliversWhatArrivedThenEnds) {
  SimNet net(41);
  net.start();
  const auto id = net.open();
  ASSERT_TRUE(id);
  auto sa = KcpStream::create(*net.a, *id);
  auto sb = KcpStream::create(*net.b, *id);
  // More than the stream's channel holds: the rest waits in b's engine.
  const auto data = test::pattern(400000, 6);
  bool failed = false, written = false;
  net.spawn(test::write_all(*sa, data, failed), written);
  auto conn_a = net.a->data()->with_tables([&](auto& t) { return t.find_conn(*id); });
  ASSERT_TRUE(net.run_until(
      [&] {
        std::lock_guard lock(conn_a->shared()->kcp_mu);
        return written && conn_a->shared()->kcp.wait_send() == 0;
      },
      10s));

  KcpPacket rst;
  rst.header_mut().set_flag(flags::kRst);
  rst.set_conn_id(*id);
  ASSERT_TRUE(net.b->input_sender().try_send(std::move(rst)));
  net.settle();
  EXPECT_EQ(state_of(*net.b, *id), KcpFsmState::Closed);

  std::optional<Result<size_t, KcpStreamError>> w;
  const std::vector<uint8_t> more(10, 1);
  net.spawn(sb->write(more), w);
  std::vector<uint8_t> got;
  bool ended = false, read_done = false;
  net.spawn(test::read_all(*sb, got, ended), read_done);
  ASSERT_TRUE(net.run_until([&] { return ended && w.has_value(); }, 10s));
  EXPECT_TRUE(got == data);
  ASSERT_FALSE(*w);
  EXPECT_EQ(w->error().text(), "stream closed");
  EXPECT_TRUE(net.run_until([&] { return conns(*net.b) == 0; }, 1s));
  net.run_for(11s);
  EXPECT_FALSE(state_of(*net.b, *id).has_value());
}

// A connection from which nothing arrives goes after 60 s, with its record.
TEST(KcpEndpointSweep, SilentConnectionGoesAfterSixtySeconds) {
  SimNet net(51);
  net.start();
  const auto id = net.open();
  ASSERT_TRUE(id);
  auto sb = KcpStream::create(*net.b, *id);
  net.filter = [](const KcpPacket&, bool) { return false; };
  net.run_for(1s);
  const auto last = net.b->data()->with_tables([&](auto& t) {
    auto conn = t.find_conn(*id);
    return std::max(t.find_state(*id)->last_recv_time,
                    async::TimePoint(async::Duration(conn->shared()->last_delivery.load())));
  });
  net.clock->advance_to(last + 59s);
  net.settle();
  net.b->data()->sweep();
  EXPECT_EQ(state_of(*net.b, *id), KcpFsmState::Established);
  EXPECT_EQ(conns(*net.b), 1u);
  net.clock->advance_to(last + 60s + 1ms);
  net.settle();
  net.b->data()->sweep();
  EXPECT_FALSE(state_of(*net.b, *id).has_value());
  EXPECT_EQ(conns(*net.b), 0u);
  // Its stream sees the end.
  std::vector<uint8_t> got;
  bool ended = false, done = false;
  net.spawn(test::read_all(*sb, got, ended), done);
  net.settle();
  EXPECT_TRUE(ended);
}

TEST(KcpEndpointStream, ReadsGatherSplitAndEnd) {
  SimNet net(61);
  net.start();
  const auto id = net.open();
  ASSERT_TRUE(id);
  auto sa = KcpStream::create(*net.a, *id);
  auto sb = KcpStream::create(*net.b, *id);
  EXPECT_FALSE(KcpStream::create(*net.b, *id));  // one stream per connection
  EXPECT_FALSE(KcpStream::create(*net.b, ConnId{1, 2, 3}));
  EXPECT_EQ(to_string(*sb), "KcpStream { conn_id: " + to_string(*id) + " }");

  auto write = [&](std::vector<uint8_t> bytes) {
    std::optional<Result<size_t, KcpStreamError>> r;
    net.spawn(sa->write(bytes), r);
    net.run_for(100ms);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, bytes.size());
  };
  auto read = [&](size_t room) {
    std::vector<uint8_t> buf(room);
    std::optional<Result<size_t, KcpStreamError>> r;
    net.spawn(sb->read(buf), r);
    net.run_for(100ms);
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return std::vector<uint8_t>{};
    buf.resize(**r);
    return buf;
  };
  // One 1176-byte segment read through a 100-byte buffer: the rest comes
  // from the remainder before anything newer.
  write(test::pattern(1176, 7));
  write(test::pattern(10, 8));
  std::vector<uint8_t> got = read(100);
  EXPECT_EQ(got.size(), 100u);
  auto rest = read(1076);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, test::pattern(1176, 7));
  EXPECT_EQ(read(64), test::pattern(10, 8));
  // Three small chunks waiting: one read takes them all.
  write(test::pattern(10, 9));
  write(test::pattern(10, 10));
  write(test::pattern(10, 11));
  auto three = read(64);
  std::vector<uint8_t> want = test::pattern(10, 9);
  for (uint64_t s : {10, 11}) {
    auto p = test::pattern(10, s);
    want.insert(want.end(), p.begin(), p.end());
  }
  EXPECT_EQ(three, want);
  // A read with nothing there waits, and completes when data comes.
  std::vector<uint8_t> buf(64);
  std::optional<Result<size_t, KcpStreamError>> pending;
  net.spawn(sb->read(buf), pending);
  net.run_for(1s);
  EXPECT_FALSE(pending.has_value());
  write(test::pattern(5, 12));
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ(**pending, 5u);
  // After a shutdown writes fail, reads go on.
  sb->shutdown();
  std::optional<Result<size_t, KcpStreamError>> w;
  net.spawn(sb->write(test::pattern(5, 13)), w);
  net.settle();
  ASSERT_TRUE(w && !*w);
  EXPECT_EQ(w->error().text(), "stream closed");
  EXPECT_EQ(w->error().code, std::make_error_code(std::errc::broken_pipe));
  write(test::pattern(7, 14));
  EXPECT_EQ(read(64), test::pattern(7, 14));
}

}  // namespace
}  // namespace tessarin::kcp_endpoint
