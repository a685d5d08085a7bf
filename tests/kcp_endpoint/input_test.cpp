// The endpoint's input path packet by packet: answers, state changes,
// probes, the caps on the state table and the accept queue.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kcp_endpoint/endpoint.h"
#include "support/co_run.h"

namespace tessarin::kcp_endpoint {
namespace {

using namespace std::chrono_literals;
using S = KcpFsmState;
constexpr uint8_t SYN = flags::kSyn, ACK = flags::kAck, FIN = flags::kFin, DATA = flags::kData, RST = flags::kRst,
                  PING = flags::kPing, PONG = flags::kPong;

struct Fixture {
  explicit Fixture(KcpEndpointLimits limits = {})
      : clock(std::make_shared<async::FakeClock>()), ep(io.get_executor(), clock, limits) {}
  ~Fixture() {
    ep.stop();
    test::drain(io);
  }

  void put_state(const ConnId& id, S fsm, bool initiator = false) {
    KcpConnectionState st(fsm, clock->now(), id.src_session_id);
    st.initiator = initiator;
    ASSERT_TRUE(ep.data()->with_tables([&](auto& t) { return t.insert_state(id, std::move(st)); }));
  }
  std::optional<S> state(const ConnId& id) {
    return ep.data()->with_tables([&](auto& t) -> std::optional<S> {
      const auto* st = t.find_state(id);
      if (!st) return std::nullopt;
      return st->fsm;
    });
  }
  InputAnswers feed(const ConnId& id, uint8_t flag, std::vector<uint8_t> payload = {}, uint8_t reserved = 0) {
    auto p = KcpPacket::new_with_payload(payload);
    p.set_conn_id(id);
    p.header_mut().set_flag(flag);
    auto bytes = std::move(p).into_bytes();
    bytes[13] = reserved;
    return ep.handle_input(KcpPacket::from_bytes(std::move(bytes)));
  }

  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock;
  KcpEndpoint ep;
};

TEST(KcpEndpointInput, AnswersAndStateChanges) {
  struct Case {
    const char* name;
    std::optional<S> before;  // nullopt: no entry
    uint8_t flag;
    std::vector<uint8_t> payload;
    uint8_t reserved;
    std::optional<uint8_t> pong;    // flags of the probe answer
    std::optional<uint8_t> answer;  // flags of the state machine's answer
    std::optional<S> after;
  };
  const std::vector<Case> cases = {
      {"SYN for an unknown id", std::nullopt, SYN, std::vector<uint8_t>(20, 9), 0, {}, SYN | ACK, S::SynReceived},
      {"duplicate SYN", S::SynReceived, SYN, {}, 0, {}, {}, S::SynReceived},
      {"handshake completes", S::SynReceived, ACK | DATA, {}, 0, {}, {}, S::Established},
      {"first packet not a SYN", std::nullopt, ACK | DATA, {1, 2, 3}, 0, {}, RST, std::nullopt},
      {"RST for an unknown id", std::nullopt, RST, {}, 0, {}, {}, std::nullopt},
      {"anything for a closed entry", S::Closed, ACK | DATA, {1}, 0, {}, {}, S::Closed},
      {"FIN", S::Established, FIN, {}, 0, {}, {}, S::PeerClosed},
      {"second FIN", S::PeerClosed, FIN, {}, 0, {}, {}, S::PeerClosed},
      {"RST", S::Established, RST, {}, 0, {}, {}, S::Closed},
      {"ACK alone", S::Established, ACK, {}, 0, {}, {}, S::Established},
      {"probe of a live connection", S::Established, PING, {7, 8}, 5, PING | PONG, {}, S::Established},
      {"probe of a half-closed side", S::LocalClosed, PING, {}, 0, PING | PONG, {}, S::LocalClosed},
      {"probe during the handshake", S::SynReceived, PING, {}, 0, PING | PONG, {}, S::SynReceived},
      {"probe of a closed entry", S::Closed, PING | 0x80, {7}, 3, RST | 0x80, {}, S::Closed},
      {"probe of an unknown id", std::nullopt, PING | ACK, {}, 0, RST | ACK, {}, std::nullopt},
      {"probe answer", S::Established, PING | PONG, {}, 0, {}, {}, S::Established},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const ConnId id{42, 100, 200};
    if (c.before) f.put_state(id, *c.before);
    const auto out = f.feed(id, c.flag, c.payload, c.reserved);
    ASSERT_EQ(out.pong.has_value(), c.pong.has_value());
    if (c.pong) {
      // A copy of the probe with its bits changed: ids, reserved byte and
      // payload as received.
      EXPECT_EQ(out.pong->header().flag(), *c.pong);
      EXPECT_EQ(out.pong->conn_id(), id);
      EXPECT_EQ(out.pong->header().reserved(), c.reserved);
      EXPECT_EQ(std::vector<uint8_t>(out.pong->payload().begin(), out.pong->payload().end()), c.payload);
    }
    ASSERT_EQ(out.answer.has_value(), c.answer.has_value());
    if (c.answer) {
      EXPECT_EQ(out.answer->header().flag(), *c.answer);
      EXPECT_EQ(out.answer->conn_id(), id);
      EXPECT_EQ(out.answer->size(), 14u);
    }
    EXPECT_EQ(f.state(id), c.after);
  }
}

TEST(KcpEndpointInput, AcceptedSynKeepsItsPayloadAsConnectionData) {
  Fixture f;
  const ConnId id{1, 2, 3};
  f.feed(id, SYN, {5, 6, 7});
  const auto data = f.ep.data()->with_tables([&](auto& t) { return t.find_state(id)->conn_data; });
  EXPECT_EQ(std::vector<uint8_t>(data.span().begin(), data.span().end()), (std::vector<uint8_t>{5, 6, 7}));
}

TEST(KcpEndpointInput, EveryPacketRefreshesLiveness) {
  for (uint8_t flag : {uint8_t(PING | PONG), PING, uint8_t(ACK | DATA)}) {
    Fixture f;
    const ConnId id{1, 2, 3};
    f.put_state(id, S::Established);
    f.clock->advance(30s);
    f.feed(id, flag);
    const auto last = f.ep.data()->with_tables([&](auto& t) { return t.find_state(id)->last_recv_time; });
    EXPECT_EQ(last, f.clock->now()) << int(flag);
  }
}

TEST(KcpEndpointInput, ShortPacketsAreDroppedAndCounted) {
  Fixture f;
  for (size_t n : {0, 1, 13}) {
    auto out = f.ep.handle_input(KcpPacket::from_bytes(tunnel::BytesMut::copy_from(std::vector<uint8_t>(n, 0xFF))));
    EXPECT_FALSE(out.pong || out.answer);
  }
  EXPECT_EQ(f.ep.data()->drops().get(KcpDropReason::Malformed), 3u);
  EXPECT_EQ(f.ep.data()->with_tables([](auto& t) { return t.state_map.size(); }), 0u);
}

// One sender's SYNs fill at most its own share of the state table, and the
// table as a whole is capped; a SYN over a cap is reset, not remembered.
TEST(KcpEndpointInput, StateTableIsCappedPerPeerAndInTotal) {
  Fixture f(KcpEndpointLimits{.max_states = 5, .max_states_per_peer = 3});
  struct Step {
    ConnId id;
    uint8_t answer;
  };
  const std::vector<Step> steps = {
      {{1, 7, 0}, SYN | ACK}, {{2, 7, 0}, SYN | ACK}, {{3, 7, 0}, SYN | ACK},
      {{4, 7, 0}, RST},  // peer 7 is at its share
      {{1, 8, 0}, SYN | ACK}, {{2, 8, 0}, SYN | ACK},
      {{3, 8, 0}, RST},  // the table is full
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(to_string(s.id));
    const auto out = f.feed(s.id, SYN);
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(out.answer->header().flag(), s.answer);
    EXPECT_EQ(f.state(s.id).has_value(), s.answer != RST);
  }
  EXPECT_EQ(f.ep.data()->drops().get(KcpDropReason::OverCap), 2u);
  // A repeated SYN for a remembered id costs nothing more.
  EXPECT_FALSE(f.feed({1, 7, 0}, SYN).answer);
  // Entries that go give their room back.
  f.feed({1, 7, 0}, RST);
  f.ep.data()->sweep();
  EXPECT_EQ(f.feed({5, 7, 0}, SYN).answer->header().flag(), SYN | ACK);
}

// Our own connects are local demand: they count in the total only.
TEST(KcpEndpointInput, ConnectsCountInTheTotalOnly) {
  Fixture f(KcpEndpointLimits{.max_states = 2, .max_states_per_peer = 1});
  f.ep.run();
  std::vector<std::optional<Result<ConnId, KcpEndpointError>>> r(3);
  for (auto& slot : r) {
    asio::co_spawn(f.io, f.ep.connect(1s, 1, 9, {}), [&slot](std::exception_ptr, auto v) { slot.emplace(std::move(v)); });
  }
  test::drain(f.io);
  EXPECT_FALSE(r[0].has_value());
  EXPECT_FALSE(r[1].has_value());
  ASSERT_TRUE(r[2].has_value());
  ASSERT_FALSE(*r[2]);
  EXPECT_EQ(r[2]->error().debug_string(), "GeneralError(too many kcp connections)");
  // A peer's SYN finds the table full as well.
  EXPECT_EQ(f.feed({77, 5, 6}, SYN).answer->header().flag(), RST);
  f.clock->advance(1s);
  test::drain(f.io);
  ASSERT_TRUE(r[0].has_value());
  EXPECT_EQ(r[0]->error().kind(), KcpEndpointError::Kind::ConnectTimeout);
}

// Connections a peer opened queue for accept; once four wait, the next is
// reset instead of left hanging. Our own connections never queue.
TEST(KcpEndpointInput, FullAcceptQueueResetsTheNewConnection) {
  Fixture f;
  for (uint32_t conv = 1; conv <= 5; ++conv) {
    const ConnId id{conv, 7, 8};
    f.feed(id, SYN);
    const auto out = f.feed(id, ACK | DATA);
    if (conv <= 4) {
      EXPECT_FALSE(out.answer);
      EXPECT_EQ(f.state(id), S::Established);
    } else {
      ASSERT_TRUE(out.answer);
      EXPECT_EQ(out.answer->header().flag(), RST);
      EXPECT_EQ(out.answer->conn_id(), id);
      EXPECT_EQ(f.state(id), S::Closed);
    }
  }
  EXPECT_EQ(f.ep.data()->drops().get(KcpDropReason::QueueFull), 1u);
  for (uint32_t conv = 1; conv <= 4; ++conv) {
    auto r = test::poll_until_done(f.io, f.ep.accept());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, (ConnId{conv, 7, 8}));
  }

