#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/yield.h"
#include "peers/conn/session_store.h"
#include "support/vectors.h"

namespace tessarin::peers {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kA = 11, kB = 22;
const std::string kNet = "net1";
const std::string kAlgo = "aes-gcm";

// Two nodes, each with its own store, on one fake clock.
struct Fixture : ::testing::Test {
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>(SteadyTime{} + 1h);
  PeerSessionStore a{clock}, b{clock};
  SessionKey key_of_b{kB, kNet}, key_of_a{kA, kNet};

  // One handshake with A as initiator and B as responder; returns B's action.
  SessionAction handshake() {
    auto held = a.get(key_of_b);
    std::optional<uint32_t> a_gen;
    if (held) a_gen = held->dg().generation();
    auto r = upsert_responder_session(b, key_of_a, a_gen, kAlgo, kAlgo, std::nullopt);
    EXPECT_TRUE(r) << r.error().text();
    std::optional<crypto::ByteSpan> root;
    if (r->root_key) root = r->root_key->span();
    auto applied = apply_initiator_action(a, key_of_b, r->action, r->generation, root,
                                          r->initial_epoch, kAlgo, kAlgo, std::nullopt);
    EXPECT_TRUE(applied) << applied.error().text();
    return r->action;
  }

  struct Sealed {
    std::vector<uint8_t> data;
    std::array<uint8_t, kSessionTailLen> tail;
  };
  static inline const std::array<uint8_t, 4> kAad{1, 2, 3, 4};

  Sealed seal(PeerSessionStore& from, const SessionKey& to, uint32_t src, uint32_t dst) {
    Sealed s{{'h', 'e', 'l', 'l', 'o'}, {}};
    auto r = from.get(to)->dg().seal(src, dst, kAad, s.data, s.tail);
    EXPECT_TRUE(r);
    return s;
  }
  Result<void> open(PeerSessionStore& at, const SessionKey& from, uint32_t src, uint32_t dst,
                    Sealed s) {
    auto r = at.get(from)->dg().open(src, dst, kAad, s.data, s.tail);
    if (r) {
      EXPECT_EQ(std::string(s.data.begin(), s.data.end()), "hello");
    }
    return r;
  }
  Result<void> a_to_b(const Sealed& s) { return open(b, key_of_a, kA, kB, s); }
  Sealed from_a() { return seal(a, key_of_b, kA, kB); }
  static uint64_t counter_of(const Sealed& s) {
    uint64_t c = 0;
    for (int i = 0; i < 8; ++i) c = c << 8 | s.tail[16 + 4 + i];
    return c;
  }
};

TEST_F(Fixture, CreateThenBothDirectionsOpen) {
  EXPECT_EQ(handshake(), SessionAction::Create);
  EXPECT_TRUE(a_to_b(from_a()));
  EXPECT_TRUE(open(a, key_of_b, kB, kA, seal(b, key_of_a, kB, kA)));
  // Each direction has its own key.
  EXPECT_EQ(open(b, key_of_a, kB, kA, from_a()).error().text(), "decryption failed");
}

TEST_F(Fixture, JoinKeepsKeysAndCounters) {
  handshake();
  auto first = from_a();
  ASSERT_TRUE(a_to_b(first));
  EXPECT_EQ(handshake(), SessionAction::Join);
  auto second = from_a();
  EXPECT_GT(counter_of(second), counter_of(first));  // no nonce reuse
  EXPECT_TRUE(a_to_b(second));
  EXPECT_EQ(a.get(key_of_b)->dg().current_epoch(), 0u);
}

TEST_F(Fixture, SyncMovesToNewEpochAndPreviousOpensFor5s) {
  handshake();
  auto old_packet = from_a();
  auto old_packet2 = from_a();
  auto old_packet3 = from_a();
  // A forgot its session: it announces no generation, B answers Sync.
  auto sa = a.get(key_of_b);
  auto r = upsert_responder_session(b, key_of_a, std::nullopt, kAlgo, kAlgo, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, SessionAction::Sync);
  EXPECT_EQ(r->generation, 2u);  // a Sync's new key comes with a new generation
  EXPECT_EQ(r->initial_epoch, 1u);
  ASSERT_TRUE(r->root_key);
  EXPECT_NE(*r->root_key, *sa->dg().root_key());  // fresh key, never the live one
  ASSERT_TRUE(apply_initiator_action(a, key_of_b, r->action, r->generation, r->root_key->span(),
                                     r->initial_epoch, kAlgo, kAlgo, std::nullopt));
  EXPECT_EQ(b.get(key_of_a)->dg().current_epoch(), 1u);
  EXPECT_TRUE(a_to_b(from_a()));

  clock->advance(4999ms);
  EXPECT_TRUE(a_to_b(old_packet));
  clock->advance(1ms);
  auto late = a_to_b(old_packet2);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "no key for epoch");
  EXPECT_FALSE(b.get(key_of_a)->dg().snapshot().previous.occupied);  // dropped, keys wiped
  EXPECT_EQ(a_to_b(old_packet3).error().text(), "no key for epoch");
}

