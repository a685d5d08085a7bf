// Every interleaving of the session handshakes between two nodes A and B,
// within a bound: direct dials (with or without the generation hint), relay
// handshakes, messages delivered in any order or never, relay messages
// duplicated and replayed, clock jumps, restarts and forged packets. The
// real session stores sit inside; the relay responder's replay memory and
// race rule are mirrored from RelayPeerMap.
//
// A lost message is one never delivered: each path that delivers it is
// explored and so is each that does not. A message repeated inside a direct
// connection (a UDP resend) is answered with the bytes already sent, or
// dropped, and never touches a store, so the model leaves it out; a
// repeated relay msg1 is a replay;
// a repeated relay msg2 finds no waiter, or ends a newer attempt as a lost
// answer would.
//
// The stores cannot be copied: a state is rebuilt by replaying its event
// path and is known by a canonical text of what decides its behaviour (keys
// named by first appearance, never by value). Checked on every step and in
// every state:
//  - forged packets and replayed relay messages never stop a direction that
//    worked, and a key answered to a copy of a relay msg1 is never sealed
//    or opened with unless the initiator took it (see relay_respond());
//  - a Sync or Create that completes while the other side's session is
//    still as the handshake left it leaves both directions working (a Join
//    cannot promise that, see agrees());
//  - recovery converges: the liveness check (a side that opens nothing of
//    its peer's marks its session unusable), then one clean direct dial by
//    either side, with or without the hint, and both directions open. A
//    pair that only ever meets through relays has no liveness check: its
//    traffic alone must bring it back (see recover_relay()).
// A violation fails the test with the shortest event path that shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "peers/relay/relay_peer_map.h"
#include "peers/conn/session_store.h"

namespace tessarin::peers {
namespace {

using namespace std::chrono_literals;

enum Side : uint8_t { A = 0, B = 1 };
constexpr Side other(Side s) { return s == A ? B : A; }
constexpr char kName[2] = {'A', 'B'};
constexpr uint32_t kId[2] = {11, 22};  // A has the smaller id: it stays initiator in a relay race
const std::string kNet = "net";
const std::string kAlgo = "aes-gcm";

crypto::Key32 static_key(Side s) {
  crypto::Key32 k{};
  k.fill(uint8_t(0x40 + s));
  return k;
}
SessionKey key_of(Side peer) { return {kId[peer], kNet}; }

enum class Ev : uint8_t {
  DialById,     // direct dial; msg1 names the generation when the store has a usable session
  DialByUrl,    // direct dial by URL: msg1 names no generation
  RelayDial,    // relay handshake, started while the side has no usable session
  Deliver,      // in-flight message `arg` arrives
  Replay,       // relay msg1 number `arg`, sent earlier, arrives again
  Forge,        // a third party sends `side` packets that name its peer
  PastPrevious, // the clock passes kPreviousEpochValidity (and every handshake wait)
  PastReplayMemory,  // the clock passes the relay responder's replay memory
  Restart,      // `side` restarts with an empty store
};

struct Event {
  Ev ev;
  Side side = A;
  uint8_t arg = 0;
};

struct Budget {
  int dials = 0, replays = 0, forges = 0, clock = 0, restarts = 0;
};

struct Bounds {
  size_t depth;
  Budget max;
  bool relay_only = false;  // no direct dials, and relay recovery
};

enum class Kind : uint8_t { Msg1, Msg2, Msg3, RelayMsg1, RelayMsg2 };

struct Msg {
  Kind kind;
  int hs;
  int answer = -1;  // relay msg2: index into World::answers
};

struct Handshake {
  bool relay = false;
  Side from = A;  // the initiator
  std::optional<uint32_t> hint;
  bool alive = true;  // direct: its connection is still open
  int relay_answers = 0;  // relay: deliveries of its msg1 that got past the replay memory
  std::optional<StagedResponder> staged;
  // Relay: the initiator's session as it sent msg1.
  std::shared_ptr<PeerSession> sent_from;
  uint64_t sent_version = 0;
  // Direct: the initiator's session right after it applied msg2.
  std::shared_ptr<PeerSession> applied_to;
  uint64_t applied_version = 0;
};

// A relay msg2 and what its responder committed when it sent it.
struct Answer {
  int hs;
  ResponderOutcome outcome;
  uint64_t version = 0;
};

// Directions that carry traffic after a few rounds of both sides sending.
struct Traffic {
  bool ab = false, ba = false;  // in the last round
  std::array<bool, 2> opened{};  // anything at all, per receiving side
};

struct World {
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::array<std::unique_ptr<PeerSessionStore>, 2> store;
  // Relay responder: msg1s answered (handshake index, when), and its own attempt.
  std::array<std::deque<std::pair<int, SteadyTime>>, 2> remembered;
  std::array<std::optional<int>, 2> waiter;
  std::vector<Handshake> hs;
  std::vector<Answer> answers;
  std::vector<Msg> flight;
  std::vector<int> relay_msg1s;
  Budget used;
  // Keys answered to a copy of a relay msg1 that was answered before, while
  // the initiator has not taken them.
  std::vector<crypto::SecretKey32> orphan_keys;
  // Keys an initiator took from a relay msg2 (a held key is offered again).
  std::vector<crypto::SecretKey32> taken_keys;
  // Set by the last event: a handshake completed with the other side still
  // as the handshake left it, so both directions must work.
  bool expect_agreement = false;

