// The relay responder across A - B - C: who it refuses, what it answers to
// a msg1 without a connection id, replayed msg1s, and forged packets.
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/labels.h"
#include "crypto/noise.h"
#include "peers/relay_fixture.h"
#include "proto/codec.h"

namespace tessarin::peers {
namespace {

using namespace std::chrono_literals;
using testing::RelayFixture;
using testing::RelayNode;
namespace pr = pb::peer_rpc;

// The last relay msg1 that `relay` forwarded.
const tunnel::ZCPacket* last_msg1(const RelayNode& relay) {
  const tunnel::ZCPacket* msg1 = nullptr;
  for (const auto& p : relay.forwarded_handshakes) {
    if (p.try_peer_manager_header()->packet_type() == uint8_t(tunnel::PacketType::RelayHandshake)) msg1 = &p;
  }
  return msg1;
}

TEST_F(RelayFixture, AnInitiatorWithAnotherKeyThanAnnouncedGetsNoReply) {
  auto& a = add_node(5);
  auto& b = add_node(7);
  auto& c = add_node(9);
  line(a, b, c);

  struct Case {
    std::vector<uint8_t> announced;
    std::string error;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(16, 7), "responder: initiator static pubkey mismatch for peer 5, expected 16 bytes, got 32 bytes"},
      {std::vector<uint8_t>(32, 7), "responder: initiator static pubkey mismatch for peer 5, expected 32 bytes, got 32 bytes"},
  };
  send(a, c, "x-");
  for (size_t i = 0; i < std::size(cases); ++i) {
    c.route->infos[5].noise_static_pubkey = cases[i].announced;
    drive([&] { return c.responder_errors.size() > i; });  // A's next attempt
    EXPECT_EQ(c.responder_errors.at(i), cases[i].error);
  }
  EXPECT_EQ(b.forwarded_of_type(tunnel::PacketType::RelayHandshakeAck), 0u);
  EXPECT_FALSE(c.n->sessions->get({5, "net"}));
}

TEST_F(RelayFixture, Msg1WithoutConnIdIsAnsweredWithoutEchoAndOnlyOnce) {
  auto& a = add_node(5);
  auto& b = add_node(7);
  auto& c = add_node(9);
  line(a, b, c);

  // A msg1 as A could write it, without a_conn_id.
  auto priv_bytes = crypto::base64_decode(a.n->private_b64);
  ASSERT_TRUE(priv_bytes);
  crypto::SecretKey32 priv;
  priv.assign(*priv_bytes);
  auto hs = crypto::NoiseHandshake::initiator(crypto::NoisePattern::IK,
                                              {reinterpret_cast<const uint8_t*>(crypto::kNoiseIkPrologue.data()),
                                               crypto::kNoiseIkPrologue.size()},
                                              priv, c.n->public_key);
  ASSERT_TRUE(hs);
  pr::RelayNoiseMsg1Pb msg1;
  msg1.version = 1;
  msg1.client_encryption_algorithm = a.n->ctx->get_flags().encryption_algorithm;
  auto wire = hs->write_message(msg1.encode_to_vec());
  ASSERT_TRUE(wire);
  auto packet = [&] {
    auto p = tunnel::ZCPacket::new_with_payload(*wire);
    p.fill_peer_manager_hdr(5, 9, tunnel::PacketType::RelayHandshake);
    return p;
  };

  auto first = spawn(c.relay->handle_responder(packet()));
  drive([&] { return first->has_value() && b.forwarded_of_type(tunnel::PacketType::RelayHandshakeAck) == 1; });
  ASSERT_TRUE(**first) << (*first)->error().full_text();
  const auto& ack = b.forwarded_handshakes.back();
  auto plain = hs->read_message(ack.payload());
  ASSERT_TRUE(plain);
  auto msg2 = proto::decode<pr::RelayNoiseMsg2Pb>(std::span<const uint8_t>(plain->data(), plain->size()));
  ASSERT_TRUE(msg2);
  EXPECT_FALSE(msg2->a_conn_id_echo.has_value());
  EXPECT_TRUE(msg2->b_conn_id.has_value());
  EXPECT_EQ(msg2->action, int32_t(pr::PeerConnSessionActionPb::Create));

  auto again = spawn(c.relay->handle_responder(packet()));
  drive([&] { return again->has_value(); });
  ASSERT_FALSE(**again);
  EXPECT_EQ((*again)->error().full_text(), "relay msg1 replayed");
  EXPECT_EQ(b.forwarded_of_type(tunnel::PacketType::RelayHandshakeAck), 1u);
}

TEST_F(RelayFixture, AReplayedMsg1LeavesTheLiveSessionAlone) {
  auto [a, b, c] = line_with_session();
  auto session = c.n->sessions->get({5, "net"});
  ASSERT_TRUE(session);
  const uint32_t generation = session->dg().generation();

  const tunnel::ZCPacket* msg1 = last_msg1(b);
  ASSERT_TRUE(msg1);
  // Inside the window the msg1 is known; the session must not move either
  // way, so A's next packet still opens.
  for (auto advance : {0s, 90s}) {
    clock->advance(advance);
    auto r = spawn(c.relay->handle_responder(msg1->clone()));
    drive([&] { return r->has_value(); });
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().full_text(), "relay msg1 replayed");
  }
  EXPECT_EQ(c.n->sessions->get({5, "net"}), session);
  EXPECT_EQ(session->dg().generation(), generation);
  EXPECT_EQ(b.forwarded_of_type(tunnel::PacketType::RelayHandshakeAck), 1u);

