// Handshakes over a tunnel that loses datagrams: lost messages are sent
// again, repeats are answered with the same bytes, within a cap.
#include <gtest/gtest.h>

#include "peers/conn_fixture.h"
#include "peers/machines/handshake_resend.h"

namespace tessarin::peers {
namespace {

using namespace testing;
using tunnel::PacketType;

tunnel::ZCPacket message(uint32_t from, uint32_t to, PacketType type, std::string_view text) {
  return ConnFixture::data_packet(from, to, text, type);
}

std::vector<uint8_t> bytes_of(const tunnel::ZCPacket& p) {
  const auto s = p.payload();
  return {s.begin(), s.end()};
}

// --- the state machine

TEST(HandshakeResend, AwaitedMessageIsSentAgainOnADoublingSchedule) {
  const async::TimePoint t0{};
  HandshakeResend r(true);
  r.on_sent(message(1, 0, PacketType::NoiseHandshakeMsg1, "m1"), nullptr, true, t0);
  // Each step: when it is asked, and whether a resend is due then.
  struct Step {
    std::chrono::milliseconds at;
    bool due;
  };
  const Step steps[] = {{199ms, false}, {200ms, true}, {599ms, false}, {600ms, true}, {1400ms, true}, {3000ms, true}};
  for (const auto& s : steps) {
    auto again = r.take_resend(t0 + s.at);
    ASSERT_EQ(again.has_value(), s.due) << s.at.count();
    if (again) EXPECT_EQ(bytes_of(*again), bytes_of(message(1, 0, PacketType::NoiseHandshakeMsg1, "m1")));
  }
  EXPECT_EQ(r.resend_at(), t0 + 3000ms + 3200ms);
  r.on_answered();
  EXPECT_FALSE(r.resend_at());
  EXPECT_FALSE(r.take_resend(t0 + 1h));
  EXPECT_FALSE(r.active());
}

TEST(HandshakeResend, OffOnAReliableTunnel) {
  HandshakeResend r(false);
  const auto request = message(1, 0, PacketType::HandShake, "req");
  r.on_sent(message(2, 1, PacketType::HandShake, "rsp"), &request, true, {});
  EXPECT_FALSE(r.active());
  EXPECT_FALSE(r.take_resend(async::TimePoint{} + 1h));
  EXPECT_FALSE(r.reanswer(request, {}));
}

// Only an exact repeat of the answered message is answered, with the same
// answer, and only kMaxHandshakeReanswers times.
TEST(HandshakeResend, RepeatsGetTheSameAnswerUpToTheCap) {
  HandshakeResend r(true);
  const auto request = message(1, 0, PacketType::HandShake, "req");
  const auto answer = message(2, 1, PacketType::HandShake, "rsp");
  r.on_sent(answer, &request, false, {});
  EXPECT_FALSE(r.resend_at());  // an answer alone waits for nothing

  const tunnel::ZCPacket others[] = {
      message(1, 0, PacketType::HandShake, "reQ"),           // other bytes
      message(3, 0, PacketType::HandShake, "req"),           // another sender
      message(1, 2, PacketType::HandShake, "req"),           // another receiver
      message(1, 0, PacketType::NoiseHandshakeMsg1, "req"),  // another type
  };
  for (const auto& p : others) EXPECT_FALSE(r.reanswer(p, {})) << p.debug_string();

  for (size_t i = 0; i < kMaxHandshakeReanswers; ++i) {
    auto again = r.reanswer(request, {});
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(bytes_of(*again), bytes_of(answer));
    EXPECT_EQ(again->try_peer_manager_header()->packet_type(), uint8_t(PacketType::HandShake));
  }
  EXPECT_FALSE(r.reanswer(request, {}));
  EXPECT_EQ(r.reanswers(), kMaxHandshakeReanswers);
}

// An answer that also awaits one (Noise message 2): a repeat of message 1
// says it was lost, so answering the repeat is its resend.
TEST(HandshakeResend, ReanswerOfAnAwaitedAnswerPushesItsResendBack) {
  const async::TimePoint t0{};
  HandshakeResend r(true);
  const auto msg1 = message(1, 0, PacketType::NoiseHandshakeMsg1, "m1");
  r.on_sent(message(2, 1, PacketType::NoiseHandshakeMsg2, "m2"), &msg1, true, t0);
  EXPECT_EQ(r.resend_at(), t0 + 200ms);
  ASSERT_TRUE(r.reanswer(msg1, t0 + 150ms));
  EXPECT_EQ(r.resend_at(), t0 + 150ms + 400ms);
  // Message 3 came: repeats of message 1 are stale now.
  r.on_answered();
  EXPECT_FALSE(r.reanswer(msg1, t0 + 1s));
}

// --- handshakes over a lossy datagram tunnel

// Both ends of a ring pair, shown as a UDP tunnel; each end drops the first
// `lose` packets of one type it is asked to send, and records what it sent.
struct Wire {
  uint8_t lose_type = 0;
  int lose = 0;
  std::vector<tunnel::ZCPacket> sent;  // what left, not what was dropped
  int dropped = 0;
};

class LossySink final : public tunnel::ZCPacketSink {
 public:
  LossySink(std::shared_ptr<tunnel::ZCPacketSink> raw, std::shared_ptr<Wire> wire)
      : raw_(std::move(raw)), wire_(std::move(wire)) {}
  boost::asio::awaitable<tunnel::TunnelResult<void>> ready() override { return raw_->ready(); }
  tunnel::TunnelResult<void> start_send(tunnel::ZCPacket packet) override {
    auto h = packet.try_peer_manager_header();
    if (h && h->packet_type() == wire_->lose_type && wire_->lose > 0) {
      --wire_->lose;
      ++wire_->dropped;
      return {};
    }
    wire_->sent.push_back(packet.clone());
    return raw_->start_send(std::move(packet));
  }
  boost::asio::awaitable<tunnel::TunnelResult<void>> flush() override { return raw_->flush(); }
  boost::asio::awaitable<tunnel::TunnelResult<void>> close() override { return raw_->close(); }