  World() {
    for (auto& s : store) s = std::make_unique<PeerSessionStore>(clock);
  }

  std::shared_ptr<PeerSession> session(Side s) const { return store[s]->get(key_of(other(s))); }
  bool usable(Side s) const {
    auto p = session(s);
    return p && p->dg().usable();
  }

  // Builds the world an event path leads to.
  static World replay(const std::vector<Event>& path, bool established) {
    World w;
    if (established) w.clean_dial(A, false);
    for (size_t i = 0; i < path.size(); ++i) w.apply(path[i], i);
    return w;
  }

  // One direct handshake with nothing in between; the error, if any.
  std::string clean_dial(Side from, bool by_url) {
    const Side to = other(from);
    std::optional<uint32_t> hint;
    if (!by_url && usable(from)) hint = session(from)->dg().generation();
    auto staged = stage_responder_session(*store[to], key_of(from), hint, kAlgo, kAlgo, std::nullopt);
    if (!staged) return staged.error().text();
    const auto& o = staged->outcome;
    std::optional<crypto::ByteSpan> root;
    if (o.root_key) root = o.root_key->span();
    auto applied = apply_initiator_action(*store[from], key_of(to), o.action, o.generation, root, o.initial_epoch,
                                          kAlgo, kAlgo, static_key(to));
    if (!applied) return applied.error().text();
    auto committed = commit_responder_session(*store[to], *staged, static_key(from));
    if (!committed) return committed.error().text();
    return {};
  }

  // RelayPeerMap's handshake with nothing in between; the error, if any.
  std::string clean_relay_dial(Side from) {
    const Side to = other(from);
    std::optional<uint32_t> hint;
    if (usable(from)) hint = session(from)->dg().generation();
    auto staged = stage_responder_session(*store[to], key_of(from), hint, kAlgo, kAlgo, static_key(from));
    if (!staged) return staged.error().text();
    staged->hold_until_used = true;
    auto o = commit_responder_session(*store[to], *staged, static_key(from));
    if (!o) return o.error().text();
    std::optional<crypto::ByteSpan> root;
    if (o->root_key) root = o->root_key->span();
    auto applied = apply_initiator_action(*store[from], key_of(to), o->action, o->generation, root, o->initial_epoch,
                                          kAlgo, kAlgo, static_key(to));
    if (!applied) return applied.error().text();
    return {};
  }

  // RelayPeerMap::handshake_session_once: an answer to a session that
  // changed since msg1 is dropped.
  bool initiator_unchanged(const Handshake& h) const {
    auto s = session(h.from);
    return s == h.sent_from && (!s || s->dg().version() == h.sent_version);
  }

