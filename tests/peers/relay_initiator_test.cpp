// The relay peer map's send side across A - B - C over ring tunnels: the
// plain path, the queue behind a handshake, the handshake race, back-off
// and the idle clean-up.
#include <gtest/gtest.h>

#include <algorithm>

#include "peers/relay_fixture.h"

namespace tessarin::peers {
namespace {

using namespace std::chrono_literals;
using testing::RelayFixture;
using testing::RelayNode;

bool wire_contains(const std::vector<tunnel::ZCPacket>& packets, std::string_view text) {
  return std::any_of(packets.begin(), packets.end(), [&](const tunnel::ZCPacket& p) {
    std::string_view bytes(reinterpret_cast<const char*>(p.inner().data()), p.size());
    return bytes.find(text) != std::string_view::npos;
  });
}

TEST_F(RelayFixture, WithoutSecureModeThePacketTravelsUnchanged) {
  auto& a = add_node(5, false);
  auto& b = add_node(7, false);
  auto& c = add_node(9, false);
  line(a, b, c);
  ASSERT_FALSE(a.relay->secure_relay_enabled());

  send(a, c, "plain-");
  drive([&] { return !c.delivered.empty(); });
  EXPECT_EQ(c.delivered, std::vector<std::string>{"plain-0"});
  EXPECT_EQ(b.forwarded_handshakes.size(), 0u);
  EXPECT_TRUE(wire_contains(sent_on_link(a, b), "plain-0"));

  auto p = testing::ConnFixture::data_packet(5, 9, "x");
  p.mut_peer_manager_header()->set_encrypted(true);
  auto r = spawn(c.relay->decrypt_if_needed(p));
  drive([&] { return r->has_value(); });
  ASSERT_TRUE(**r);
  EXPECT_FALSE(***r);
}

TEST_F(RelayFixture, PacketsWaitForOneHandshakeAndGoSealedInOrder) {
  auto& a = add_node(5);
  auto& b = add_node(7);
  auto& c = add_node(9);
  line(a, b, c);

  // The 33rd finds the queue full: refused, so that the caller counts it.
  a.expected_send_errors = {"handshake queue full"};
  send(a, c, "secret-payload-", 33);
  drive([&] { return c.delivered.size() >= 32; });
  for (int i = 0; i < 8; ++i) {  // anything late would show up now
    io.restart();
    io.poll();
  }

  std::vector<std::string> expected;
  for (int i = 0; i < 32; ++i) expected.push_back("secret-payload-" + std::to_string(i));
  EXPECT_EQ(c.delivered, expected);
  EXPECT_EQ(b.forwarded_of_type(tunnel::PacketType::RelayHandshake), 1u);
  EXPECT_EQ(b.forwarded_of_type(tunnel::PacketType::RelayHandshakeAck), 1u);
  EXPECT_FALSE(wire_contains(sent_on_link(a, b), "secret-payload-"));
  EXPECT_FALSE(wire_contains(b.forwarded, "secret-payload-"));
  EXPECT_EQ(a.relay->pending_count(9), 0u);

  // The session stays: the next packet goes at once, sealed.
  send(a, c, "later-");
  drive([&] { return c.delivered.size() == 33; });
  EXPECT_EQ(c.delivered.back(), "later-0");
  EXPECT_EQ(b.forwarded_of_type(tunnel::PacketType::RelayHandshake), 1u);
}

// The neighbour the router chose goes while the handshake runs: what waited
// for the session leaves by the route's next hop at the time it is sent.
TEST_F(RelayFixture, PacketsQueuedBehindAHandshakeFollowTheRouteWhenSent) {
  auto& a = add_node(5);
  auto& b = add_node(7);
  auto& c = add_node(9);
  auto& d = add_node(8);
  line(a, b, c);
  link(a, d);
  link(d, c);
  c.route->announce(a.id, d.id, a.n->public_key);  // the answer comes back through d
  c.route->arrivals.insert({b.id, a.id});  // while a's packets come by b
  d.hold_acks = true;
  send(a, c, "queued-", 3, b.id);
  drive([&] { return !d.held_acks.empty(); });
  ASSERT_EQ(a.relay->pending_count(9), 3u);

  a.peers->close_peer(b.id);
  a.route->announce(c.id, d.id, c.n->public_key);
  d.hold_acks = false;
  for (auto& ack : d.held_acks) {
    ack.mut_peer_manager_header()->set_forward_counter(2);  // relayed, as the pump would
    spawn(d.peers->send_msg(std::move(ack), a.id, NextHopPolicy::LeastHop));
  }
  d.held_acks.clear();
  drive([&] { return c.delivered.size() == 3; });
  EXPECT_EQ(c.delivered, (std::vector<std::string>{"queued-0", "queued-1", "queued-2"}));
  EXPECT_EQ(a.relay->pending_count(9), 0u);
}

TEST_F(RelayFixture, ABrokenSessionIsReplacedByTheNextHandshake) {
  auto [a, b, c] = line_with_session();

  a.n->sessions->get({9, "net"})->dg().mark_unusable();
  send(a, c, "two-");
  drive([&] { return c.delivered.size() == 2; });
  EXPECT_EQ(c.delivered.back(), "two-0");
  EXPECT_EQ(b.forwarded_of_type(tunnel::PacketType::RelayHandshake), 2u);
}

// A direct handshake settled the pair's key while the relay answer was on
// its way: that answer was computed against the older session, and taking
// it would leave A alone with its key.
TEST_F(RelayFixture, AnAnswerArrivingAfterTheSessionChangedIsDropped) {
  auto& a = add_node(5);
  auto& b = add_node(7);
  auto& c = add_node(9);
  line(a, b, c);
  b.hold_acks = true;
  send(a, c, "one-");
  drive([&] { return !b.held_acks.empty(); });

  const auto settled = crypto::SecretKey32::random();
  const std::string algo = a.n->ctx->get_flags().encryption_algorithm;
  auto session = a.n->sessions->get_or_create({9, "net"});
  ASSERT_TRUE(session->commit(std::nullopt, PeerSession::Install{4, settled, 2}, std::make_pair(algo, algo)));

  auto ack = std::move(b.held_acks.front());
  b.held_acks.clear();
  ack.mut_peer_manager_header()->set_forward_counter(2);  // relayed, as the pump would
  auto forwarded = spawn(b.peers->send_msg(std::move(ack), a.id, NextHopPolicy::LeastHop));
  drive([&] { return forwarded->has_value(); });
  for (int i = 0; i < 10; ++i) {  // A reads the answer, without letting time pass
    io.restart();
    io.poll();
  }
  EXPECT_EQ(a.n->sessions->get({9, "net"}), session);
  EXPECT_EQ(session->dg().generation(), 4u);
  EXPECT_EQ(session->dg().root_key(), std::optional(settled));
}

TEST_F(RelayFixture, SealedDataWithoutSessionStartsAHandshakeOnlyTowardKnownPeers) {
  auto& a = add_node(5);
  auto& b = add_node(7);
  auto& c = add_node(9);
  line(a, b, c);

  struct Case {
    uint32_t from;
    std::string error;
    size_t msg1_forwarded;
  };
  for (const Case& k : {Case{77, "route peer info not found", 0}, Case{5, "relay handshake in progress", 1}}) {
    auto p = data_packet(k.from, 9, "sealed?");
    p.mut_peer_manager_header()->set_encrypted(true);
    auto r = spawn(c.relay->decrypt_if_needed(p));
    drive([&] { return r->has_value(); });
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().full_text(), k.error);
    drive([&] { return b.forwarded_of_type(tunnel::PacketType::RelayHandshake) == k.msg1_forwarded; });
  }
  EXPECT_TRUE(c.relay->try_handshake_permit(77));
}

TEST_F(RelayFixture, InARaceTheLargerIdYieldsAndBothEndWithASession) {
  auto& a = add_node(5);
  auto& b = add_node(7);
  auto& c = add_node(9);
  line(a, b, c);

  send(a, c, "from-5-");
  send(c, a, "from-9-");
  drive([&] {
    return a.n->sessions->get({9, "net"}) && c.n->sessions->get({5, "net"}) && a.relay->try_handshake_permit(9) &&
           c.relay->try_handshake_permit(5);
  });
  EXPECT_EQ(a.responder_errors, std::vector<std::string>{"bidirectional handshake race: we are initiator"});
  EXPECT_TRUE(c.responder_errors.empty());

  a.delivered.clear();
  c.delivered.clear();
  send(a, c, "again-5-");
  send(c, a, "again-9-");
  drive([&] { return !a.delivered.empty() && !c.delivered.empty(); });
  EXPECT_EQ(c.delivered, std::vector<std::string>{"again-5-0"});
  EXPECT_EQ(a.delivered, std::vector<std::string>{"again-9-0"});
}

TEST_F(RelayFixture, AFailedHandshakeBacksOffAndDropsTheQueue) {
  auto& a = add_node(5);
  auto& b = add_node(7);
  auto& c = add_node(9);
  line(a, b, c);
  b.drop_msg1 = true;

  // Three attempts time out; the queue goes with the last.
  send(a, c, "lost-");
  drive([&] { return a.relay->try_handshake_permit(9).has_value(); }, 40s);
  EXPECT_EQ(b.forwarded_of_type(tunnel::PacketType::RelayHandshake), 3u);
  EXPECT_EQ(a.relay->pending_count(9), 0u);

  // Within the back-off a new handshake ends at once and drops what waits.
  auto permit = a.relay->try_handshake_permit(9);
  ASSERT_TRUE(permit);
  send(a, c, "queued-");
  drive([&] { return a.relay->pending_count(9) == 1; });
  auto r = spawn(RelayPeerMap::handshake_session(a.relay, std::move(*permit), 9, NextHopPolicy::LeastHop));
  drive([&] { return r->has_value(); });
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().full_text(), "relay handshake backoff");
  EXPECT_EQ(a.relay->pending_count(9), 0u);
  EXPECT_EQ(b.forwarded_of_type(tunnel::PacketType::RelayHandshake), 3u);
}

TEST_F(RelayFixture, IdlePeersAreForgottenAfterSixtySeconds) {
  auto& a = add_node(5);
  // A handshake that never starts keeps the packet queued.
  auto permit = a.relay->try_handshake_permit(9);
  ASSERT_TRUE(permit);
  auto p = spawn(a.relay->send_msg(data_packet(5, 9, "queued"), 9, NextHopPolicy::LeastHop));
  io.restart();
  io.poll();
  ASSERT_TRUE(p->has_value() && **p);
  ASSERT_EQ(a.relay->pending_count(9), 1u);

  struct Case {
    async::Duration advance;
    size_t pending_after;
  };
  for (const Case& c : {Case{60s, 1}, Case{1ns, 0}}) {
    clock->advance(c.advance);
    a.relay->evict_idle_peers();
    EXPECT_EQ(a.relay->pending_count(9), c.pending_after);
  }
}

}  // namespace
}  // namespace tessarin::peers