TEST_F(Fixture, NextSyncEpochIsAboveEveryOccupiedSlot) {
  handshake();
  for (uint32_t expect = 1; expect <= 3; ++expect) {
    auto r = upsert_responder_session(b, key_of_a, 999, kAlgo, kAlgo, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->action, SessionAction::Sync);
    EXPECT_EQ(r->initial_epoch, expect);
  }
}

TEST_F(Fixture, ReplayIsRefusedAndOnlyVerifiedCountersAreMarked) {
  handshake();
  auto p = from_a();
  ASSERT_TRUE(a_to_b(p));
  auto again = a_to_b(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "replayed packet");

  auto q = from_a();
  auto forged = q;
  forged.data[0] ^= 1;
  EXPECT_EQ(a_to_b(forged).error().text(), "decryption failed");
  EXPECT_TRUE(a_to_b(q));  // the forgery did not burn q's counter

  std::vector<Sealed> many;
  for (int i = 0; i < 1100; ++i) many.push_back(from_a());
  ASSERT_TRUE(a_to_b(many.back()));
  EXPECT_EQ(a_to_b(many.front()).error().text(), "replayed packet");  // older than the window
  EXPECT_TRUE(a_to_b(many[many.size() - 1000]));
}

TEST_F(Fixture, NoKeyWithoutSession) {
  auto s = a.get_or_create(key_of_b);
  std::vector<uint8_t> data(4);
  std::array<uint8_t, kSessionTailLen> tail{};
  EXPECT_EQ(s->dg().seal(kA, kB, {}, data, tail).error().text(), "no key for epoch");
  EXPECT_EQ(s->dg().open(kA, kB, {}, data, tail).error().text(), "no key for epoch");
}

struct ResponderCase {
  const char* name;
  bool have_session;
  std::optional<uint32_t> a_gen;
  std::string peer_algo;
  bool other_static;
  std::optional<SessionAction> action;  // nullopt: error
  const char* error;
};

class ResponderRules : public Fixture, public ::testing::WithParamInterface<ResponderCase> {};