 private:
  std::shared_ptr<tunnel::ZCPacketSink> raw_;
  std::shared_ptr<Wire> wire_;
};

tunnel::TunnelPtr lossy_udp(tunnel::TunnelPtr inner, std::shared_ptr<Wire> wire) {
  auto info = *inner->info();
  info.tunnel_type = "udp";
  auto [stream, sink] = inner->split();
  return std::make_unique<tunnel::TunnelWrapper>(
      std::move(stream), std::make_unique<LossySink>(std::shared_ptr<tunnel::ZCPacketSink>(std::move(sink)), wire),
      info);
}

struct LossyLink {
  std::shared_ptr<PeerConn> client, server;
  std::shared_ptr<Wire> client_wire = std::make_shared<Wire>(), server_wire = std::make_shared<Wire>();
  std::shared_ptr<std::optional<CoreResult<void>>> client_result, server_result;
};

// As the peer manager does: a side whose handshake is done starts its
// receive loop.
boost::asio::awaitable<CoreResult<void>> client_side(std::shared_ptr<PeerConn> c, PacketRecvChan chan) {
  auto r = co_await c->do_handshake_as_client();
  if (r) co_await c->start_recv_loop(std::move(chan));
  co_return r;
}

boost::asio::awaitable<CoreResult<void>> server_side(std::shared_ptr<PeerConn> c, ServerHandshakeHost& host,
                                                     PacketRecvChan chan) {
  auto r = co_await c->do_handshake_as_server(host);
  if (r) co_await c->start_recv_loop(std::move(chan));
  co_return r;
}

struct LossyFixture : ConnFixture {
  LossyLink start(TestNode& a, TestNode& b, PacketType client_loses, PacketType server_loses, int times) {
    LossyLink l;
    l.client_wire->lose_type = uint8_t(client_loses);
    l.server_wire->lose_type = uint8_t(server_loses);
    l.client_wire->lose = l.server_wire->lose = times;
    auto [ct, st] = tunnel::create_ring_tunnel_pair();
    l.client = PeerConn::create(a.peer_id, deps(a), lossy_udp(std::move(ct), l.client_wire), std::nullopt, a.chan);
    l.server = PeerConn::create(b.peer_id, deps(b), lossy_udp(std::move(st), l.server_wire), std::nullopt, b.chan);
    l.client_result = spawn(client_side(l.client, a.chan));
    l.server_result = spawn(server_side(l.server, b.host, b.chan));
    return l;
  }