  std::vector<Event> enabled(const Bounds& b) const {
    std::vector<Event> out;
    for (Side s : {A, B}) {
      if (used.dials < b.max.dials) {
        if (!b.relay_only) {
          out.push_back({Ev::DialById, s});
          out.push_back({Ev::DialByUrl, s});
        }
        if (!usable(s) && !waiter[s]) out.push_back({Ev::RelayDial, s});
      }
    }
    for (size_t i = 0; i < flight.size(); ++i) {
      out.push_back({Ev::Deliver, A, uint8_t(i)});
    }
    if (used.replays < b.max.replays) {
      for (size_t k = 0; k < relay_msg1s.size(); ++k) out.push_back({Ev::Replay, A, uint8_t(k)});
    }
    for (Side s : {A, B}) {
      if (used.forges < b.max.forges && session(s)) out.push_back({Ev::Forge, s});
      if (used.restarts < b.max.restarts) out.push_back({Ev::Restart, s});
    }
    if (used.clock < b.max.clock) {
      out.push_back({Ev::PastPrevious});
      out.push_back({Ev::PastReplayMemory});
    }
    return out;
  }

  void apply(const Event& e, size_t step) {
    expect_agreement = false;
    switch (e.ev) {
      case Ev::DialById:
      case Ev::DialByUrl: {
        ++used.dials;
        Handshake h;
        h.from = e.side;
        if (e.ev == Ev::DialById && usable(e.side)) h.hint = session(e.side)->dg().generation();
        hs.push_back(std::move(h));
        flight.push_back({Kind::Msg1, int(hs.size() - 1)});
        break;
      }
      case Ev::RelayDial: {
        ++used.dials;
        Handshake h;
        h.relay = true;
        h.from = e.side;
        if (usable(e.side)) h.hint = session(e.side)->dg().generation();
        h.sent_from = session(e.side);
        if (h.sent_from) h.sent_version = h.sent_from->dg().version();
        hs.push_back(std::move(h));
        const int i = int(hs.size() - 1);
        waiter[e.side] = i;
        flight.push_back({Kind::RelayMsg1, i});
        relay_msg1s.push_back(i);
        break;
      }
      case Ev::Deliver: {
        const Msg m = flight.at(e.arg);
        flight.erase(flight.begin() + e.arg);
        receive(m);
        break;
      }
      case Ev::Replay:
        ++used.replays;
        receive({Kind::RelayMsg1, relay_msg1s.at(e.arg)});
        break;
      case Ev::Forge:
        ++used.forges;
        forge(e.side, step);
        break;
      case Ev::PastPrevious:
      case Ev::PastReplayMemory:
        ++used.clock;
        clock->advance(e.ev == Ev::PastPrevious ? kPreviousEpochValidity + 1ms : RelayPeerMap::kReplayWindow + 1ms);
        // Every handshake wait is shorter: direct connections in their
        // handshake close and relay initiators stop waiting.
        end_direct_handshakes([](const Handshake&) { return true; });
        waiter = {};
        break;
      case Ev::Restart:
        ++used.restarts;
        store[e.side] = std::make_unique<PeerSessionStore>(clock);
        remembered[e.side].clear();
        waiter[e.side].reset();
        end_direct_handshakes([](const Handshake&) { return true; });  // both ends of a connection see it go
        break;
    }
  }

  template <class F>
  void end_direct_handshakes(F&& which) {
    for (auto& h : hs) {
      if (!h.relay && which(h)) h.alive = false;
    }
    std::erase_if(flight, [&](const Msg& m) { return !hs[m.hs].relay && !hs[m.hs].alive; });
  }