  // Our connect reaching Established leaves the queue alone.
  const ConnId mine{9, 8, 7};
  f.put_state(mine, S::SynSent, true);
  const auto out = f.feed(mine, SYN | ACK);
  ASSERT_TRUE(out.answer);
  EXPECT_EQ(out.answer->header().flag(), ACK | DATA);
  EXPECT_EQ(f.state(mine), S::Established);
  std::optional<Result<ConnId, KcpEndpointError>> next;
  asio::co_spawn(f.io, f.ep.accept(), [&](std::exception_ptr, auto r) { next.emplace(std::move(r)); });
  test::drain(f.io);
  EXPECT_FALSE(next.has_value());
  f.ep.stop();
  test::drain(f.io);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->error().kind(), KcpEndpointError::Kind::Shutdown);
}

TEST(KcpEndpointInput, ProbesCoverLiveEntriesAndRepeatOneShotPackets) {
  struct Case {
    S fsm;
    bool initiator;
    std::vector<uint8_t> flags;  // the probe group, in order; empty: none
  };
  for (const Case& c : {Case{S::Established, false, {PING}}, Case{S::Established, true, {PING, ACK | DATA}},
                        Case{S::LocalClosed, false, {PING, FIN}}, Case{S::PeerClosed, false, {PING}},
                        Case{S::SynSent, true, {PING}}, Case{S::SynReceived, false, {PING}},
                        Case{S::Closed, false, {}}}) {
    SCOPED_TRACE(to_string(c.fsm));
    Fixture f;
    const ConnId id{3, 4, 5};
    f.put_state(id, c.fsm, c.initiator);
    const auto groups = f.ep.ping_probes();
    if (c.flags.empty()) {
      EXPECT_TRUE(groups.empty());
      continue;
    }
    ASSERT_EQ(groups.size(), 1u);
    std::vector<uint8_t> got;
    for (const auto& p : groups[0]) {
      EXPECT_EQ(p.conn_id(), id);
      EXPECT_EQ(p.size(), 14u);
      got.push_back(p.header().flag());
    }
    EXPECT_EQ(got, c.flags);
  }
}

