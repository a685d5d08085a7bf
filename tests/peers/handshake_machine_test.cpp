// The handshake machines driven directly on a fake clock, over a simulated
// datagram path that loses, repeats and forges messages. The path's driver
// does what the connection does: it carries out each step, sends again what
// HandshakeResend says, and answers repeats once a side is done.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>

#include "crypto/base64.h"
#include "peers/conn_fixture.h"
#include "peers/machines/handshake_machine.h"
#include "peers/machines/handshake_resend.h"
#include "proto/codec.h"

namespace tessarin::peers {
namespace {

using namespace std::chrono_literals;
using tunnel::PacketType;
namespace pr = pb::peer_rpc;

constexpr std::string_view kAuthFailed =
    "wait resp error: authentication failed: invalid proof and unknown credential";
constexpr std::string_view kTimedOut = "Timeout error: deadline has elapsed";
constexpr std::string_view kUnreadable = "wait resp error: noise read msg failed: ";

using Shape = testing::NodeShape;

// One node: its identity, static key, session store and trusted keys.
struct Node {
  explicit Node(Shape s, std::shared_ptr<async::FakeClock> c)
      : shape(std::move(s)), clock(std::move(c)), sessions(std::make_shared<PeerSessionStore>(clock)) {
    new_key();
  }
  void new_key() { private_b64 = crypto::base64_encode(crypto::x25519_generate(public_key).span()); }

  HandshakeNode view() const {
    HandshakeNode v;
    v.own = shape.secret ? config::NetworkIdentity::make(shape.network, *shape.secret)
                         : config::NetworkIdentity{shape.network, std::nullopt, std::nullopt};
    if (shape.secure) {
      config::SecureModeConfig sm;
      sm.enabled = true;
      sm.local_private_key = private_b64;
      sm.local_public_key = crypto::base64_encode(public_key);
      v.secure_mode = sm;
    }
    v.my_peer_id = shape.peer_id;
    v.my_algo = v.server_algo = "aes-gcm";
    v.sessions = sessions.get();
    v.secret_proof = [secret = shape.secret](crypto::ByteSpan challenge) -> std::optional<crypto::SecretProof> {
      if (!secret) return std::nullopt;
      std::optional<crypto::SecretProof> mac(std::in_place, *secret);
      mac->update(challenge);
      return mac;
    };
    v.trusted = [keys = trusted](crypto::ByteSpan key, const std::string&) {
      return keys.contains(std::vector<uint8_t>(key.begin(), key.end()));
    };
    return v;
  }