  send(a, c, "two-");
  drive([&] { return c.delivered.size() == 2; });
  EXPECT_EQ(c.delivered.back(), "two-0");
}

// The relay on the path forges packets naming A toward C: none opens, and
// A's session with C keeps carrying A's packets.
TEST_F(RelayFixture, ForgedPacketsFromARelayLeaveTheSessionWorking) {
  auto [a, b, c] = line_with_session();
  auto session = c.n->sessions->get({5, "net"});
  ASSERT_TRUE(session);

  const tunnel::ZCPacket* sealed = nullptr;
  for (const auto& p : b.forwarded) {
    if (p.try_peer_manager_header()->packet_type() == uint8_t(tunnel::PacketType::Data)) sealed = &p;
  }
  ASSERT_TRUE(sealed);
  constexpr int kForged = 100;
  auto forge = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < kForged; ++i) {
      auto p = sealed->clone();
      auto payload = p.mut_payload();
      payload[0] ^= 1;
      payload[payload.size() - 2] = uint8_t(1 + i);  // a counter C has not seen
      p.mut_peer_manager_header()->set_forward_counter(2);
      (void)co_await b.peers->send_msg(std::move(p), c.id, NextHopPolicy::LeastHop);
    }
  };
  spawn(forge());
  drive([&] { return session->dg().drops().get(DropReason::DecryptionFailed) >= kForged; });
  EXPECT_EQ(session->dg().drops().get(DropReason::DecryptionFailed), uint64_t(kForged));
  EXPECT_TRUE(session->dg().usable());

  send(a, c, "two-");
  drive([&] { return c.delivered.size() == 2; });
  EXPECT_EQ(c.delivered, (std::vector<std::string>{"one-0", "two-0"}));
}

// Once the responder forgot a msg1 it may answer it again; the key that
// answer offers is used only after A is seen using it, which a replay never
// is, so both directions keep the key A holds.
TEST_F(RelayFixture, AMsg1ReplayedAfterTheWindowNeverMovesTheKey) {
  auto [a, b, c] = line_with_session();
  const tunnel::ZCPacket* msg1 = last_msg1(b);
  ASSERT_TRUE(msg1);

  clock->advance(RelayPeerMap::kReplayWindow + 1s);
  auto r = spawn(c.relay->handle_responder(msg1->clone()));
  drive([&] { return r->has_value(); });
  clock->advance(kPreviousEpochValidity + 1s);  // whatever C held before is gone by now

  send(a, c, "two-");
  drive([&] { return c.delivered.size() == 2; });
  EXPECT_EQ(c.delivered, (std::vector<std::string>{"one-0", "two-0"}));
  send(c, a, "back-");
  drive([&] { return a.delivered.size() == 1; });
  EXPECT_EQ(a.delivered, std::vector<std::string>{"back-0"});
}

// A responder that restarted has forgotten the msg1s it answered. The key
// it answers to an old copy waits until A uses it, so it never stands in
// for the session A holds, and the pair's next packets make a working one.
TEST_F(RelayFixture, AMsg1ReplayedToARestartedResponderDoesNotStrandThePair) {
  auto [a, b, c] = line_with_session();
  const tunnel::ZCPacket* msg1 = last_msg1(b);
  ASSERT_TRUE(msg1);

  restart(c);
  auto r = spawn(c.relay->handle_responder(msg1->clone()));
  drive([&] { return r->has_value(); });

  send(a, c, "two-");
  send(c, a, "back-");
  drive([&] { return a.delivered.size() == 1; });
  EXPECT_EQ(a.delivered, std::vector<std::string>{"back-0"});
  send(a, c, "three-");
  drive([&] { return c.delivered.size() >= 2 && c.delivered.back() == "three-0"; });
}

}  // namespace
}  // namespace tessarin::peers