TEST(KcpEndpointInput, ProbesLeaveFiveMillisecondsApartEveryTenSeconds) {
  Fixture f;
  for (uint32_t conv = 1; conv <= 3; ++conv) f.put_state({conv, 1, 2}, S::Established);
  f.put_state({4, 1, 2}, S::Closed);
  auto out = f.ep.output_receiver();
  f.ep.run();
  auto probes_now = [&] {
    test::drain(f.io);
    size_t n = 0;
    while (out->try_recv()) ++n;
    return n;
  };
  EXPECT_EQ(probes_now(), 1u);
  f.clock->advance(5ms);
  EXPECT_EQ(probes_now(), 1u);
  f.clock->advance(5ms);
  EXPECT_EQ(probes_now(), 1u);
  f.clock->advance(5ms);
  EXPECT_EQ(probes_now(), 0u);
  f.clock->advance(10s);
  EXPECT_EQ(probes_now(), 1u);
}

TEST(KcpEndpointInput, ConversationNumbersWrapAndSkipTakenIds) {
  Fixture f;
  auto& data = *f.ep.data();
  data.next_conv = 0xFFFFFFFF;
  EXPECT_EQ(data.allocate_conn_id(1, 2), (ConnId{0xFFFFFFFF, 1, 2}));
  f.put_state({1, 1, 2}, S::SynSent);
  EXPECT_EQ(data.allocate_conn_id(1, 2), (ConnId{0, 1, 2}));
  EXPECT_EQ(data.allocate_conn_id(1, 2), (ConnId{2, 1, 2}));
}

TEST(KcpEndpointInput, SweepDropsClosedAndIdleEntries) {
  Fixture f;
  f.put_state({1, 1, 1}, S::Closed);
  f.put_state({2, 1, 1}, S::Established);
  f.clock->advance(59s);
  f.put_state({3, 1, 1}, S::Established);
  f.ep.data()->sweep();
  EXPECT_FALSE(f.state({1, 1, 1}));
  EXPECT_TRUE(f.state({2, 1, 1}));
  f.clock->advance(1s);
  f.ep.data()->sweep();
  EXPECT_TRUE(f.state({2, 1, 1}));  // exactly 60 s stays
  f.clock->advance(1ms);
  f.ep.data()->sweep();
  EXPECT_FALSE(f.state({2, 1, 1}));
  EXPECT_TRUE(f.state({3, 1, 1}));
}

}  // namespace
}  // namespace tessarin::kcp_endpoint