  void receive(const Msg& m) {
    Handshake& h = hs[m.hs];
    const Side from = h.from, to = other(h.from);
    switch (m.kind) {
      case Kind::Msg1: {
        auto staged = stage_responder_session(*store[to], key_of(from), h.hint, kAlgo, kAlgo, std::nullopt);
        if (!staged) {
          h.alive = false;
          return;
        }
        h.staged = std::move(*staged);
        flight.push_back({Kind::Msg2, m.hs});
        return;
      }
      case Kind::Msg2: {
        const auto& o = h.staged->outcome;
        std::optional<crypto::ByteSpan> root;
        if (o.root_key) root = o.root_key->span();
        if (!apply_initiator_action(*store[from], key_of(to), o.action, o.generation, root, o.initial_epoch, kAlgo,
                                    kAlgo, static_key(to))) {
          h.alive = false;
          return;
        }
        h.applied_to = session(from);
        h.applied_version = h.applied_to->dg().version();
        flight.push_back({Kind::Msg3, m.hs});
        return;
      }
      case Kind::Msg3: {
        h.alive = false;
        if (!commit_responder_session(*store[to], *h.staged, static_key(from))) return;
        auto s = session(from);
        expect_agreement = s == h.applied_to && s->dg().version() == h.applied_version && agrees(h.staged->outcome);
        return;
      }
      case Kind::RelayMsg1:
        relay_respond(m.hs);
        return;
      case Kind::RelayMsg2: {
        if (waiter[from] != m.hs) {
          // Another attempt's waiter takes it, fails to read it and ends.
          waiter[from].reset();
          return;
        }
        waiter[from].reset();
        if (!initiator_unchanged(h)) return;
        const Answer& a = answers[m.answer];
        std::optional<crypto::ByteSpan> root;
        if (a.outcome.root_key) root = a.outcome.root_key->span();
        if (!apply_initiator_action(*store[from], key_of(to), a.outcome.action, a.outcome.generation, root,
                                    a.outcome.initial_epoch, kAlgo, kAlgo, static_key(to))) {
          return;
        }
        if (a.outcome.root_key) {  // both sides have it now
          std::erase(orphan_keys, *a.outcome.root_key);
          taken_keys.push_back(*a.outcome.root_key);
        }
        auto s = session(to);
        bool unchanged = s == a.outcome.session && s->dg().version() == a.version;
        if (unchanged && a.outcome.root_key) {
          const auto snap = s->dg().snapshot();
          unchanged = (snap.current.occupied && snap.current.root == *a.outcome.root_key) ||
                      (snap.held.occupied && snap.held.root == *a.outcome.root_key);
        }
        expect_agreement = unchanged && agrees(a.outcome);
        return;
      }
    }
  }

  // Whether a completed handshake with this answer must leave both sides on
  // one key. A Join compares generations only, and two sides can hold
  // different keys under one generation: every Create answers generation 1,
  // and two crossed Syncs from one generation both answer the next, so when
  // their messages 3 are lost both sides keep the key the other answered.
  // Only a change of the messages can make a Join prove the key (a
  // generation that names the key, or a proof of the key in msg1); until
  // then the liveness check finds such a pair and recovery is checked.
  static bool agrees(const ResponderOutcome& o) { return o.action != SessionAction::Join; }

  // RelayPeerMap::handle_relay_msg1, from the race rule on.
  void relay_respond(int i) {
    Handshake& h = hs[i];
    const Side from = h.from, me = other(h.from);
    const bool racing = waiter[me].has_value();
    if (racing && kId[from] >= kId[me]) return;
    if (!remember(me, i)) return;
    if (racing) waiter[me].reset();
    auto staged = stage_responder_session(*store[me], key_of(from), h.hint, kAlgo, kAlgo, static_key(from));
    if (!staged) return;
    staged->hold_until_used = true;
    auto outcome = commit_responder_session(*store[me], *staged, static_key(from));
    if (!outcome) return;
    // The initiator takes at most the first answer; a later one answers a
    // copy, also after a restart made the responder forget the original.
    const bool copy = h.relay_answers++ > 0;
    if (copy && outcome->root_key &&
        std::find(taken_keys.begin(), taken_keys.end(), *outcome->root_key) == taken_keys.end()) {
      orphan_keys.push_back(*outcome->root_key);
    }
    answers.push_back({i, *outcome, outcome->session->dg().version()});
    flight.push_back({Kind::RelayMsg2, i, int(answers.size() - 1)});
  }

  // RelayPeerMap::remember_conn_id.
  bool remember(Side me, int i) {
    auto& q = remembered[me];
    const auto now = clock->now();
    while (!q.empty() && q.front().second + RelayPeerMap::kReplayWindow <= now) q.pop_front();
    for (auto& [id, at] : q) {
      if (id == i) return false;
    }
    if (q.size() >= RelayPeerMap::kMaxRememberedConnIds) q.pop_front();
    q.push_back({i, now});
    return true;
  }