TEST_P(ResponderRules, Table) {
  const auto& c = GetParam();
  crypto::Key32 k1{}, k2{};
  k1[0] = 1;
  k2[0] = 2;
  if (c.have_session) {
    ASSERT_TRUE(upsert_responder_session(b, key_of_a, std::nullopt, kAlgo, kAlgo, k1));
  }
  auto before = c.have_session ? std::optional(b.get(key_of_a)->dg().snapshot()) : std::nullopt;
  auto r = upsert_responder_session(b, key_of_a, c.a_gen, kAlgo, c.peer_algo,
                                    c.other_static ? std::optional(k2) : std::nullopt);
  if (!c.action) {
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(b.get(key_of_a)->dg().snapshot(), *before) << c.name;
    return;
  }
  ASSERT_TRUE(r) << c.name << ": " << r.error().text();
  EXPECT_EQ(r->action, *c.action) << c.name;
  EXPECT_EQ(r->root_key.has_value(), *c.action != SessionAction::Join) << c.name;
  if (*c.action == SessionAction::Create) {
    EXPECT_EQ(r->generation, 1u);
    EXPECT_EQ(r->initial_epoch, 0u);
  }
  if (*c.action == SessionAction::Join) {
    EXPECT_EQ(r->initial_epoch, 0u);
  }
  EXPECT_EQ(b.get(key_of_a), r->session) << c.name;
  if (r->root_key) {
    EXPECT_EQ(*r->session->dg().root_key(), *r->root_key) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponderRules,
    ::testing::Values(
        ResponderCase{"none_creates", false, std::nullopt, kAlgo, false, SessionAction::Create, ""},
        ResponderCase{"none_with_gen_creates", false, 7, kAlgo, false, SessionAction::Create, ""},
        ResponderCase{"same_gen_joins", true, 1, kAlgo, false, SessionAction::Join, ""},
        ResponderCase{"no_gen_syncs", true, std::nullopt, kAlgo, false, SessionAction::Sync, ""},
        ResponderCase{"other_gen_syncs", true, 5, kAlgo, false, SessionAction::Sync, ""},
        ResponderCase{"algo_differs", true, 1, "aes-256-gcm", false, std::nullopt,
                      "encrypt algorithm not same"},
        ResponderCase{"static_differs", true, 1, kAlgo, true, std::nullopt,
                      "peer static pubkey mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

struct InitiatorCase {
  const char* name;
  bool have_session;
  SessionAction action;
  uint32_t b_gen;
  size_t root_len;  // 0: absent
  const char* error;  // "" for success
};

class InitiatorRules : public Fixture, public ::testing::WithParamInterface<InitiatorCase> {};

TEST_P(InitiatorRules, Table) {
  const auto& c = GetParam();
  if (c.have_session) handshake();  // A holds generation 1
  std::vector<uint8_t> root(c.root_len, 7);
  std::optional<crypto::ByteSpan> rk;
  if (c.root_len) rk = crypto::ByteSpan(root);
  auto r = apply_initiator_action(a, key_of_b, c.action, c.b_gen, rk, 4, kAlgo, kAlgo,
                                  std::nullopt);
  if (*c.error) {
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    return;
  }
  ASSERT_TRUE(r) << c.name << ": " << r.error().text();
  auto s = a.get(key_of_b);
  ASSERT_TRUE(s && s->dg().usable()) << c.name;
  if (c.action != SessionAction::Join) {
    EXPECT_EQ(s->dg().generation(), c.b_gen) << c.name;
    EXPECT_EQ(s->dg().current_epoch(), 4u) << c.name;
    EXPECT_EQ(s->my_algo(), kAlgo);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitiatorRules,
    ::testing::Values(
        InitiatorCase{"join_without_session", false, SessionAction::Join, 1, 0,
                      "no local session for JOIN"},
        InitiatorCase{"join_other_generation", true, SessionAction::Join, 2, 0,
                      "JOIN generation mismatch"},
        InitiatorCase{"join", true, SessionAction::Join, 1, 0, ""},
        InitiatorCase{"sync_without_key", true, SessionAction::Sync, 1, 0, "missing root_key"},
        InitiatorCase{"create_short_key", false, SessionAction::Create, 1, 31, "missing root_key"},
        InitiatorCase{"create_long_key", false, SessionAction::Create, 1, 33, "missing root_key"},
        InitiatorCase{"create_makes_session", false, SessionAction::Create, 1, 32, ""},
        InitiatorCase{"sync_without_session_creates", false, SessionAction::Sync, 3, 32, ""},
        InitiatorCase{"sync_installs", true, SessionAction::Sync, 1, 32, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, InitiatorChecksAndPinsStaticKey) {
  crypto::Key32 k1{}, k2{};
  k1[0] = 1;
  k2[0] = 2;
  auto root = crypto::SecretKey32::random();
  ASSERT_TRUE(apply_initiator_action(a, key_of_b, SessionAction::Create, 1, root.span(), 0, kAlgo,
                                     kAlgo, k1));
  auto before = a.get(key_of_b)->dg().snapshot();
  auto r = apply_initiator_action(a, key_of_b, SessionAction::Sync, 1,
                                  crypto::SecretKey32::random().span(), 1, kAlgo, kAlgo, k2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "peer static pubkey mismatch");
  EXPECT_EQ(a.get(key_of_b)->dg().snapshot(), before);
}

TEST(PeerSession, CheckPeerStaticPubkeyPinsOnFirstUse) {
  PeerSession s(std::make_shared<async::FakeClock>(SteadyTime{}));
  crypto::Key32 k1{}, k2{};
  k1[0] = 1;
  k2[0] = 2;
  EXPECT_TRUE(s.check_peer_static_pubkey(std::nullopt));
  EXPECT_FALSE(s.peer_static());
  EXPECT_TRUE(s.check_peer_static_pubkey(k1));
  EXPECT_TRUE(s.check_peer_static_pubkey(k1));
  auto r = s.check_peer_static_pubkey(k2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "peer static pubkey mismatch");
  EXPECT_EQ(s.peer_static(), k1);
}

// --- Security ---

TEST_F(Fixture, StagedAnswerNeverCommittedLeavesSessionUntouched) {
  handshake();
  ASSERT_TRUE(a_to_b(from_a()));
  auto before = b.get(key_of_a)->dg().snapshot();
  for (std::optional<uint32_t> gen : {std::optional<uint32_t>{}, std::optional<uint32_t>{1}}) {
    auto staged = stage_responder_session(b, key_of_a, gen, kAlgo, kAlgo, std::nullopt);
    ASSERT_TRUE(staged);
    // A client that fails msg3 is dropped here, before any commit.
  }
  EXPECT_EQ(b.get(key_of_a)->dg().snapshot(), before);
  EXPECT_FALSE(b.get(key_of_a)->peer_static());

  // Nothing appears in the store for an unknown initiator either.
  auto staged = stage_responder_session(b, SessionKey{77, kNet}, std::nullopt, kAlgo, kAlgo,
                                        std::nullopt);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->outcome.action, SessionAction::Create);
  EXPECT_FALSE(b.get(SessionKey{77, kNet}));
}

TEST_F(Fixture, CommitInstallsAndPinsAtomically) {
  handshake();
  crypto::Key32 k1{}, k2{};
  k1[0] = 1;
  k2[0] = 2;
  ASSERT_TRUE(b.get(key_of_a)->check_peer_static_pubkey(k1));
  auto before = b.get(key_of_a)->dg().snapshot();
  auto staged = stage_responder_session(b, key_of_a, std::nullopt, kAlgo, kAlgo, std::nullopt);
  ASSERT_TRUE(staged);
  auto bad = commit_responder_session(b, *staged, k2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "peer static pubkey mismatch");
  EXPECT_EQ(b.get(key_of_a)->dg().snapshot(), before);

  auto ok = commit_responder_session(b, *staged, k1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(b.get(key_of_a)->dg().current_epoch(), staged->outcome.initial_epoch);

  auto fresh = stage_responder_session(b, SessionKey{77, kNet}, std::nullopt, kAlgo, kAlgo,
                                       std::nullopt);
  ASSERT_TRUE(commit_responder_session(b, *fresh, k2));
  EXPECT_EQ(b.get(SessionKey{77, kNet})->peer_static(), k2);
  EXPECT_EQ(b.get(SessionKey{77, kNet}), fresh->outcome.session);
}

TEST_F(Fixture, ReinstallingCurrentMaterialKeepsCounters) {
  handshake();
  auto s = a.get(key_of_b);
  auto first = from_a();
  s->dg().install(s->dg().generation(), *s->dg().root_key(), s->dg().current_epoch());
  EXPECT_GT(counter_of(from_a()), counter_of(first));
}

TEST(Secret, WipedOnDestruction) {
  alignas(crypto::SecretKey32) uint8_t raw[sizeof(crypto::SecretKey32)];
  auto* k = new (raw) crypto::SecretKey32(crypto::SecretKey32::random());
  ASSERT_NE(std::count(raw, raw + sizeof raw, 0), static_cast<long>(sizeof raw));
  k->~Secret();
  EXPECT_EQ(std::count(raw, raw + sizeof raw, 0), static_cast<long>(sizeof raw));
}

// A decoded key field is read into a secret and its bytes zeroed, whatever
// its length.
TEST(TakeRootKey32, WipesTheDecodedField) {
  struct Case {
    std::size_t len;
    bool taken;
  };
  for (const Case c : {Case{32, true}, Case{31, false}, Case{33, false}}) {
    std::optional<std::vector<uint8_t>> field(std::vector<uint8_t>(c.len, 0x5a));
    auto key = take_root_key_32(field);
    EXPECT_EQ(key.has_value(), c.taken) << c.len;
    if (key) {
      EXPECT_EQ(*key, crypto::SecretKey32(std::vector<uint8_t>(32, 0x5a)));
    }
    ASSERT_TRUE(field);
    EXPECT_EQ(std::count(field->begin(), field->end(), 0), static_cast<long>(c.len)) << c.len;
  }
  std::optional<std::vector<uint8_t>> absent;
  EXPECT_FALSE(take_root_key_32(absent));
}

TEST_F(Fixture, DebugTextHasNoKeyBytes) {
  handshake();
  auto s = b.get(key_of_a);
  auto root = test::hex(s->dg().root_key()->span());
  auto text = s->debug_string();
  EXPECT_NE(text.find("generation: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("current_epoch: 0"), std::string::npos) << text;
  EXPECT_EQ(text.find(root.substr(0, 8)), std::string::npos) << text;
  for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << text;
}

TEST_F(Fixture, SweepRemovesOnlyUnreferencedSessions) {
  auto held = a.get_or_create(key_of_b);
  a.get_or_create(SessionKey{5, kNet});
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.sweep(), 1u);
  EXPECT_EQ(a.get(key_of_b), held);
  EXPECT_FALSE(a.get(SessionKey{5, kNet}));
}


// --- Races and lost messages: the two sides end up with one key again ---

namespace races {

// One side of a handshake in flight: the responder's staged answer.
struct InFlight {
  PeerSessionStore* initiator;
  SessionKey initiator_key;  // the initiator's key for the responder
  PeerSessionStore* responder;
  StagedResponder staged;
};

// ByUrl: the dialler announces no generation, as a dial by URL does.
// RelayAB: B answers a relay msg1 of A (no generation) and commits at once,
// holding a Sync's key until A uses it.
enum class Step : uint8_t { StageAB, StageABByUrl, StageBA, ApplyAB, ApplyBA, CommitAB, CommitBA, RelayAB };

struct RaceCase {
  const char* name;
  bool established;         // a session exists before the race
  std::vector<Step> steps;  // AB: A dials B (B answers); BA: B dials A
  const char* redial;       // "AB", "AB-url" or "BA": the next handshake; "none": none
};

class Races : public Fixture, public ::testing::WithParamInterface<RaceCase> {
 public:
  std::optional<uint32_t> hint(PeerSessionStore& s, const SessionKey& k) {
    auto held = s.get(k);
    if (held && held->dg().usable()) return held->dg().generation();
    return std::nullopt;
  }
  InFlight stage(PeerSessionStore& init, const SessionKey& init_key, PeerSessionStore& resp,
                 const SessionKey& resp_key, bool by_url = false) {
    auto st = stage_responder_session(resp, resp_key, by_url ? std::nullopt : hint(init, init_key), kAlgo, kAlgo,
                                      std::nullopt);
    EXPECT_TRUE(st);
    return {&init, init_key, &resp, *st};
  }
  static void apply(const InFlight& f) {
    const auto& o = f.staged.outcome;
    std::optional<crypto::ByteSpan> root;
    if (o.root_key) root = o.root_key->span();
    EXPECT_TRUE(apply_initiator_action(*f.initiator, f.initiator_key, o.action, o.generation, root,
                                       o.initial_epoch, kAlgo, kAlgo, std::nullopt));
  }
  // A lost race fails the handshake; that is allowed here.
  static void commit(const InFlight& f) { (void)commit_responder_session(*f.responder, f.staged, std::nullopt); }

  void full(PeerSessionStore& init, const SessionKey& init_key, PeerSessionStore& resp, const SessionKey& resp_key,
            bool by_url = false) {
    auto f = stage(init, init_key, resp, resp_key, by_url);
    apply(f);
    auto r = commit_responder_session(resp, f.staged, std::nullopt);
    EXPECT_TRUE(r) << r.error().text();
  }
  bool b_opens_a() {
    auto sa = a.get(key_of_b);
    auto sb = b.get(key_of_a);
    if (!sa || !sb || !sa->dg().usable() || !sb->dg().usable()) return false;
    return bool(a_to_b(from_a()));
  }
  bool a_opens_b() {
    auto sa = a.get(key_of_b);
    auto sb = b.get(key_of_a);
    if (!sa || !sb || !sa->dg().usable() || !sb->dg().usable()) return false;
    return bool(open(a, key_of_b, kB, kA, seal(b, key_of_a, kB, kA)));
  }
};

TEST_P(Races, SealedTrafficFlowsAfterTheNextHandshake) {
  const auto& c = GetParam();
  if (c.established) handshake();
  std::optional<InFlight> ab, ba;
  for (Step s : c.steps) {
    switch (s) {
      case Step::StageAB: ab = stage(a, key_of_b, b, key_of_a); break;
      case Step::StageABByUrl: ab = stage(a, key_of_b, b, key_of_a, true); break;
      case Step::StageBA: ba = stage(b, key_of_a, a, key_of_b); break;
      case Step::ApplyAB: apply(*ab); break;
      case Step::ApplyBA: apply(*ba); break;
      case Step::CommitAB: commit(*ab); break;
      case Step::CommitBA: commit(*ba); break;
      case Step::RelayAB: {
        auto st = stage_responder_session(b, key_of_a, std::nullopt, kAlgo, kAlgo, std::nullopt);
        ASSERT_TRUE(st);
        st->hold_until_used = true;
        auto committed = commit_responder_session(b, *st, std::nullopt);
        ASSERT_TRUE(committed);
        st->outcome = *committed;  // what msg2 carries
        ab = InFlight{&a, key_of_b, &b, *st};
        break;
      }
    }
  }
  const std::string_view redial = c.redial;
  if (redial.starts_with("AB")) {
    full(a, key_of_b, b, key_of_a, redial == "AB-url");
  } else if (redial == "BA") {
    full(b, key_of_a, a, key_of_b);
  }
  EXPECT_TRUE(b_opens_a()) << c.name;
  EXPECT_TRUE(a_opens_b()) << c.name;
  // A later dial that names the generation joins a session that works.
  full(a, key_of_b, b, key_of_a);
  EXPECT_TRUE(b_opens_a()) << c.name;
  EXPECT_TRUE(a_opens_b()) << c.name;
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Cases, Races,
    ::testing::Values(
        RaceCase{"crossed_first_dial", false,
                 {S::StageAB, S::StageBA, S::ApplyAB, S::ApplyBA, S::CommitAB, S::CommitBA}, "AB"},
        RaceCase{"crossed_first_dial_one_commit_first", false,
                 {S::StageAB, S::StageBA, S::ApplyAB, S::CommitAB, S::ApplyBA, S::CommitBA}, "BA"},
        RaceCase{"crossed_sync", true,
                 {S::StageAB, S::StageBA, S::ApplyAB, S::ApplyBA, S::CommitAB, S::CommitBA}, "AB"},
        RaceCase{"crossed_sync_one_commit_first", true,
                 {S::StageAB, S::StageBA, S::ApplyAB, S::CommitAB, S::ApplyBA, S::CommitBA}, "AB"},
        RaceCase{"lost_msg3_on_create_dialler_redials", false, {S::StageAB, S::ApplyAB}, "AB"},
        RaceCase{"lost_msg3_on_create_other_side_dials", false, {S::StageAB, S::ApplyAB}, "BA"},
        RaceCase{"lost_msg3_on_sync_dialler_redials", true, {S::StageAB, S::ApplyAB}, "AB"},
        RaceCase{"lost_msg3_on_sync_other_side_dials", true, {S::StageAB, S::ApplyAB}, "BA"},
        RaceCase{"lost_msg3_on_url_dial_dialler_redials_by_url", true, {S::StageABByUrl, S::ApplyAB}, "AB-url"},
        RaceCase{"lost_msg3_on_url_dial_dialler_redials", true, {S::StageABByUrl, S::ApplyAB}, "AB"},
        RaceCase{"lost_msg3_on_url_dial_other_side_dials", true, {S::StageABByUrl, S::ApplyAB}, "BA"},
        RaceCase{"lost_msg3_twice_on_url_dials", true,
                 {S::StageABByUrl, S::ApplyAB, S::StageABByUrl, S::ApplyAB}, "AB-url"},
        // A late msg1 (or a copy of an old one) reaches B while the key it
        // answered A's last msg1 with waits for A; A uses that key next.
        RaceCase{"relay_late_msg1_while_key_held", true, {S::RelayAB, S::ApplyAB, S::RelayAB}, "none"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace races

// A commit never lands in a session that changed (or appeared) after staging.
TEST_F(Fixture, CommitIsCompareAndSet) {
  handshake();
  auto staged = stage_responder_session(b, key_of_a, std::nullopt, kAlgo, kAlgo, std::nullopt);
  ASSERT_TRUE(staged);
  // Another handshake moved the session on meanwhile.
  ASSERT_TRUE(upsert_responder_session(b, key_of_a, std::nullopt, kAlgo, kAlgo, std::nullopt));
  auto r = commit_responder_session(b, *staged, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "session changed during handshake");
  EXPECT_NE(b.get(key_of_a)->dg().snapshot().root, *staged->outcome.root_key);
  // Its initiator may hold the lost answer's key: the next handshake starts afresh.
  EXPECT_FALSE(b.get(key_of_a)->dg().usable());
}

// A different root at an epoch a slot holds replaces that slot: the epoch
// is the one the other side installs at.
TEST_F(Fixture, DifferentRootAtHeldEpochReplacesThatSlot) {
  auto s = a.get_or_create(key_of_b);
  const auto r1 = crypto::SecretKey32::random(), r2 = crypto::SecretKey32::random(),
             r3 = crypto::SecretKey32::random();
  EXPECT_EQ(s->dg().install(1, r1, 3), 3u);
  EXPECT_EQ(s->dg().install(1, r2, 3), 3u);
  EXPECT_EQ(s->dg().snapshot().current.root, r2);
  EXPECT_FALSE(s->dg().snapshot().previous.occupied);
  EXPECT_EQ(s->dg().install(1, r2, 3), 3u);  // the same material again changes nothing
  EXPECT_EQ(s->dg().install(2, r1, 4), 4u);
  EXPECT_EQ(s->dg().install(2, r3, 3), 3u);
  const auto snap = s->dg().snapshot();
  EXPECT_EQ(snap.current.root, r3);
  EXPECT_EQ(snap.previous.root, r1);
  EXPECT_EQ(snap.previous.epoch, 4u);
}

// A key held for the initiator replaces the working one only once a packet
// sealed with it opens; until then both sides keep the working key.
TEST_F(Fixture, HeldKeyBecomesCurrentWhenThePeerUsesIt) {
  handshake();
  auto sb = b.get(key_of_a);
  const auto working = sb->dg().snapshot().current;
  auto staged = stage_responder_session(b, key_of_a, std::nullopt, kAlgo, kAlgo, std::nullopt);
  ASSERT_TRUE(staged);
  staged->hold_until_used = true;
  ASSERT_TRUE(commit_responder_session(b, *staged, std::nullopt));
  clock->advance(10min);  // an answer nobody takes up changes nothing
  EXPECT_EQ(sb->dg().snapshot().current, working);
  EXPECT_TRUE(a_to_b(from_a()));
  EXPECT_TRUE(open(a, key_of_b, kB, kA, seal(b, key_of_a, kB, kA)));
  // A next dial naming the generation still joins the working key.
  EXPECT_EQ(upsert_responder_session(b, key_of_a, working.generation, kAlgo, kAlgo, std::nullopt)->action,
            SessionAction::Join);

  const auto& o = staged->outcome;
  ASSERT_TRUE(apply_initiator_action(a, key_of_b, o.action, o.generation, o.root_key->span(), o.initial_epoch,
                                     kAlgo, kAlgo, std::nullopt));
  EXPECT_TRUE(open(a, key_of_b, kB, kA, seal(b, key_of_a, kB, kA)));  // A still opens the old key
  EXPECT_TRUE(a_to_b(from_a()));
  EXPECT_EQ(sb->dg().current_epoch(), o.initial_epoch);
  EXPECT_EQ(sb->dg().generation(), o.generation);
  EXPECT_TRUE(open(a, key_of_b, kB, kA, seal(b, key_of_a, kB, kA)));
  EXPECT_EQ(handshake(), SessionAction::Join);
}

// Anyone on the path can send packets naming A; without the keys none of
// them opens, and however many arrive, the session keeps working and its
// connections stay up.
struct ForgedCase {
  const char* name;
  void (*forge)(Fixture::Sealed&);
  friend void PrintTo(const ForgedCase& c, std::ostream* os) { *os << c.name; }
};

class ForgedPackets : public Fixture, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedPackets, NeverTearDownAWorkingSession) {
  handshake();
  auto sb = b.get(key_of_a);
  int closed = 0;
  sb->dg().add_unusable_listener([&] { ++closed; });
  for (int i = 0; i < 1000; ++i) {
    auto p = from_a();
    GetParam().forge(p);
    EXPECT_FALSE(a_to_b(p));
  }
  EXPECT_TRUE(sb->dg().usable());
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(a_to_b(from_a()));
  EXPECT_TRUE(open(a, key_of_b, kB, kA, seal(b, key_of_a, kB, kA)));
  EXPECT_EQ(handshake(), SessionAction::Join);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedPackets,
    ::testing::Values(ForgedCase{"bad_tag", [](Fixture::Sealed& p) { p.data[0] ^= 1; }},
                      ForgedCase{"unknown_epoch", [](Fixture::Sealed& p) { p.tail[16 + 3] = 7; }},
                      ForgedCase{"counter_far_ahead",
                                 [](Fixture::Sealed& p) {
                                   p.tail[16 + 4] = 0x7f;
                                   p.tail[0] ^= 1;
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakeLock, SerialisesOneRoleOnly) {
  boost::asio::io_context io;
  PeerSessionStore store;
  const SessionKey key{1, "net"};
  std::vector<std::string> order;
  auto hold = [&](HandshakeRole role, std::string name) -> boost::asio::awaitable<void> {
    auto lock = co_await store.lock_handshake(key, role);
    order.push_back(name + "+");
    co_await async::yield_now();
    co_await async::yield_now();
    order.push_back(name + "-");
  };
  boost::asio::co_spawn(io, hold(HandshakeRole::Responder, "r1"), boost::asio::detached);
  boost::asio::co_spawn(io, hold(HandshakeRole::Responder, "r2"), boost::asio::detached);
  boost::asio::co_spawn(io, hold(HandshakeRole::Initiator, "i1"), boost::asio::detached);
  io.run();
  // r2 waits for r1; i1 does not wait for either.
  auto pos = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_LT(pos("r1-"), pos("r2+"));
  EXPECT_LT(pos("i1+"), pos("r1-"));
  EXPECT_EQ(store.sweep(), 0u);
}

}  // namespace
}  // namespace tessarin::peers
