#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "node/log_capture.h"
#include "peers/conn/conn_admission.h"
#include "peers/conn/conn_filter.h"
#include "peers/conn_fixture.h"
#include "peers/session/secure_codec.h"
#include "support/co_run.h"
#include "tunnel/ring.h"

namespace tessarin::peers {
namespace {

using namespace testing;
namespace pr = pb::peer_rpc;

constexpr std::string_view kAuthFailed =
    "wait resp error: authentication failed: invalid proof and unknown credential";

// Passes a tunnel end's first packet and swallows the rest.
class FirstOnlySink final : public tunnel::ZCPacketSink {
 public:
  explicit FirstOnlySink(tunnel::SinkPtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<tunnel::TunnelResult<void>> ready() override { return inner_->ready(); }
  tunnel::TunnelResult<void> start_send(tunnel::ZCPacket packet) override {
    if (sent_++ > 0) return {};
    return inner_->start_send(std::move(packet));
  }
  boost::asio::awaitable<tunnel::TunnelResult<void>> flush() override { return inner_->flush(); }
  boost::asio::awaitable<tunnel::TunnelResult<void>> close() override { return inner_->close(); }

 private:
  tunnel::SinkPtr inner_;
  int sent_ = 0;
};

// Strangers naming a peer's id each send message 1 and stall; a server
// that served them one after another, each until its time-out, would keep
// the peer's own handshake waiting past the peer's patience.
TEST_F(ConnFixture, StallingStrangersDoNotQueueThePeersHandshake) {
  auto server = make_node({.peer_id = 10});
  auto victim = make_node({.peer_id = 20});
  auto stranger = make_node({.peer_id = 20, .secret = std::nullopt});
  std::vector<std::shared_ptr<PeerConn>> stalled;
  std::vector<std::shared_ptr<std::optional<CoreResult<void>>>> stalled_results;
  for (int i = 0; i < 3; ++i) {
    auto [ct, st] = tunnel::create_ring_tunnel_pair();
    auto info = ct->info();
    auto [stream, sink] = ct->split();
    auto first_only = std::make_unique<tunnel::TunnelWrapper>(
        std::move(stream), std::make_unique<FirstOnlySink>(std::move(sink)), info);
    auto c = PeerConn::create(20, deps(*stranger), std::move(first_only), std::nullopt, stranger->chan);
    auto s = PeerConn::create(10, deps(*server), std::move(st), std::nullopt, server->chan);
    stalled_results.push_back(spawn(c->do_handshake_as_client()));
    stalled_results.push_back(spawn(s->do_handshake_as_server(server->host)));
    stalled.push_back(std::move(c));
    stalled.push_back(std::move(s));
  }
  io.restart();
  io.poll();
  auto hs = connect(*victim, *server);
  ASSERT_TRUE(*hs.client_result) << hs.client_result->error().to_string();
  ASSERT_TRUE(*hs.server_result) << hs.server_result->error().to_string();
  EXPECT_EQ(hs.server->get_conn_info().secure_auth_level, int32_t(pr::SecureAuthLevel::NetworkSecretConfirmed));
  // The strangers' handshakes end by their time-outs before their connections go.
  drive([&] {
    return std::all_of(stalled_results.begin(), stalled_results.end(), [](const auto& r) { return r->has_value(); });
  });
}

// A client that knows neither the secret nor a trusted key claims the
// victim's peer id: it completes messages 1 and 2, gets only a fresh key
// that opens nothing of the victim's, and the victim's session is left
// exactly as it was; the real victim then connects as before.
TEST_F(ConnFixture, UnprovenClientNeverObtainsTheVictimsKey) {
  auto server = make_node({.peer_id = 10});
  auto victim = make_node({.peer_id = 20});
  auto attacker = make_node({.peer_id = 20, .secret = std::nullopt});
  auto first = connect(*victim, *server);
  ASSERT_TRUE(*first.client_result && *first.server_result);
  const SessionKey victim_key{20, "net"};
  auto held = server->sessions->get(victim_key);
  const auto before = held->dg().snapshot();
  const auto pinned_before = held->peer_static();

  auto sealed = data_packet(20, 10, "victim's secret traffic");
  ASSERT_TRUE(secure_encrypt(first.client->session()->dg(), 20, 10, sealed));

  auto attack = connect(*attacker, *server);
  ASSERT_FALSE(*attack.server_result);
  // Refused by the victim's pinned key, or else by the missing proof.
  const auto why = attack.server_result->error().to_string();
  EXPECT_TRUE(why == kAuthFailed || why == "anyhow error: peer static pubkey mismatch") << why;
  EXPECT_EQ(server->sessions->get(victim_key), held);
  EXPECT_EQ(held->dg().snapshot(), before);
  EXPECT_EQ(held->peer_static(), pinned_before);

  // Whatever key the attacker was handed opens nothing of the victim's.
  auto got = attacker->sessions->get({10, "net"});
  ASSERT_TRUE(got && got->dg().usable());
  EXPECT_NE(got->dg().root_key(), held->dg().root_key());
  auto copy = sealed.clone();
  EXPECT_FALSE(secure_decrypt(got->dg(), 20, 10, copy));

  // Without a victim to collide with, the missing proof refuses it, and
  // nothing enters the store.
  auto stranger = make_node({.peer_id = 21, .secret = std::nullopt});
  auto probe = connect(*stranger, *server);
  ASSERT_FALSE(*probe.server_result);
  EXPECT_EQ(probe.server_result->error().to_string(), kAuthFailed);
  EXPECT_FALSE(server->sessions->get({21, "net"}));

  auto again = connect(*victim, *server, 10u);
  ASSERT_TRUE(*again.client_result && *again.server_result);
  auto copy2 = sealed.clone();
  EXPECT_TRUE(secure_decrypt(again.server->session()->dg(), 20, 10, copy2));
  EXPECT_EQ(payload_text(copy2), "victim's secret traffic");
}

// The client checks the server before message 3 (its proof and digest):
// a server without the secret, or with a key other than the pinned one, is
// refused and never sees message 3.
TEST_F(ConnFixture, ClientRefusesAnUnprovenServer) {
  struct Case {
    const char* name;
    std::optional<std::string> server_secret;
    enum { NoPin, WrongPin, RightPin } pin;
    bool accepted;
  };
  const Case cases[] = {
      {"secretless_server", std::nullopt, Case::NoPin, false},
      {"pinned_key_mismatch", std::string("net-secret"), Case::WrongPin, false},
      {"pinned_key_matches_secretless_server", std::nullopt, Case::RightPin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_node({.peer_id = 1});
    auto server = make_node({.peer_id = 2, .secret = c.server_secret});
    crypto::Key32 pin = server->public_key;
    if (c.pin == Case::WrongPin) pin[0] ^= 0xff;
    auto set_pin = [&](config::ConfigLoader& cfg, const tunnel::TunnelInfo& info) {
      if (c.pin != Case::NoPin) cfg.set_peers({{*info.remote_addr, crypto::base64_encode(pin)}});
    };
    auto hs = connect(*client, *server, std::nullopt, set_pin);
    if (c.accepted) {
      ASSERT_TRUE(*hs.client_result) << hs.client_result->error().to_string();
      EXPECT_EQ(hs.client->get_conn_info().secure_auth_level, int32_t(pr::SecureAuthLevel::PeerVerified));
      continue;
    }
    ASSERT_FALSE(*hs.client_result);
    EXPECT_EQ(hs.client_result->error().to_string(), kAuthFailed);
    // Message 1 only: nothing carrying the client's proof or digest left.
    ASSERT_EQ(hs.client_tap->sent.size(), 1u);
    EXPECT_EQ(hs.client_tap->sent[0].try_peer_manager_header()->packet_type(),
              uint8_t(tunnel::PacketType::NoiseHandshakeMsg1));
    ASSERT_FALSE(*hs.server_result);
    EXPECT_EQ(hs.server_result->error().kind(), CoreErrorKind::Timeout);
  }
}

// A legacy client of the right network that sends a zero digest does not
// know the secret; a node with a secret admits it only with its digest.
TEST_F(ConnFixture, ZeroDigestDoesNotStandInForTheSecret) {
  struct Case {
    const char* name;
    std::optional<std::string> client_secret;
    bool admitted;
  };
  const Case cases[] = {
      {"no_secret_zero_digest", std::nullopt, false},
      {"wrong_secret", std::string("guess"), false},
      {"right_secret", std::string("net-secret"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_node({.peer_id = 1, .secret = c.client_secret, .secure = false});
    auto server = make_node({.peer_id = 2, .secure = false});
    auto hs = connect(*client, *server);
    ASSERT_TRUE(*hs.server_result) << hs.server_result->error().to_string();
    auto r = check_network_identity(*hs.server, server->ctx->get_network_identity());
    EXPECT_EQ(bool(r), c.admitted);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "secret key error: network identity not match");
    }
  }
}

std::string hex(crypto::ByteSpan b) { return fmt::format("{:02x}", fmt::join(b, "")); }
std::string decimal_list(crypto::ByteSpan b) { return fmt::format("{}", fmt::join(b.first(8), ", ")); }

// Handshakes and a session sync at trace level leave no secret, digest,
// proof, private key or root key in the log, in any of the usual forms.
TEST_F(ConnFixture, HandshakeLogsHoldNoSecrets) {
  const std::string secret = "MARKER-SECRET-5be1c07d";
  node::testing::LogCapture conn_log("tessarin::peers::peer_conn");
  node::testing::LogCapture store_log("tessarin::peers::session_store");
  auto a = make_node({.peer_id = 1, .secret = secret});
  auto b = make_node({.peer_id = 2, .secret = secret});
  auto noise = connect(*a, *b);
  ASSERT_TRUE(*noise.client_result && *noise.server_result);
  auto sync = connect(*a, *b);  // no hint: the server answers Sync with a fresh key
  ASSERT_TRUE(*sync.client_result && *sync.server_result);
  auto la = make_node({.peer_id = 3, .secret = secret, .secure = false});
  auto lb = make_node({.peer_id = 4, .secret = secret, .secure = false});
  auto legacy = connect(*la, *lb);
  ASSERT_TRUE(*legacy.client_result && *legacy.server_result);

  std::vector<std::string> forbidden{secret};
  auto add = [&](crypto::ByteSpan b) {
    forbidden.push_back(hex(b));
    forbidden.push_back(crypto::base64_encode(b));
    forbidden.push_back(decimal_list(b));
  };
  add(*a->ctx->get_network_identity().effective_digest());
  forbidden.push_back(a->private_b64);
  for (auto* hs : {&noise, &sync}) {
    add(hs->client->session()->dg().root_key()->span());
    auto proof = hs->server->noise_result()->client_secret_proof;
    ASSERT_TRUE(proof);
    add(proof->proof);
  }
  auto lines = conn_log.lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& more : store_log.lines()) lines.push_back(more);
  for (const auto& line : lines) {
    for (const auto& f : forbidden) EXPECT_EQ(line.find(f), std::string::npos) << line;
  }
}

// An unsealed packet of a sessioned type between the connection's
// endpoints is dropped; a sealed one is delivered.
TEST_F(ConnFixture, UnsealedPacketOnASecuredConnectionIsDropped) {
  auto a = make_node({.peer_id = 1});
  auto b = make_node({.peer_id = 2});
  auto hs = connect(*a, *b);
  ASSERT_TRUE(*hs.client_result && *hs.server_result);
  spawn(hs.server->start_recv_loop(b->chan));
  // Written past a's filter, as a neighbour with any code could.
  auto forged = data_packet(1, 2, "unsealed rpc");
  spawn(hs.client_tap->raw->send(std::move(forged)));
  spawn(hs.client->send_msg(data_packet(1, 2, "sealed rpc")));
  auto got = next_received(*b);
  ASSERT_TRUE(got);
  EXPECT_EQ(payload_text(*got), "sealed rpc");
  EXPECT_FALSE(b->chan->try_recv());
  EXPECT_FALSE(hs.server->is_closed());
}

// Decisions of the filter itself, one packet at a time.
TEST(ConnFilter, SealsAndOpensOnlyBetweenItsEndpoints) {
  auto clock = std::make_shared<async::FakeClock>();
  auto session = std::make_shared<PeerSession>(clock);
  session->dg().install(1, crypto::SecretKey32::random(), 0);
  auto my_id = std::make_shared<std::atomic<uint32_t>>(1);
  ConnFilterState out(my_id, std::make_shared<Throughput>());
  out.set_session(session);
  out.set_peer_id(2);
  struct Case {
    const char* name;
    uint32_t from, to;
    tunnel::PacketType type;
    bool sealed;
  };
  const Case cases[] = {
      {"between_endpoints", 1, 2, tunnel::PacketType::RpcReq, true},
      {"ping", 1, 2, tunnel::PacketType::Ping, true},
      {"pong_to_the_peers_ping", 2, 1, tunnel::PacketType::Pong, true},
      {"pong_of_another_ping", 1, 2, tunnel::PacketType::Pong, false},
      {"exempt_handshake", 1, 2, tunnel::PacketType::NoiseHandshakeMsg3, false},
      {"relayed_for_another", 5, 2, tunnel::PacketType::Data, false},
      {"to_another", 1, 7, tunnel::PacketType::Data, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ConnFixture::data_packet(c.from, c.to, "payload", c.type);
    ASSERT_TRUE(filter_outgoing(out, p));
    EXPECT_EQ(p.try_peer_manager_header()->is_encrypted(), c.sealed);
  }
  EXPECT_EQ(out.throughput->tx_packets(), 0u);  // the sink counts, not the decision

  // The receiving side of the same session.
  auto peer_id = std::make_shared<std::atomic<uint32_t>>(2);
  ConnFilterState in(peer_id, std::make_shared<Throughput>());
  in.set_session(session);
  in.set_peer_id(1);
  auto sealed = ConnFixture::data_packet(1, 2, "payload");
  ASSERT_TRUE(filter_outgoing(out, sealed));
  auto replay = sealed.clone();
  EXPECT_TRUE(filter_incoming(in, sealed));
  EXPECT_EQ(ConnFixture::payload_text(sealed), "payload");
  EXPECT_FALSE(filter_incoming(in, replay));
  auto plain = ConnFixture::data_packet(1, 2, "payload");
  EXPECT_FALSE(filter_incoming(in, plain));
  EXPECT_EQ(in.drops.get(DropReason::Unsealed), 1u);
  auto foreign = ConnFixture::data_packet(9, 2, "relayed");
  foreign.mut_peer_manager_header()->set_forward_counter(2);  // a relay counted its hop
  EXPECT_TRUE(filter_incoming(in, foreign));  // another sender's packets go on to the peer manager
  EXPECT_EQ(in.throughput->rx_packets(), 4u);
  // Only what opened proves the peer's session; the replay and the plain
  // packet did not open.
  EXPECT_EQ(in.evidence->proven.load(), 1u);
  EXPECT_EQ(in.evidence->unopened.load(), 2u);

  // Once the session healed itself, nothing between the endpoints leaves
  // in the clear.
  session->dg().mark_unusable();
  auto after = ConnFixture::data_packet(1, 2, "payload");
  EXPECT_FALSE(filter_outgoing(out, after));
  EXPECT_FALSE(after.try_peer_manager_header()->is_encrypted());
}

// A Ping goes sealed one way and comes back as its Pong sealed the other
// way, each by its sender's own counter; keep-alives of another sender, or
// in the clear, are refused.
TEST(ConnFilter, APingAndItsPongAreSealedEachWayByTheirSender) {
  auto clock = std::make_shared<async::FakeClock>();
  auto root = crypto::SecretKey32::random();
  auto a_session = std::make_shared<PeerSession>(clock);
  auto b_session = std::make_shared<PeerSession>(clock);
  a_session->dg().install(1, root, 0);
  b_session->dg().install(1, root, 0);
  auto a_id = std::make_shared<std::atomic<uint32_t>>(1);
  auto b_id = std::make_shared<std::atomic<uint32_t>>(2);
  ConnFilterState a(a_id, std::make_shared<Throughput>());
  ConnFilterState b(b_id, std::make_shared<Throughput>());
  a.set_session(a_session);
  a.set_peer_id(2);
  b.set_session(b_session);
  b.set_peer_id(1);

  auto ping = ConnFixture::data_packet(1, 2, "seq1", tunnel::PacketType::Ping);
  ASSERT_TRUE(filter_outgoing(a, ping));
  ASSERT_TRUE(ping.try_peer_manager_header()->is_encrypted());
  ASSERT_TRUE(filter_incoming(b, ping));
  ping.mut_peer_manager_header()->set_packet_type(tunnel::PacketType::Pong);  // as the receive loop answers
  ASSERT_TRUE(filter_outgoing(b, ping));
  ASSERT_TRUE(ping.try_peer_manager_header()->is_encrypted());
  ASSERT_TRUE(filter_incoming(a, ping));
  EXPECT_EQ(ConnFixture::payload_text(ping), "seq1");
  EXPECT_EQ(a.evidence->proven.load(), 1u);
  EXPECT_EQ(b.evidence->proven.load(), 1u);

  struct Case {
    const char* name;
    uint32_t from, to;
    tunnel::PacketType type;
  };
  const Case refused[] = {
      {"ping in the clear", 1, 2, tunnel::PacketType::Ping},
      {"pong in the clear", 2, 1, tunnel::PacketType::Pong},
      {"ping naming another sender", 9, 2, tunnel::PacketType::Ping},
      {"pong of another node's ping", 9, 1, tunnel::PacketType::Pong},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto p = ConnFixture::data_packet(c.from, c.to, "seq", c.type);
    EXPECT_FALSE(filter_incoming(c.type == tunnel::PacketType::Ping ? b : a, p));
  }
  EXPECT_EQ(a.evidence->proven.load(), 1u);
  EXPECT_EQ(b.evidence->proven.load(), 1u);
}

// Takes a packet without waiting as `answer` says, and keeps what it took.
class AnsweringSink final : public tunnel::ZCPacketSink {
 public:
  TryWrite answer = TryWrite::Written;
  std::vector<tunnel::ZCPacket> took;

  boost::asio::awaitable<tunnel::TunnelResult<void>> ready() override { co_return tunnel::TunnelResult<void>{}; }
  tunnel::TunnelResult<void> start_send(tunnel::ZCPacket packet) override {
    took.push_back(std::move(packet));
    return {};
  }
  boost::asio::awaitable<tunnel::TunnelResult<void>> flush() override { co_return tunnel::TunnelResult<void>{}; }
  boost::asio::awaitable<tunnel::TunnelResult<void>> close() override { co_return tunnel::TunnelResult<void>{}; }
  bool writes_without_wait() const override { return true; }
  tunnel::TunnelResult<TryWrite> try_write(tunnel::ZCPacket& packet) override {
    if (answer == TryWrite::WouldBlock) return answer;
    took.push_back(std::move(packet));
    return answer;
  }
};

// A direct write through the connection's filter is sealed like any other,
// and once: a packet the transport has no room for comes back sealed and
// goes on unchanged through the queue's start_send; a farewell never goes
// directly (the queue's path marks it written).
TEST(ConnFilter, DirectWritesAreSealedOnce) {
  auto clock = std::make_shared<async::FakeClock>();
  auto root = crypto::SecretKey32::random();
  auto a_session = std::make_shared<PeerSession>(clock);
  auto b_session = std::make_shared<PeerSession>(clock);
  a_session->dg().install(1, root, 0);
  b_session->dg().install(1, root, 0);
  auto a = std::make_shared<ConnFilterState>(std::make_shared<std::atomic<uint32_t>>(1), std::make_shared<Throughput>());
  ConnFilterState b(std::make_shared<std::atomic<uint32_t>>(2), std::make_shared<Throughput>());
  a->set_session(a_session);
  a->set_peer_id(2);
  b.set_session(b_session);
  b.set_peer_id(1);
  auto transport = std::make_unique<AnsweringSink>();
  auto* wire = transport.get();
  auto unused = tunnel::RingTunnel::create();
  auto [stream, sink] = make_session_filter(std::make_unique<tunnel::RingStream>(unused), std::move(transport), a);
  ASSERT_TRUE(sink->writes_without_wait());

  auto direct = ConnFixture::data_packet(1, 2, "direct");
  EXPECT_EQ(sink->try_write(direct), tunnel::ZCPacketSink::TryWrite::Written);
  wire->answer = tunnel::ZCPacketSink::TryWrite::WouldBlock;
  auto queued = ConnFixture::data_packet(1, 2, "queued");
  EXPECT_EQ(sink->try_write(queued), tunnel::ZCPacketSink::TryWrite::WouldBlock);
  EXPECT_TRUE(queued.try_peer_manager_header()->is_encrypted());
  ASSERT_TRUE(sink->start_send(std::move(queued)));
  auto bye = goodbye_packet(1, 2);
  EXPECT_EQ(sink->try_write(bye), tunnel::ZCPacketSink::TryWrite::WouldBlock);
  EXPECT_FALSE(bye.try_peer_manager_header()->is_encrypted());
  EXPECT_FALSE(a->goodbye_written.load());

  ASSERT_EQ(wire->took.size(), 2u);
  const char* bodies[] = {"direct", "queued"};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(filter_incoming(b, wire->took[i])) << bodies[i];
    EXPECT_FALSE(wire->took[i].try_peer_manager_header()->is_encrypted()) << bodies[i];
    EXPECT_EQ(ConnFixture::payload_text(wire->took[i]), bodies[i]);
  }
  EXPECT_EQ(a->throughput->values().tx_packets, 2u);
}

// Packets a reader drains without waiting pass the same filter: a spoofed
// one is dropped, and a farewell ends the stream there, so nothing behind
// it is handed out and next() reports the end.
TEST(ConnFilter, WhatADrainingReaderTakesIsFilteredAndAFarewellEndsIt) {
  auto in = tunnel::RingTunnel::create();
  auto back = tunnel::RingTunnel::create();
  tunnel::RingSink peer(in);
  auto state = std::make_shared<ConnFilterState>(std::make_shared<std::atomic<uint32_t>>(2),
                                                 std::make_shared<Throughput>());
  state->set_peer_id(1);
  auto [stream, sink] = make_session_filter(std::make_unique<tunnel::RingStream>(in),
                                            std::make_unique<tunnel::RingSink>(back), state);
  ASSERT_TRUE(peer.try_send(ConnFixture::data_packet(1, 2, "first")));
  ASSERT_TRUE(peer.try_send(ConnFixture::data_packet(9, 2, "spoofed")));
  ASSERT_TRUE(peer.try_send(ConnFixture::data_packet(1, 2, "second")));
  ASSERT_TRUE(peer.try_send(goodbye_packet(1, 2)));
  ASSERT_TRUE(peer.try_send(ConnFixture::data_packet(1, 2, "after")));
  tessarin::test::co_run([&]() -> boost::asio::awaitable<int> {
    auto first = co_await stream->next();
    EXPECT_EQ(ConnFixture::payload_text(**first), "first");
    auto second = stream->try_next();
    EXPECT_TRUE(second && ConnFixture::payload_text(*second) == "second");
    EXPECT_FALSE(stream->try_next());
    EXPECT_FALSE(co_await stream->next());
    co_return 0;
  }());
  EXPECT_EQ(state->drops.get(DropReason::SpoofedSender), 1u);
}

// Hostile input on an accepted tunnel fails that handshake only; an
// established connection beside it keeps working.
TEST_F(ConnFixture, HostileInputClosesOnlyTheAffectedConnection) {
  auto server = make_node({.peer_id = 10});
  auto good_client = make_node({.peer_id = 20});
  auto good = connect(*good_client, *server);
  ASSERT_TRUE(*good.client_result && *good.server_result);
  spawn(good.server->start_recv_loop(server->chan));
  std::vector<tunnel::ZCPacket> capture;
  for (const auto& p : good.client_tap->sent) capture.push_back(p.clone());

  std::mt19937 rng(0x5eed);
  auto random_bytes = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
  };
  auto random_packet = [&] {
    auto p = tunnel::ZCPacket::new_with_payload(random_bytes(64));
    auto body = p.mut_tunnel_payload();
    auto junk = random_bytes(body.size());
    std::copy(junk.begin(), junk.end(), body.begin());
    return p;
  };
  auto random_msg1 = [&] {
    auto p = tunnel::ZCPacket::new_with_payload(random_bytes(200));
    p.fill_peer_manager_hdr(30, 0, tunnel::PacketType::NoiseHandshakeMsg1);
    return p;
  };
  struct Case {
    const char* name;
    std::function<std::vector<tunnel::ZCPacket>()> packets;
  };
  const Case cases[] = {
      {"random_bytes", [&] { std::vector<tunnel::ZCPacket> v; for (int i = 0; i < 8; ++i) v.push_back(random_packet()); return v; }},
      {"random_msg1", [&] { std::vector<tunnel::ZCPacket> v; v.push_back(random_msg1()); return v; }},
      {"replayed_capture", [&] { std::vector<tunnel::ZCPacket> v; for (auto& p : capture) v.push_back(p.clone()); return v; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [raw, accepted] = tunnel::create_ring_tunnel_pair();
    auto conn = PeerConn::create(server->peer_id, deps(*server), std::move(accepted), std::nullopt, server->chan);
    auto [stream, sink] = raw->split();
    auto result = spawn(conn->do_handshake_as_server(server->host));
    auto send_all = [&sink, ps = c.packets()]() mutable -> boost::asio::awaitable<bool> {
      for (auto& p : ps) {
        if (!co_await sink->send(std::move(p))) co_return false;
      }
      co_return true;
    };
    spawn(send_all());
    drive([&] { return result->has_value(); });
    ASSERT_TRUE(result->has_value());
    EXPECT_FALSE(**result);
  }
  EXPECT_FALSE(good.server->is_closed());
  spawn(good.client->send_msg(data_packet(20, 10, "still here")));
  auto got = next_received(*server);
  ASSERT_TRUE(got);
  EXPECT_EQ(payload_text(*got), "still here");
}

}  // namespace
}  // namespace tessarin::peers