  // Packets without the keys: any epoch, any counter, random tag.
  void forge(Side target, size_t step) {
    auto s = session(target);
    uint64_t seed = 0x9e3779b97f4a7c15ull * (step + 1);  // splitmix64: fixed per step, cheap to start
    auto rng = [&seed] {
      uint64_t z = (seed += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      return z ^ (z >> 31);
    };
    const uint32_t epochs[] = {0, 1, 2, 3, s->dg().current_epoch(), s->dg().max_epoch() + 1};
    for (int n = 0; n < 24; ++n) {
      std::vector<uint8_t> data(16);
      std::array<uint8_t, kSessionTailLen> tail{};
      for (auto& b : data) b = uint8_t(rng());
      for (auto& b : tail) b = uint8_t(rng());
      const uint32_t epoch = epochs[n % std::size(epochs)];
      const uint64_t counter = n % 2 ? rng() % 4096 : rng();
      for (int k = 0; k < 4; ++k) tail[crypto::kAeadTagLen + k] = uint8_t(epoch >> (24 - 8 * k));
      for (int k = 0; k < 8; ++k) tail[crypto::kAeadTagLen + 4 + k] = uint8_t(counter >> (56 - 8 * k));
      (void)s->dg().open(kId[other(target)], kId[target], {}, data, tail);
    }
  }

  // Both sides seal a packet to each other and open the other's, `rounds` times.
  Traffic exchange(int rounds) {
    Traffic t;
    static constexpr std::array<uint8_t, 3> kAad{7, 7, 7};
    for (int r = 0; r < rounds; ++r) {
      struct Sealed {
        std::vector<uint8_t> data = std::vector<uint8_t>(8, 0x5a);
        std::array<uint8_t, kSessionTailLen> tail{};
      };
      std::array<std::optional<Sealed>, 2> sealed;
      for (Side s : {A, B}) {
        auto p = session(s);
        Sealed out;
        if (p && p->dg().seal(kId[s], kId[other(s)], kAad, out.data, out.tail)) sealed[s] = out;
      }
      std::array<bool, 2> ok{};
      for (Side s : {B, A}) {
        auto p = session(s);
        auto& in = sealed[other(s)];
        ok[s] = p && in && p->dg().open(kId[other(s)], kId[s], kAad, in->data, in->tail) &&
                in->data == std::vector<uint8_t>(8, 0x5a);
        t.opened[s] = t.opened[s] || ok[s];
      }
      t.ab = ok[B];
      t.ba = ok[A];
    }
    return t;
  }

  // A key answered to a copy of a msg1 in a slot that seals or opens.
  std::string orphan_in_use() const {
    for (Side s : {A, B}) {
      auto p = session(s);
      if (!p || !p->dg().usable()) continue;
      const auto snap = p->dg().snapshot();
      for (const auto* slot : {&snap.current, &snap.previous}) {
        if (!slot->occupied) continue;
        for (const auto& k : orphan_keys) {
          if (slot->root == k) return fmt::format("{} uses a key answered to a copy of a relay msg1", kName[s]);
        }
      }
    }
    return {};
  }

  // What decides the world's behaviour from here on.
  // Keys named by first appearance.
  struct KeyNames {
    std::vector<crypto::SecretKey32> keys;
    std::string operator()(const crypto::SecretKey32& k, bool assign) {
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == k) return std::to_string(i);
      }
      if (!assign) return "new";
      keys.push_back(k);
      return std::to_string(keys.size() - 1);
    }
  };

  // What decides how the two sessions seal, open and answer.
  std::string canonical_sessions(KeyNames& name) const {
    auto orphan = [&](const crypto::SecretKey32& k) {
      return std::any_of(orphan_keys.begin(), orphan_keys.end(), [&](const auto& o) { return o == k; });
    };
    std::string out;
    const auto now = clock->now();
    for (Side s : {A, B}) {
      auto p = session(s);
      if (!p) {
        out += "-|";
        continue;
      }
      const auto snap = p->dg().snapshot();
      out += fmt::format("{}g{}e{}", snap.usable ? 'u' : 'x', snap.generation, snap.current_epoch);
      for (const auto* slot : {&snap.current, &snap.previous, &snap.held}) {
        if (!slot->occupied) {
          out += "/_";
          continue;
        }
        out += fmt::format("/{}:{}:k{}{}{}", slot->generation, slot->epoch, name(slot->root, true),
                           orphan(slot->root) ? "o" : "", slot->recv_valid_until > now ? "" : "x");
      }
      out += "|";
    }
    return out;
  }
  std::string canonical_sessions() const {
    KeyNames name;
    return canonical_sessions(name);
  }