  Shape shape;
  std::shared_ptr<async::FakeClock> clock;
  std::shared_ptr<PeerSessionStore> sessions;
  crypto::Key32 public_key{};
  std::string private_b64;
  std::set<std::vector<uint8_t>> trusted;
};

std::vector<uint8_t> bytes_of(const tunnel::ZCPacket& p) {
  const auto s = p.payload();
  return {s.begin(), s.end()};
}

uint8_t type_of(const tunnel::ZCPacket& p) { return p.try_peer_manager_header()->packet_type(); }

enum Dir : uint8_t { ToServer = 0, ToClient = 1 };

// What each direction carried, by packet type, in order.
struct Recording {
  std::map<uint8_t, std::vector<tunnel::ZCPacket>> sent[2];
  const tunnel::ZCPacket& first(Dir d, PacketType t) const { return sent[d].at(uint8_t(t)).front(); }
  size_t count(Dir d, PacketType t) const {
    auto it = sent[d].find(uint8_t(t));
    return it == sent[d].end() ? 0 : it->second.size();
  }
};

// What the path does to a packet sent in one direction: nothing, lose it,
// repeat it, or put something else in its place. `earlier`: an earlier
// handshake between the same nodes, for replays.
using Tamper = std::function<std::vector<tunnel::ZCPacket>(tunnel::ZCPacket, const Recording& earlier)>;

Tamper lose(PacketType type, int times) {
  auto left = std::make_shared<int>(times);
  return [=](tunnel::ZCPacket p, const Recording&) {
    std::vector<tunnel::ZCPacket> out;
    if (type_of(p) == uint8_t(type) && *left > 0) {
      --*left;
    } else {
      out.push_back(std::move(p));
    }
    return out;
  };
}

Tamper repeat_all() {
  return [](tunnel::ZCPacket p, const Recording&) {
    std::vector<tunnel::ZCPacket> out;
    out.push_back(p.clone());
    out.push_back(std::move(p));
    return out;
  };
}

// Replaces every packet of `type` by `make(packet, earlier)`.
Tamper rewrite(PacketType type,
               std::function<tunnel::ZCPacket(const tunnel::ZCPacket&, const Recording&)> make) {
  return [=](tunnel::ZCPacket p, const Recording& earlier) {
    std::vector<tunnel::ZCPacket> out;
    out.push_back(type_of(p) == uint8_t(type) ? make(p, earlier) : std::move(p));
    return out;
  };
}

tunnel::ZCPacket with_payload(const tunnel::ZCPacket& p, std::span<const uint8_t> payload) {
  auto out = tunnel::ZCPacket::new_with_payload(payload);
  const auto h = p.try_peer_manager_header();
  out.fill_peer_manager_hdr(h->from_peer_id(), h->to_peer_id(), PacketType(h->packet_type()));
  return out;
}

Tamper truncate(PacketType type) {
  return rewrite(type, [](const tunnel::ZCPacket& p, const Recording&) {
    const auto body = p.payload();
    return with_payload(p, body.first(body.size() / 2));
  });
}

Tamper replay(Dir d, PacketType type) {
  return rewrite(type, [d, type](const tunnel::ZCPacket&, const Recording& earlier) {
    return earlier.first(d, type).clone();
  });
}

Tamper short_digest() {
  return rewrite(PacketType::HandShake, [](const tunnel::ZCPacket& p, const Recording&) {
    auto req = proto::decode<pr::HandshakeRequest>(p.payload());
    req->network_secret_digest.resize(5);
    return with_payload(p, proto::encode_to_vec(*req));
  });
}

// One side as its connection drives it.
struct Side {
  std::unique_ptr<HandshakeMachine> machine;
  HandshakeResend resend{true};
  uint32_t my_peer_id = 0;
  std::optional<uint8_t> await;
  async::TimePoint deadline{};
  std::optional<CoreResult<HandshakeAccepted>> verdict;
  std::optional<std::string> chose_id_for;
  std::optional<HandshakeLockRequest> lock;

  bool done() const { return verdict.has_value(); }
  bool accepted() const { return verdict && verdict->has_value(); }
  const HandshakeAccepted& result() const { return **verdict; }
  std::string error() const { return verdict && !*verdict ? verdict->error().to_string() : std::string(); }
};

struct LinkOptions {
  std::optional<uint32_t> hint{};
  std::optional<crypto::Key32> pinned{};
  Tamper to_server{}, to_client{};
  const Recording* earlier = nullptr;
};

// A datagram path between a client and a server machine; run() moves the
// fake clock in steps of 50 ms.
class Link {
 public:
  Link(Node& client, Node& server, LinkOptions o) : clock_(*client.clock), o_(std::move(o)) {
    if (!o_.earlier) o_.earlier = &none_;
    sides_[0].machine = make_client_handshake({.node = client.view(), .expected_peer_id = o_.hint,
                                               .pinned = std::optional<crypto::Key32>(o_.pinned)});
    sides_[0].my_peer_id = client.shape.peer_id;
    sides_[1].machine = make_server_handshake(server.view());
    sides_[1].my_peer_id = server.shape.peer_id;
  }

  void run(async::Duration limit = 8s) {
    for (int s = 0; s < 2; ++s) carry(s, sides_[s].machine->start(clock_.now()));
    for (auto spent = 0ms; spent <= limit; spent += 50ms) {
      deliver();
      if (client().done() && server().done() && spent >= 2s) break;
      clock_.advance(50ms);
      for (int s = 0; s < 2; ++s) tick(s);
    }
  }