  // Runs `io` in steps of 50 ms of fake time until `done`; up to `limit`,
  // within the handshake's wait.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 4s) {
    for (auto spent = 0ms; spent <= limit; spent += 50ms) {
      io.restart();
      io.poll();
      if (done()) return true;
      clock->advance(50ms);
    }
    return false;
  }
};

size_t count_type(const Wire& w, PacketType t) {
  return size_t(std::ranges::count_if(
      w.sent, [&](const auto& p) { return p.try_peer_manager_header()->packet_type() == uint8_t(t); }));
}

struct LossCase {
  const char* name;
  bool secure;
  PacketType client_loses, server_loses;  // the first `times` of each type
  int times;
};

class LostHandshakeMessage : public LossyFixture, public ::testing::WithParamInterface<LossCase> {};

// The handshake completes within its wait although a message was lost; a
// message sent again is the same bytes; no repeat reaches the packet hub,
// and both sides then carry traffic on the one session they agreed.
TEST_P(LostHandshakeMessage, IsSentAgainAndTheHandshakeCompletes) {
  const auto& c = GetParam();
  auto a = make_node({.peer_id = 1, .secure = c.secure});
  auto b = make_node({.peer_id = 2, .secure = c.secure});
  auto l = start(*a, *b, c.client_loses, c.server_loses, c.times);
  ASSERT_TRUE(run_until([&] { return l.client_result->has_value() && l.server_result->has_value(); }));
  ASSERT_TRUE(**l.client_result) << (*l.client_result)->error().to_string();
  ASSERT_TRUE(**l.server_result) << (*l.server_result)->error().to_string();
  EXPECT_EQ(l.client_wire->dropped + l.server_wire->dropped, c.times);
  EXPECT_EQ(l.client->get_peer_id(), 2u);
  EXPECT_EQ(l.server->get_peer_id(), 1u);

  // Every copy of one message on the wire is the same bytes.
  for (const auto* w : {l.client_wire.get(), l.server_wire.get()}) {
    std::map<uint8_t, std::vector<uint8_t>> first;
    for (const auto& p : w->sent) {
      const auto [it, fresh] = first.try_emplace(p.try_peer_manager_header()->packet_type(), bytes_of(p));
      if (!fresh) EXPECT_EQ(bytes_of(p), it->second) << "type " << int(it->first);
    }
  }
  if (c.secure) {
    auto sc = l.client->session(), ss = l.server->session();
    ASSERT_TRUE(sc && ss);
    EXPECT_EQ(sc->dg().generation(), ss->dg().generation());
    EXPECT_EQ(sc->dg().root_key(), ss->dg().root_key());
    // One session, made once: a repeat staged nothing new.
    EXPECT_EQ(ss->dg().generation(), 1u);
    EXPECT_EQ(b->sessions->size(), 1u);
  }

  // Let every resend and re-answer land: the first packets the hubs get are
  // the data, not a repeat.
  run_until([] { return false; }, 2s);
  spawn(l.client->send_msg(data_packet(1, 2, "from a")));
  auto at_b = next_received(*b);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(payload_text(*at_b), "from a");
  spawn(l.server->send_msg(data_packet(2, 1, "from b")));
  auto at_a = next_received(*a);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(payload_text(*at_a), "from b");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostHandshakeMessage,
    ::testing::Values(
        LossCase{"legacy_request", false, PacketType::HandShake, PacketType::Invalid, 1},
        LossCase{"legacy_request_twice", false, PacketType::HandShake, PacketType::Invalid, 2},
        LossCase{"legacy_answer", false, PacketType::Invalid, PacketType::HandShake, 1},
        LossCase{"noise_msg1", true, PacketType::NoiseHandshakeMsg1, PacketType::Invalid, 1},
        LossCase{"noise_msg2", true, PacketType::Invalid, PacketType::NoiseHandshakeMsg2, 1},
        LossCase{"noise_msg2_three_times", true, PacketType::Invalid, PacketType::NoiseHandshakeMsg2, 3},
        LossCase{"noise_msg3", true, PacketType::NoiseHandshakeMsg3, PacketType::Invalid, 1},
        LossCase{"noise_msg3_twice", true, PacketType::NoiseHandshakeMsg3, PacketType::Invalid, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Over a reliable tunnel nothing is sent twice, however long an answer
// takes.
TEST_F(ConnFixture, ReliableTunnelSendsEachHandshakeMessageOnce) {
  auto a = make_node({.peer_id = 1});
  auto b = make_node({.peer_id = 2});
  auto hs = connect(*a, *b);
  ASSERT_TRUE(*hs.client_result && *hs.server_result);
  EXPECT_EQ(hs.client_tap->sent.size(), 2u);  // messages 1 and 3
  EXPECT_EQ(hs.server_tap->sent.size(), 1u);  // message 2
}

struct RepeatCase {
  const char* name;
  bool client_talks_first;  // the client sends data before the repeats
  size_t repeats;
  size_t answers;
};

class RepeatedRequest : public LossyFixture, public ::testing::WithParamInterface<RepeatCase> {};

// A legacy request repeated after the server's handshake is done (as when
// its answer was lost): the receive loop answers with the same answer, at
// most kMaxHandshakeReanswers times, and not at all once the client sent
// other traffic (it had the answer); no repeat reaches the packet hub.
TEST_P(RepeatedRequest, IsReansweredWithinTheCap) {
  const auto& c = GetParam();
  auto a = make_node({.peer_id = 1, .secure = false});
  auto b = make_node({.peer_id = 2, .secure = false});
  auto l = start(*a, *b, PacketType::Invalid, PacketType::Invalid, 0);
  ASSERT_TRUE(run_until([&] { return l.client_result->has_value() && l.server_result->has_value(); }));
  ASSERT_TRUE(**l.client_result && **l.server_result);
  ASSERT_EQ(count_type(*l.client_wire, PacketType::HandShake), 1u);
  ASSERT_EQ(count_type(*l.server_wire, PacketType::HandShake), 1u);
  const auto request = bytes_of(l.client_wire->sent.front());
  const auto answer = bytes_of(l.server_wire->sent.front());

  if (c.client_talks_first) {
    spawn(l.client->send_msg(data_packet(1, 2, "got it")));
    auto at_b = next_received(*b);
    ASSERT_TRUE(at_b);
    EXPECT_EQ(payload_text(*at_b), "got it");
  }
  for (size_t i = 0; i < c.repeats; ++i) {
    auto p = tunnel::ZCPacket::new_with_payload(request);
    p.fill_peer_manager_hdr(1, 0, PacketType::HandShake);
    spawn(l.client->send_msg(std::move(p)));
  }
  run_until([] { return false; }, 200ms);
  EXPECT_EQ(count_type(*l.server_wire, PacketType::HandShake), 1 + c.answers);
  for (const auto& p : l.server_wire->sent) {
    if (p.try_peer_manager_header()->packet_type() == uint8_t(PacketType::HandShake)) EXPECT_EQ(bytes_of(p), answer);
  }
  EXPECT_FALSE(b->chan->try_recv());
  EXPECT_FALSE(l.server->is_closed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedRequest,
    ::testing::Values(RepeatCase{"one", false, 1, 1},
                      RepeatCase{"over_the_cap", false, kMaxHandshakeReanswers + 3, kMaxHandshakeReanswers},
                      RepeatCase{"after_client_traffic", true, 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarin::peers