  // What decides the world's behaviour from here on.
  std::string canonical() const {
    KeyNames name;
    std::string out = canonical_sessions(name);
    out += fmt::format("w{}{}|", waiter[A].has_value() ? 1 : 0, waiter[B].has_value() ? 1 : 0);
    auto remembered_by = [&](Side me, int i) {
      return std::any_of(remembered[me].begin(), remembered[me].end(), [&](const auto& r) { return r.first == i; });
    };
    auto seen_current = [&](const StagedResponder& st, Side resp) {
      auto s = session(resp);
      if (s != st.seen) return "c";  // the commit will lose
      return s && s->dg().version() != st.seen_version ? "c" : "s";
    };
    std::vector<std::string> msgs;
    for (const Msg& m : flight) {
      const Handshake& h = hs[m.hs];
      const Side to = other(h.from);
      std::string t = fmt::format("{}{}", int(m.kind), kName[h.from]);
      auto hint = h.hint ? std::to_string(*h.hint) : "-";
      auto outcome = [&](const ResponderOutcome& o) {
        return fmt::format("a{}g{}e{}k{}", int(o.action), o.generation, o.initial_epoch,
                           o.root_key ? name(*o.root_key, false) : "-");
      };
      switch (m.kind) {
        case Kind::Msg1: t += hint; break;
        case Kind::Msg2: t += outcome(h.staged->outcome) + seen_current(*h.staged, to); break;
        case Kind::Msg3: {
          auto s = session(h.from);
          t += outcome(h.staged->outcome) + seen_current(*h.staged, to) +
               (s == h.applied_to && s->dg().version() == h.applied_version ? "u" : "m");
          break;
        }
        case Kind::RelayMsg1:
          t += hint + (remembered_by(to, m.hs) ? "r" : "") + (waiter[h.from] == m.hs ? "w" : "") +
               (h.relay_answers ? "a" : "") + (initiator_unchanged(h) ? "s" : "c");
          break;
        case Kind::RelayMsg2: {
          const Answer& a = answers[m.answer];
          auto s = session(to);
          t += outcome(a.outcome) + (waiter[h.from] == m.hs ? "w" : "") +
               (s == a.outcome.session && s->dg().version() == a.version ? "u" : "m") +
               (initiator_unchanged(h) ? "s" : "c");
          break;
        }
      }
      msgs.push_back(std::move(t));
    }
    std::sort(msgs.begin(), msgs.end());
    for (auto& m : msgs) out += m + ",";
    std::vector<std::string> sent;
    for (int i : relay_msg1s) {
      const Handshake& h = hs[i];
      sent.push_back(fmt::format("{}{}{}{}{}{}", kName[h.from], h.hint ? std::to_string(*h.hint) : "-",
                                 remembered_by(other(h.from), i) ? "r" : "", waiter[h.from] == i ? "w" : "",
                                 h.relay_answers ? "a" : "", initiator_unchanged(h) ? "s" : "c"));
    }
    std::sort(sent.begin(), sent.end());
    out += "|";
    for (auto& s : sent) out += s + ",";
    out += fmt::format("|{},{},{},{},{}", used.dials, used.replays, used.forges, used.clock, used.restarts);
    return out;
  }

