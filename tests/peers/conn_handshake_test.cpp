#include <gtest/gtest.h>

#include "node/log_capture.h"
#include "peers/conn/conn_filter.h"
#include "peers/conn_fixture.h"

namespace tessarin::peers {
namespace {

using namespace testing;
namespace pr = pb::peer_rpc;

struct ModeCase {
  const char* name;
  bool secure;
};

class Handshake : public ConnFixture, public ::testing::WithParamInterface<ModeCase> {};

// Both handshakes complete, agree on ids and session, and data then flows
// both ways through send_msg and the receive loops, sealed on the wire when
// a session exists.
TEST_P(Handshake, CompletesAndCarriesTrafficBothWays) {
  const auto& c = GetParam();
  auto a = make_node({.peer_id = 1, .secure = c.secure});
  auto b = make_node({.peer_id = 2, .secure = c.secure});
  auto hs = connect(*a, *b);
  ASSERT_TRUE(*hs.client_result) << hs.client_result->error().to_string();
  ASSERT_TRUE(*hs.server_result) << hs.server_result->error().to_string();
  EXPECT_EQ(hs.client->get_peer_id(), 2u);
  EXPECT_EQ(hs.server->get_peer_id(), 1u);
  EXPECT_TRUE(hs.client->is_client());
  EXPECT_FALSE(hs.server->is_client());
  EXPECT_EQ(hs.server->get_network_identity().network_name, "net");
  EXPECT_EQ(hs.server->get_network_identity().network_secret_digest,
            a->ctx->get_network_identity().effective_digest());

  if (c.secure) {
    auto sc = hs.client->session(), ss = hs.server->session();
    ASSERT_TRUE(sc && ss);
    EXPECT_EQ(sc->dg().generation(), ss->dg().generation());
    EXPECT_EQ(sc->dg().current_epoch(), ss->dg().current_epoch());
    EXPECT_EQ(sc->dg().root_key(), ss->dg().root_key());
    for (auto& conn : {hs.client, hs.server}) {
      auto info = conn->get_conn_info();
      EXPECT_EQ(info.secure_auth_level, int32_t(pr::SecureAuthLevel::NetworkSecretConfirmed));
      EXPECT_EQ(info.peer_identity_type, int32_t(pr::PeerIdentityType::Admin));
      EXPECT_EQ(info.noise_local_static_pubkey.size(), 32u);
    }
    EXPECT_EQ(hs.server->remote_static_pubkey(), std::vector<uint8_t>(a->public_key.begin(), a->public_key.end()));
  } else {
    EXPECT_FALSE(hs.client->session());
    EXPECT_EQ(hs.client->identity_type(), pr::PeerIdentityType::Admin);
    EXPECT_TRUE(hs.client->get_conn_info().noise_remote_static_pubkey.empty());
  }

  spawn(hs.client->start_recv_loop(a->chan));
  spawn(hs.server->start_recv_loop(b->chan));
  const size_t wire_before = hs.client_tap->sent.size();
  spawn(hs.client->send_msg(data_packet(1, 2, "from a")));
  auto at_b = next_received(*b);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(payload_text(*at_b), "from a");
  EXPECT_FALSE(at_b->try_peer_manager_header()->is_encrypted());
  spawn(hs.server->send_msg(data_packet(2, 1, "from b")));
  auto at_a = next_received(*a);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(payload_text(*at_a), "from b");

  // What went over the wire.
  ASSERT_GT(hs.client_tap->sent.size(), wire_before);
  const auto& wire = hs.client_tap->sent[wire_before];
  EXPECT_EQ(wire.try_peer_manager_header()->is_encrypted(), c.secure);
  EXPECT_EQ(payload_text(wire).starts_with("from a"), !c.secure);

  const auto stats = hs.client->get_stats();
  EXPECT_GE(stats.tx_packets, 2u);  // handshake and data
  EXPECT_GE(stats.rx_packets, 2u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Handshake,
                         ::testing::Values(ModeCase{"legacy", false}, ModeCase{"noise", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each handshake runs in a trace span named after it, which names the
// connection it works on.
TEST_F(ConnFixture, HandshakesRunInTheirSpans) {
  node::testing::LogCapture log("tessarin::peers::peer_conn");
  auto a = make_node({.peer_id = 1});
  auto b = make_node({.peer_id = 2});
  auto hs = connect(*a, *b);
  ASSERT_TRUE(*hs.client_result && *hs.server_result);
  for (const char* name : {"do_handshake_as_client", "do_handshake_as_server_ext"}) {
    const std::string head = std::string(name) + "{self=PeerConn { conn_id: ";
    int enter = 0, close = 0;
    for (const auto& line : log.lines()) {
      if (!line.starts_with(head)) continue;
      enter += line.ends_with(": enter");
      close += line.ends_with(": close");
    }
    EXPECT_EQ(enter, 1) << name;
    EXPECT_EQ(close, 1) << name;
  }
}

TEST_F(ConnFixture, SecondNoiseHandshakeWithHintJoinsTheSession) {
  auto a = make_node({.peer_id = 1});
  auto b = make_node({.peer_id = 2});
  auto first = connect(*a, *b);
  ASSERT_TRUE(*first.client_result && *first.server_result);
  const auto root = first.client->session()->dg().root_key();
  auto second = connect(*a, *b, 2u);
  ASSERT_TRUE(*second.client_result && *second.server_result);
  EXPECT_EQ(second.client->session(), first.client->session());
  EXPECT_EQ(second.client->session()->dg().root_key(), root);
  EXPECT_EQ(second.server->session()->dg().root_key(), root);
}

struct RefusalCase {
  const char* name;
  NodeShape client, server;
  std::optional<uint32_t> hint;
  const char* client_error;  // "" when the client succeeds
  const char* server_error;  // "" when the server succeeds; "*" any error
};

class Refusals : public ConnFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, Table) {
  const auto& c = GetParam();
  auto a = make_node(c.client);
  auto b = make_node(c.server);
  auto hs = connect(*a, *b, c.hint);
  auto check = [&](const std::optional<CoreResult<void>>& r, std::string_view want, const char* side) {
    if (want.empty()) {
      EXPECT_TRUE(*r) << side << ": " << r->error().to_string();
    } else {
      ASSERT_FALSE(*r) << side;
      if (want != "*") {
        EXPECT_EQ(r->error().to_string(), want) << side;
      }
    }
  };
  check(hs.client_result, c.client_error, "client");
  check(hs.server_result, c.server_error, "server");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        RefusalCase{"noise_to_legacy_server", {.peer_id = 1}, {.peer_id = 2, .secure = false}, std::nullopt, "*",
                    "wait resp error: unexpected packet type during handshake: 13"},
        RefusalCase{"wrong_hint", {.peer_id = 1}, {.peer_id = 2}, 3u, "wait resp error: peer_id mismatch", "*"},
        RefusalCase{"legacy_wrong_hint", {.peer_id = 1, .secure = false}, {.peer_id = 2, .secure = false}, 3u,
                    "wait resp error: peer_id mismatch", ""},
        RefusalCase{"peer_id_conflict", {.peer_id = 2}, {.peer_id = 2}, std::nullopt, "*",
                    "wait resp error: peer id conflict"},
        RefusalCase{"wrong_secret", {.peer_id = 1, .secret = "other"}, {.peer_id = 2}, std::nullopt,
                    "wait resp error: authentication failed: invalid proof and unknown credential",
                    "*"},
        RefusalCase{"foreign_network_unauthenticated", {.peer_id = 1, .network = "other"}, {.peer_id = 2},
                    std::nullopt, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnFixture, ForeignNetworkClientGetsTheReservedIdAndSharedNodeType) {
  auto a = make_node({.peer_id = 1, .network = "other"});
  auto b = make_node({.peer_id = 2});
  auto hs = connect(*a, *b);
  ASSERT_TRUE(*hs.client_result && *hs.server_result);
  EXPECT_EQ(hs.server->get_my_peer_id(), b->host.reserved.at("other"));
  EXPECT_EQ(hs.client->get_peer_id(), b->host.reserved.at("other"));
  EXPECT_EQ(hs.client->identity_type(), pr::PeerIdentityType::SharedNode);
  EXPECT_EQ(hs.server->get_conn_info().secure_auth_level, int32_t(pr::SecureAuthLevel::EncryptedUnauthenticated));
  EXPECT_EQ(hs.server->get_conn_info().network_name, "other");
}

// Ping comes back as Pong on the same connection; a Pong with no pinger
// listening is dropped and the loop goes on; a packet without a header ends
// the loop and fires the close notification.
TEST_F(ConnFixture, ReceiveLoopAnswersPingsAndClosesOnHeaderlessPacket) {
  auto a = make_node({.peer_id = 1, .secure = false});
  auto b = make_node({.peer_id = 2, .secure = false});
  auto hs = connect(*a, *b);
  ASSERT_TRUE(*hs.client_result && *hs.server_result);
  auto pongs = hs.client->subscribe_ctrl_resp();
  spawn(hs.client->start_recv_loop(a->chan));
  spawn(hs.server->start_recv_loop(b->chan));

  auto ping = data_packet(1, 2, "seq1", tunnel::PacketType::Ping);
  const auto ping_span = ping.inner().span();
  const auto ping_bytes = std::vector<uint8_t>(ping_span.begin(), ping_span.end());
  spawn(hs.client->send_msg(std::move(ping)));
  auto got = spawn(pongs.recv());
  drive([&] { return got->has_value(); }, 10s);
  ASSERT_TRUE(got->has_value() && **got);
  const auto& pong = ***got;
  EXPECT_EQ(pong->try_peer_manager_header()->packet_type(), uint8_t(tunnel::PacketType::Pong));
  const auto pong_span = pong->inner().span();
  auto pong_bytes = std::vector<uint8_t>(pong_span.begin(), pong_span.end());
  ASSERT_EQ(pong_bytes.size(), ping_bytes.size());
  size_t differing = 0;
  for (size_t i = 0; i < ping_bytes.size(); ++i) differing += ping_bytes[i] != pong_bytes[i];
  EXPECT_EQ(differing, 1u);  // only the packet type

  // A Pong nobody listens for at b.
  spawn(hs.client->send_msg(data_packet(1, 2, "x", tunnel::PacketType::Pong)));
  spawn(hs.client->send_msg(data_packet(1, 2, "still alive")));
  auto next = next_received(*b);
  ASSERT_TRUE(next);
  EXPECT_EQ(payload_text(*next), "still alive");
  EXPECT_FALSE(hs.server->is_closed());

  // Three bytes cannot hold a peer header.
  auto stub = tunnel::ZCPacket::new_with_payload_len(0);
  stub.inner().truncate(3);
  spawn(hs.client_tap->raw->send(std::move(stub)));
  drive([&] { return hs.server->is_closed(); }, 10s);
  EXPECT_TRUE(hs.server->get_conn_info().is_closed);
  EXPECT_FALSE(hs.server->close_notifier()->subscribe());
}

// A server end whose first packet (the handshake answer) is overtaken by
// the next one, as on a jittery path.
class OvertakenSink final : public tunnel::ZCPacketSink {
 public:
  explicit OvertakenSink(std::shared_ptr<tunnel::ZCPacketSink> raw) : raw_(std::move(raw)) {}
  boost::asio::awaitable<tunnel::TunnelResult<void>> ready() override { return raw_->ready(); }
  tunnel::TunnelResult<void> start_send(tunnel::ZCPacket packet) override {
    if (!held_ && !released_) {
      held_.emplace(std::move(packet));
      return {};
    }
    auto r = raw_->start_send(std::move(packet));
    if (held_ && r) {
      released_ = true;
      r = raw_->start_send(std::move(*std::exchange(held_, std::nullopt)));
    }
    return r;
  }
  boost::asio::awaitable<tunnel::TunnelResult<void>> flush() override { return raw_->flush(); }
  boost::asio::awaitable<tunnel::TunnelResult<void>> close() override { return raw_->close(); }

 private:
  std::shared_ptr<tunnel::ZCPacketSink> raw_;
  std::optional<tunnel::ZCPacket> held_;
  bool released_ = false;
};

// What the server sends right after its handshake answer reaches the
// client's receive loop even when it arrives before that answer.
TEST_F(ConnFixture, PacketsThatOvertakeTheHandshakeAnswerAreKept) {
  auto a = make_node({.peer_id = 1, .secure = false});
  auto b = make_node({.peer_id = 2, .secure = false});
  auto [ct, st] = tunnel::create_ring_tunnel_pair();
  auto info = st->info();
  auto [s_stream, s_sink] = st->split();
  auto server_tunnel = std::make_unique<tunnel::TunnelWrapper>(
      std::move(s_stream), std::make_unique<OvertakenSink>(std::shared_ptr<tunnel::ZCPacketSink>(std::move(s_sink))),
      info);
  auto client = PeerConn::create(1, deps(*a), std::move(ct), std::nullopt, a->chan);
  auto server = PeerConn::create(2, deps(*b), std::move(server_tunnel), std::nullopt, b->chan);
  auto cr = spawn(client->do_handshake_as_client());
  auto sr = spawn(server->do_handshake_as_server(b->host));
  drive([&] { return sr->has_value(); });
  ASSERT_TRUE(sr->has_value() && **sr);
  EXPECT_FALSE(cr->has_value());  // its answer is held back
  spawn(server->send_msg(data_packet(2, 1, "overtook")));
  drive([&] { return cr->has_value(); });
  ASSERT_TRUE(cr->has_value() && **cr) << (*cr ? (*cr)->error().to_string() : "no result");

  spawn(client->start_recv_loop(a->chan));
  auto first = next_received(*a);
  ASSERT_TRUE(first);
  EXPECT_EQ(payload_text(*first), "overtook");
  spawn(server->send_msg(data_packet(2, 1, "after")));
  auto second = next_received(*a);
  ASSERT_TRUE(second);
  EXPECT_EQ(payload_text(*second), "after");
}

// A stream that fails with `error` in place of the first packet after the
// handshake, as a transport the peer resets.
class FailingStream final : public tunnel::ZCPacketStream {
 public:
  FailingStream(tunnel::StreamPtr inner, std::shared_ptr<std::atomic<bool>> armed, std::errc error)
      : inner_(std::move(inner)), armed_(std::move(armed)), error_(error) {}
  boost::asio::awaitable<std::optional<tunnel::TunnelResult<tunnel::ZCPacket>>> next() override {
    auto item = co_await inner_->next();
    if (item && *item && armed_->load()) co_return tunnel::tunnel_error(tunnel::TunnelError::io(std::make_error_code(error_)));
    co_return item;
  }

 private:
  tunnel::StreamPtr inner_;
  std::shared_ptr<std::atomic<bool>> armed_;
  std::errc error_;
};

// A peer that stops or is killed resets its end: its neighbour's receive
// loop ends with a warning; any other failure of the stream stays an error.
TEST_F(ConnFixture, RecvErrorLevelFollowsTheStreamError) {
  struct Case {
    std::errc error;
    const char* line;
    const char* not_line;
  };
  const Case cases[] = {
      {std::errc::connection_reset, "warning peer conn recv error", "error peer conn recv error"},
      {std::errc::io_error, "error peer conn recv error", "warning peer conn recv error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    node::testing::LogCapture log("tessarin::peers::peer_conn", spdlog::level::info, "%l %v");
    auto a = make_node({.peer_id = 1, .secure = false});
    auto b = make_node({.peer_id = 2, .secure = false});
    auto [ct, st] = tunnel::create_ring_tunnel_pair();
    auto info = st->info();
    auto [s_stream, s_sink] = st->split();
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto server_tunnel = std::make_unique<tunnel::TunnelWrapper>(
        std::make_unique<FailingStream>(std::move(s_stream), armed, c.error), std::move(s_sink), info);
    auto client = PeerConn::create(1, deps(*a), std::move(ct), std::nullopt, a->chan);
    auto server = PeerConn::create(2, deps(*b), std::move(server_tunnel), std::nullopt, b->chan);
    auto cr = spawn(client->do_handshake_as_client());
    auto sr = spawn(server->do_handshake_as_server(b->host));
    drive([&] { return cr->has_value() && sr->has_value(); });
    ASSERT_TRUE(**cr && **sr);
    armed->store(true);
    spawn(server->start_recv_loop(b->chan));
    spawn(client->send_msg(data_packet(1, 2, "reset instead")));
    drive([&] { return server->is_closed(); });
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_FALSE(log.contains(c.not_line));
  }
}

// With instance_recv_bps_limit the loop reads a full bucket, then one
// bucket's worth per second of (fake) time.
TEST_F(ConnFixture, ReceiveLimiterPacesTheLoop) {
  auto a = make_node({.peer_id = 1, .secure = false});
  auto b = make_node({.peer_id = 2, .secure = false});
  auto flags = b->ctx->get_flags();
  flags.instance_recv_bps_limit = node::kMinLimiterRate;  // 8196 bytes/s, bucket of 8196
  ASSERT_TRUE(b->ctx->set_flags(flags));
  auto hs = connect(*a, *b);
  ASSERT_TRUE(*hs.client_result && *hs.server_result);
  spawn(hs.server->start_recv_loop(b->chan));
  constexpr int kPackets = 40;
  const std::string body(1000, 'x');
  size_t packet_len = 0;
  for (int i = 0; i < kPackets; ++i) {
    auto p = data_packet(1, 2, body);
    packet_len = p.size();
    spawn(hs.client->send_msg(std::move(p)));
  }
  auto drain = [&] {
    io.restart();
    io.poll();
    size_t n = 0;
    while (b->chan->try_recv()) ++n;
    return n;
  };
  // The packet whose charge empties the bucket is handed on before the wait.
  const size_t per_bucket = node::kMinLimiterRate / packet_len + 1;
  EXPECT_EQ(drain(), per_bucket);
  EXPECT_EQ(drain(), 0u);
  clock->advance(1s);
  const size_t second = drain();
  EXPECT_GE(second, per_bucket - 1);
  EXPECT_LE(second, per_bucket + 1);
  // Nothing is lost: the rest arrives as time goes on.
  size_t total = per_bucket + second;
  for (int s = 0; s < 10 && total < kPackets; ++s) {
    clock->advance(1s);
    total += drain();
  }
  EXPECT_EQ(total, size_t(kPackets));
}

TEST(CloseNotifier, SecondNotifyDoesNothingAndReceiversSeeTheEnd) {
  boost::asio::io_context io;
  CloseNotifier n(ConnId{});
  auto rx = n.subscribe();
  ASSERT_TRUE(rx);
  EXPECT_FALSE(n.is_closed());
  n.notify();
  n.notify();
  EXPECT_TRUE(n.is_closed());
  EXPECT_FALSE(n.subscribe());
  auto r = rx->try_recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, async::Errc::closed);
}

}  // namespace
}  // namespace tessarin::peers