  Side& client() { return sides_[0]; }
  Side& server() { return sides_[1]; }
  Recording sent;  // what each side sent, before the path's tamper

 private:
  void carry(int s, HandshakeOut out);
  void transmit(int s, tunnel::ZCPacket p);
  void deliver();
  void receive(int s, const tunnel::ZCPacket& p);
  void tick(int s);

  async::FakeClock& clock_;
  LinkOptions o_;
  Recording none_;
  Side sides_[2];
  std::deque<std::pair<int, tunnel::ZCPacket>> flight_;  // (receiving side, packet)
};

void Link::carry(int s, HandshakeOut out) {
  auto& side = sides_[s];
  while (out.needs_resume()) {
    // A foreign network's client gets an id of its own, as the peer manager reserves.
    if (out.choose_id_for) {
      side.chose_id_for = out.choose_id_for;
      if (*out.choose_id_for != "net") side.my_peer_id = 900000;
    }
    if (out.lock) side.lock = out.lock;
    out = side.machine->resume(side.my_peer_id, clock_.now());
  }
  if (out.verdict && !*out.verdict) {
    side.verdict = std::move(out.verdict);
    return;
  }
  for (auto& m : out.send) {
    side.resend.on_sent(m.packet, m.answers ? &*m.answers : nullptr, m.awaits, clock_.now());
    transmit(s, std::move(m.packet));
  }
  if (out.verdict) {
    side.verdict = std::move(out.verdict);
    return;
  }
  side.await = out.await;
  side.deadline = *out.deadline;
}

void Link::transmit(int s, tunnel::ZCPacket p) {
  sent.sent[s][type_of(p)].push_back(p.clone());
  const auto& tamper = s == 0 ? o_.to_server : o_.to_client;
  if (!tamper) {
    flight_.emplace_back(1 - s, std::move(p));
    return;
  }
  for (auto& q : tamper(std::move(p), *o_.earlier)) flight_.emplace_back(1 - s, std::move(q));
}

void Link::deliver() {
  while (!flight_.empty()) {
    auto [s, p] = std::move(flight_.front());
    flight_.pop_front();
    receive(s, p);
  }
}

// As the connection's wait and, once done, its receive loop: a repeat gets
// its answer again; another type than the awaited one goes past the machine.
void Link::receive(int s, const tunnel::ZCPacket& p) {
  auto& side = sides_[s];
  const bool awaited = !side.done() && (*side.await == kAnyPacketType || type_of(p) == *side.await);
  if (!awaited) {
    if (auto again = side.resend.reanswer(p, clock_.now())) transmit(s, std::move(*again));
    return;
  }
  side.resend.on_answered();
  carry(s, side.machine->on_packet(p, clock_.now()));
}

void Link::tick(int s) {
  auto& side = sides_[s];
  if (side.done()) return;
  if (clock_.now() >= side.deadline) {
    carry(s, side.machine->on_deadline(clock_.now()));
  } else if (auto again = side.resend.take_resend(clock_.now())) {
    transmit(s, std::move(*again));
  }
}

struct MachineTest : ::testing::Test {
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  Node node(Shape s) { return Node(std::move(s), clock); }
};

void expect_outcome(const Side& side, std::string_view want, const char* name) {
  if (want.empty()) {
    EXPECT_TRUE(side.accepted()) << name << ": " << side.error();
  } else if (want != "*") {
    ASSERT_TRUE(side.done() && !side.accepted()) << name;
    EXPECT_TRUE(side.error().starts_with(want)) << name << ": " << side.error();
  }
}

// --- message orders and losses

struct PathCase {
  const char* name;
  bool secure;
  std::function<Tamper()> to_server, to_client;
  Dir lost_on = ToServer;
  PacketType resent = PacketType::Invalid;  // the lost type, sent again; Invalid: nothing lost
};

class Paths : public MachineTest, public ::testing::WithParamInterface<PathCase> {};

// Whatever the path loses or repeats, the handshake completes, every copy of
// a message is the same bytes, and both sides hold the one session the
// server made once.
TEST_P(Paths, CompleteOnOneSession) {
  const auto& c = GetParam();
  auto a = node({.peer_id = 1, .secure = c.secure});
  auto b = node({.peer_id = 2, .secure = c.secure});
  Link link(a, b, {.to_server = c.to_server ? c.to_server() : Tamper{},
                   .to_client = c.to_client ? c.to_client() : Tamper{}});
  link.run();
  ASSERT_TRUE(link.client().accepted()) << link.client().error();
  ASSERT_TRUE(link.server().accepted()) << link.server().error();
  EXPECT_EQ(link.client().result().info.my_peer_id, 2u);
  EXPECT_EQ(link.server().result().info.my_peer_id, 1u);
  for (const auto& by_type : link.sent.sent) {
    for (const auto& [type, copies] : by_type) {
      for (const auto& p : copies) EXPECT_EQ(bytes_of(p), bytes_of(copies.front())) << "type " << int(type);
    }
  }
  if (c.resent != PacketType::Invalid) EXPECT_GE(link.sent.count(c.lost_on, c.resent), 2u);
  if (!c.secure) return;
  auto sc = link.client().result().noise->session, ss = link.server().result().noise->session;
  ASSERT_TRUE(sc && ss);
  EXPECT_EQ(sc->dg().root_key(), ss->dg().root_key());
  EXPECT_EQ(ss->dg().generation(), 1u);
  EXPECT_EQ(b.sessions->size(), 1u);
  EXPECT_EQ(link.client().result().noise->secure_auth_level, pr::SecureAuthLevel::NetworkSecretConfirmed);
  EXPECT_EQ(link.server().result().noise->secure_auth_level, pr::SecureAuthLevel::NetworkSecretConfirmed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Paths,
    ::testing::Values(
        PathCase{"legacy_clean", false, {}, {}},
        PathCase{"legacy_request_lost_twice", false, [] { return lose(PacketType::HandShake, 2); }, {}, ToServer,
                 PacketType::HandShake},
        PathCase{"legacy_answer_lost", false, {}, [] { return lose(PacketType::HandShake, 1); }, ToClient,
                 PacketType::HandShake},
        PathCase{"legacy_every_datagram_twice", false, repeat_all, repeat_all},
        PathCase{"noise_clean", true, {}, {}},
        PathCase{"noise_msg1_lost", true, [] { return lose(PacketType::NoiseHandshakeMsg1, 1); }, {}, ToServer,
                 PacketType::NoiseHandshakeMsg1},
        PathCase{"noise_msg2_lost_three_times", true, {}, [] { return lose(PacketType::NoiseHandshakeMsg2, 3); },
                 ToClient, PacketType::NoiseHandshakeMsg2},
        PathCase{"noise_msg3_lost_twice", true, [] { return lose(PacketType::NoiseHandshakeMsg3, 2); }, {}, ToServer,
                 PacketType::NoiseHandshakeMsg3},
        PathCase{"noise_every_datagram_twice", true, repeat_all, repeat_all}),
    [](const auto& info) { return std::string(info.param.name); });

// A path that loses every message ends both sides at their deadline, and
// the server stored nothing.
TEST_F(MachineTest, APathThatLosesEverythingEndsAtTheDeadline) {
  auto a = node({.peer_id = 1});
  auto b = node({.peer_id = 2});
  Link link(a, b, {.to_server = lose(PacketType::NoiseHandshakeMsg1, 1000)});
  link.run();
  EXPECT_EQ(link.client().error(), kTimedOut);
  EXPECT_EQ(link.server().error(), kTimedOut);
  EXPECT_GE(link.sent.count(ToServer, PacketType::NoiseHandshakeMsg1), 4u);
  EXPECT_EQ(b.sessions->size(), 0u);
}

// --- forgeries

struct ForgeryCase {
  const char* name;
  Shape client, server;
  std::function<Tamper()> to_server, to_client;
  const char* client_error;  // "" accepted; "*" anything; else the start of the error text
  const char* server_error;
  std::optional<uint32_t> hint = std::nullopt;
  bool pin_other_key = false;
  bool client_trusts_server = false;  // so that the client goes on to message 3
};

class Forgeries : public MachineTest, public ::testing::WithParamInterface<ForgeryCase> {};

// Each forgery is refused with the system's text, on the side it reaches;
// a replay comes from a clean handshake the same two nodes had before.
TEST_P(Forgeries, AreRefused) {
  const auto& c = GetParam();
  auto a = node(c.client);
  auto b = node(c.server);
  if (c.client_trusts_server) a.trusted.insert({b.public_key.begin(), b.public_key.end()});
  Link earlier(a, b, {});
  earlier.run();
  std::optional<crypto::Key32> pinned;
  if (c.pin_other_key) crypto::x25519_generate(pinned.emplace());
  Link link(a, b, {.hint = c.hint, .pinned = pinned, .to_server = c.to_server ? c.to_server() : Tamper{},
                   .to_client = c.to_client ? c.to_client() : Tamper{}, .earlier = &earlier.sent});
  link.run();
  expect_outcome(link.client(), c.client_error, "client");
  expect_outcome(link.server(), c.server_error, "server");
}

const Shape kA{.peer_id = 1}, kB{.peer_id = 2};
const Shape kLegacyA{.peer_id = 1, .secure = false}, kLegacyB{.peer_id = 2, .secure = false};

INSTANTIATE_TEST_SUITE_P(
    Cases, Forgeries,
    ::testing::Values(
        ForgeryCase{"wrong_secret", {.peer_id = 1, .secret = "other"}, kB, {}, {}, kAuthFailed.data(), kTimedOut.data()},
        ForgeryCase{"wrong_secret_past_a_client_that_trusts_the_server", {.peer_id = 1, .secret = "other"}, kB, {}, {},
                    "", kAuthFailed.data(), std::nullopt, false, true},
        ForgeryCase{"pinned_key_is_not_the_servers", kA, kB, {}, {}, kAuthFailed.data(), kTimedOut.data(),
                    std::nullopt, true},
        ForgeryCase{"wrong_hint", kA, kB, {}, {}, "wait resp error: peer_id mismatch", kTimedOut.data(), 3u},
        // Message 1 travels in the clear: what is cut is its body.
        ForgeryCase{"truncated_msg1", kA, kB, [] { return truncate(PacketType::NoiseHandshakeMsg1); }, {},
                    kTimedOut.data(), "wait resp error: decode message failed: "},
        ForgeryCase{"truncated_msg2", kA, kB, {}, [] { return truncate(PacketType::NoiseHandshakeMsg2); },
                    kUnreadable.data(), kTimedOut.data()},
        ForgeryCase{"truncated_msg3", kA, kB, [] { return truncate(PacketType::NoiseHandshakeMsg3); }, {}, "",
                    kUnreadable.data()},
        ForgeryCase{"replayed_msg2", kA, kB, {}, [] { return replay(ToClient, PacketType::NoiseHandshakeMsg2); },
                    kUnreadable.data(), kTimedOut.data()},
        ForgeryCase{"replayed_msg3", kA, kB, [] { return replay(ToServer, PacketType::NoiseHandshakeMsg3); }, {}, "",
                    kUnreadable.data()},
        ForgeryCase{"noise_client_to_legacy_server", kA, kLegacyB, {}, {}, kTimedOut.data(),
                    "wait resp error: unexpected packet type during handshake: 13"},
        ForgeryCase{"truncated_legacy_request", kLegacyA, kLegacyB, [] { return truncate(PacketType::HandShake); },
                    {}, kTimedOut.data(), "wait resp error: decode handshake response error: "},
        ForgeryCase{"legacy_answer_with_a_short_digest", kLegacyA, kLegacyB, {}, short_digest,
                    "wait resp error: invalid network secret digest", ""},
        ForgeryCase{"legacy_request_with_a_short_digest", kLegacyA, kLegacyB, short_digest, {}, kTimedOut.data(),
                    "wait resp error: invalid network secret digest"}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy of an earlier message 1 gets a staged answer, never a stored
// session: the server commits only what message 3 proved.
TEST_F(MachineTest, AReplayedMessage1StoresNothing) {
  auto a = node({.peer_id = 1});
  auto b = node({.peer_id = 2});
  auto fresh = node({.peer_id = 2});
  Link earlier(a, fresh, {});
  earlier.run();
  ASSERT_TRUE(earlier.server().accepted());
  auto server = make_server_handshake(b.view());
  server->start(clock->now());
  auto out = server->on_packet(earlier.sent.first(ToServer, PacketType::NoiseHandshakeMsg1), clock->now());
  ASSERT_TRUE(out.lock);
  out = server->resume(2, clock->now());
  ASSERT_EQ(out.send.size(), 1u);
  EXPECT_TRUE(out.send[0].awaits);
  EXPECT_FALSE(out.verdict);
  EXPECT_EQ(b.sessions->size(), 0u);
  EXPECT_EQ(server->on_deadline(*out.deadline).verdict->error().to_string(), kTimedOut);
  EXPECT_EQ(b.sessions->size(), 0u);
}

// A node that claims a peer id whose session is pinned to another static
// key is refused at message 3, though it knows the secret.
TEST_F(MachineTest, AnotherKeyForAPinnedPeerIsRefused) {
  auto a = node({.peer_id = 1});
  auto b = node({.peer_id = 2});
  Link first(a, b, {});
  first.run();
  ASSERT_TRUE(first.server().accepted());
  const auto first_key = a.public_key;
  a.new_key();
  Link second(a, b, {});
  second.run();
  EXPECT_EQ(second.server().error(), "anyhow error: peer static pubkey mismatch");
  EXPECT_EQ(b.sessions->get({1, "net"})->peer_static(), std::optional<crypto::Key32>(first_key));
}

// A client of another network is served under an id of the node's own for
// that network, unauthenticated, and sees the server as a shared node.
TEST_F(MachineTest, AClientOfAnotherNetworkIsServedUnauthenticated) {
  auto a = node({.peer_id = 1, .network = "other"});
  auto b = node({.peer_id = 2});
  Link link(a, b, {});
  link.run();
  ASSERT_TRUE(link.client().accepted()) << link.client().error();
  ASSERT_TRUE(link.server().accepted()) << link.server().error();
  EXPECT_EQ(link.server().chose_id_for, "other");
  EXPECT_EQ(link.client().result().info.my_peer_id, 900000u);
  EXPECT_EQ(link.client().result().noise->peer_identity_type, pr::PeerIdentityType::SharedNode);
  EXPECT_EQ(link.server().result().noise->secure_auth_level, pr::SecureAuthLevel::EncryptedUnauthenticated);
  EXPECT_EQ(link.server().result().info.network_name, "other");
  EXPECT_EQ(link.server().lock->key, (SessionKey{1, "other"}));
}

// A key the node trusts stands in for the secret's proof on both sides.
TEST_F(MachineTest, ATrustedKeyWithoutTheSecretIsPeerVerified) {
  auto a = node({.peer_id = 1, .secret = std::nullopt});
  auto b = node({.peer_id = 2});
  b.trusted.insert({a.public_key.begin(), a.public_key.end()});
  Link link(a, b, {});
  link.run();
  ASSERT_TRUE(link.client().accepted()) << link.client().error();
  ASSERT_TRUE(link.server().accepted()) << link.server().error();
  EXPECT_EQ(link.server().result().noise->secure_auth_level, pr::SecureAuthLevel::PeerVerified);
  EXPECT_EQ(link.server().result().noise->peer_identity_type, pr::PeerIdentityType::Credential);
}

}  // namespace
}  // namespace tessarin::peers