  std::string describe(const Event& e) const {
    auto msg = [&](const Msg& m) {
      static constexpr const char* kKinds[] = {"msg1", "msg2", "msg3", "relay msg1", "relay msg2"};
      const Handshake& h = hs[m.hs];
      return fmt::format("{} of {}'s {} #{}", kKinds[int(m.kind)], kName[h.from], h.relay ? "relay handshake" : "dial",
                         m.hs);
    };
    const char me = kName[e.side];
    switch (e.ev) {
      case Ev::DialById: return fmt::format("{} dials {} (hint from its store)", me, kName[other(e.side)]);
      case Ev::DialByUrl: return fmt::format("{} dials {} by URL (no hint)", me, kName[other(e.side)]);
      case Ev::RelayDial: return fmt::format("{} starts a relay handshake with {}", me, kName[other(e.side)]);
      case Ev::Deliver: return "deliver " + msg(flight.at(e.arg));
      case Ev::Replay: return "replay " + msg({Kind::RelayMsg1, relay_msg1s.at(e.arg)});
      case Ev::Forge: return fmt::format("a third party sends {} forged packets naming {}", me, kName[other(e.side)]);
      case Ev::PastPrevious: return "time passes kPreviousEpochValidity";
      case Ev::PastReplayMemory: return "time passes the relay replay memory";
      case Ev::Restart: return fmt::format("{} restarts", me);
    }
    return {};
  }

  std::string summary() const {
    std::string out;
    for (Side s : {A, B}) {
      auto p = session(s);
      out += fmt::format("  {}: {}\n", kName[s], p ? p->dg().debug_string() : "no session");
    }
    return out;
  }
};

// Runs the recovery the nodes perform from the world's state, with nothing
// else going on: the liveness check, then one clean dial.
std::string recover(World& w, Side dialler, bool by_url) {
  w.flight.clear();
  w.waiter = {};
  const Traffic t = w.exchange(3);
  for (Side s : {A, B}) {
    if (w.usable(s) && !t.opened[s]) w.session(s)->dg().mark_unusable();
  }
  if (auto err = w.clean_dial(dialler, by_url); !err.empty()) return "the clean dial failed: " + err;
  const Traffic after = w.exchange(1);
  if (!after.ab || !after.ba) {
    return fmt::format("after the clean dial A->B {}, B->A {}", after.ab ? "opens" : "fails",
                       after.ba ? "opens" : "fails");
  }
  return {};
}

// The same for a pair that meets only through relays, where nothing checks
// liveness: a side without a usable session dials when it has something to
// send, and a key it answered and holds becomes its session when the peer's
// packet opens with it. Sides that both think they work stay as they are.
std::string recover_relay(World& w, Side first) {
  w.flight.clear();
  w.waiter = {};
  for (int round = 0; round < 3; ++round) {
    const Traffic t = w.exchange(1);
    if (t.ab && t.ba) return {};
    for (Side s : {first, other(first)}) {
      if (w.usable(s)) continue;
      if (auto err = w.clean_relay_dial(s); !err.empty()) return "the relay dial failed: " + err;
      break;
    }
  }
  const Traffic after = w.exchange(1);
  if (!after.ab || !after.ba) {
    return fmt::format("after relay traffic A->B {}, B->A {}", after.ab ? "opens" : "fails",
                       after.ba ? "opens" : "fails");
  }
  return {};
}

struct Report {
  size_t states = 0, transitions = 0;
  std::string violation;  // the path and what broke, empty when none
};

bool adversarial(Ev e) { return e == Ev::Forge || e == Ev::Replay; }

// Breadth first, so the first violation found has a shortest path.
Report explore(bool established, const Bounds& bounds) {
  if (bounds.relay_only) established = false;  // an established pair met directly
  struct Node {
    std::vector<Event> path;
    Traffic works;
  };
  Report report;
  std::unordered_set<std::string> visited;
  std::deque<Node> queue;

  // Traffic and recovery depend on the sessions alone, which many states share.
  std::unordered_map<std::string, Traffic> traffic_of;
  std::unordered_map<std::string, std::string> recovery_of;
  auto traffic = [&](const std::vector<Event>& path, const World& w) {
    auto [it, fresh] = traffic_of.try_emplace(w.canonical_sessions());
    if (fresh) it->second = World::replay(path, established).exchange(2);
    return it->second;
  };
  // What the last step must not break; checked on every step, as a state
  // seen before may be reached again by a step that promised more.
  auto check_step = [&](const std::vector<Event>& path, const Traffic& before, const World& w) -> std::string {
    if (!adversarial(path.back().ev) && !w.expect_agreement) return {};
    const Traffic now = traffic(path, w);
    if (adversarial(path.back().ev)) {
      if (before.ab && !now.ab) return "A->B worked and stopped after a forged or replayed message";
      if (before.ba && !now.ba) return "B->A worked and stopped after a forged or replayed message";
    }
    if (w.expect_agreement && !(now.ab && now.ba)) {
      return fmt::format("a handshake completed and A->B {}, B->A {}", now.ab ? "opens" : "fails",
                         now.ba ? "opens" : "fails");
    }
    return {};
  };
  auto check_state = [&](const std::vector<Event>& path, const World& w) -> std::string {
    if (auto o = w.orphan_in_use(); !o.empty()) return o;
    auto [it, fresh] = recovery_of.try_emplace(w.canonical_sessions());
    if (!fresh) return it->second;
    for (Side dialler : {A, B}) {
      if (bounds.relay_only) {
        World r = World::replay(path, established);
        if (auto err = recover_relay(r, dialler); !err.empty()) {
          it->second = fmt::format("relay recovery with {} first: {}", kName[dialler], err);
          return it->second;
        }
        continue;
      }
      for (bool by_url : {false, true}) {
        World r = World::replay(path, established);
        if (auto err = recover(r, dialler, by_url); !err.empty()) {
          it->second = fmt::format("recovery with {} dialling{}: {}", kName[dialler], by_url ? " by URL" : "", err);
          return it->second;
        }
      }
    }
    return {};
  };
  auto fail = [&](const std::vector<Event>& path, const std::string& what) {
    std::ostringstream os;
    os << what << "\npath:\n";
    World w = World::replay({}, established);
    for (size_t i = 0; i < path.size(); ++i) {
      os << "  " << i + 1 << ". " << w.describe(path[i]) << "\n";
      w.apply(path[i], i);
    }
    os << "state:\n" << w.summary();
    report.violation = os.str();
  };

  {
    World w = World::replay({}, established);
    visited.insert(w.canonical());
    if (auto err = check_state({}, w); !err.empty()) {
      fail({}, err);
      return report;
    }
    queue.push_back({{}, traffic({}, w)});
    report.states = 1;
  }
  while (!queue.empty()) {
    Node node = std::move(queue.front());
    queue.pop_front();
    if (node.path.size() >= bounds.depth) continue;
    const auto events = World::replay(node.path, established).enabled(bounds);
    for (const Event& e : events) {
      ++report.transitions;
      auto path = node.path;
      path.push_back(e);
      World w = World::replay(path, established);
      auto err = check_step(path, node.works, w);
      if (err.empty()) {
        if (!visited.insert(w.canonical()).second) continue;
        ++report.states;
        err = check_state(path, w);
      }
      if (!err.empty()) {
        fail(path, err);
        return report;
      }
      queue.push_back({path, traffic(path, w)});
    }
  }
  return report;
}

// Under the sanitizers the search stops two steps earlier: that build is
// there for memory errors, and the whole bound would cost it minutes.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSanitizerDepthCut = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kSanitizerDepthCut = 2;
#else
constexpr size_t kSanitizerDepthCut = 0;
#endif
#else
constexpr size_t kSanitizerDepthCut = 0;
#endif

struct ModelCase {
  const char* name;
  bool established;
  Bounds bounds;
};

class SessionModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(SessionModel, EveryInterleavingKeepsSafetyAndRecovers) {
  const auto& c = GetParam();
  Bounds bounds = c.bounds;
  bounds.depth -= kSanitizerDepthCut;
  const Report r = explore(c.established, bounds);
  EXPECT_TRUE(r.violation.empty()) << r.violation;
  std::printf("[ model    ] %s: %zu states, %zu transitions\n", c.name, r.states, r.transitions);
}

INSTANTIATE_TEST_SUITE_P(
    Bounded, SessionModel,
    ::testing::Values(
        ModelCase{"from_nothing", false, {9, {.dials = 3, .replays = 1, .forges = 1, .clock = 1, .restarts = 1}}},
        ModelCase{"established", true, {10, {.dials = 3, .replays = 2, .forges = 1, .clock = 2, .restarts = 1}}},
        ModelCase{"relay_only",
                  false,
                  {9, {.dials = 3, .replays = 2, .forges = 1, .clock = 2, .restarts = 1}, true}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarin::peers
