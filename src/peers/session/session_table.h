// The node's store of secure sessions, one per (peer id, network name), and
// the rules by which the two sides of a handshake create, refresh or join a
// session. Sessions are mutated in place and never replaced while a
// connection holds them, so a connection's slot and the store always agree.
//
// The handshake locks, which wait as coroutines, are the store's
// (peers/conn/session_store.h).
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sharded_map.h"
#include "base/time_source.h"
#include "peers/session/peer_session.h"

namespace tessarin::peers {

struct SessionKey {
  uint32_t peer_id = 0;
  std::string network_name;
  bool operator==(const SessionKey&) const = default;
};

struct SessionKeyHash {
  size_t operator()(const SessionKey& k) const {
    return std::hash<std::string>{}(k.network_name) * 31 + k.peer_id;
  }
};

// Numbers as they travel in the handshake messages.
enum class SessionAction : uint8_t { Join = 0, Sync = 1, Create = 2 };

// The two sides of a handshake; a node runs at most one of each per key.
enum class HandshakeRole : uint8_t { Initiator = 0, Responder = 1 };

class SessionTable {
 public:
  // Sessions take their time from `clock`; tests pass a fake one.
  explicit SessionTable(std::shared_ptr<const TimeSource> clock);

  std::shared_ptr<PeerSession> get(const SessionKey& key) const;
  std::shared_ptr<PeerSession> get_or_create(const SessionKey& key);
  // Stores `session` unless the key already has one; returns the stored one.
  std::shared_ptr<PeerSession> insert_if_absent(const SessionKey& key,
                                                std::shared_ptr<PeerSession> session);
  std::shared_ptr<PeerSession> make_session() const;

  // Removes sessions that only the table still references; returns how many.
  size_t sweep();
  size_t size() const;

 protected:
  // A sweep leaves a shard this many unused buckets before it shrinks it.
  static constexpr size_t kMaxSpareBuckets = 16;

 private:
  const std::shared_ptr<const TimeSource> clock_;
  ShardedMap<SessionKey, PeerSession, SessionKeyHash> sessions_;
};

struct ResponderOutcome {
  std::shared_ptr<PeerSession> session;
  SessionAction action = SessionAction::Join;
  uint32_t generation = 0;
  uint32_t initial_epoch = 0;
  std::optional<crypto::SecretKey32> root_key;  // absent for Join
};

// A responder answer computed without touching the store.
struct StagedResponder {
  SessionKey key;
  ResponderOutcome outcome;
  std::string my_algo;
  std::string peer_algo;
  // What the store held at staging; the commit is a compare-and-set on it.
  std::shared_ptr<PeerSession> seen;
  uint64_t seen_version = 0;
  // A Sync's or Create's key is held until the initiator is seen using it,
  // and a key held already is answered in its place (see
  // SecureDatagramSession::hold_if_version()): for answers to a message
  // that may be a replay, and only over a channel that the initiator alone
  // can read. A held Create leaves the session unusable until then.
  bool hold_until_used = false;
};

// Computes the answer to an initiator that announced `a_generation`:
//  - usable session, same generation: Join (no key, epoch 0);
//  - usable session otherwise: Sync (its generation + 1, a fresh root key,
//    1 + its highest epoch). The generation moves so that two sides left
//    with different keys (a lost message 3) never agree on Join later;
//  - none: Create (fresh root key, generation 1, epoch 0).
// Errors: "encrypt algorithm not same", "peer static pubkey mismatch".
// Sync carries a fresh root key rather than the session's own, so an answer
// sent before the initiator proved anything never reveals live key material.
Result<StagedResponder> stage_responder_session(const SessionTable& store,
                                                const SessionKey& key,
                                                std::optional<uint32_t> a_generation,
                                                const std::string& my_algo,
                                                const std::string& peer_algo,
                                                const std::optional<crypto::Key32>& peer_static);

// Installs a staged answer and pins `peer_static` in one step; on failure
// nothing changes. Returns the session now in the store.
// Fails with "session changed during handshake" when the store's session
// changed after staging (another handshake won); a Sync or Create answer's
// initiator may then hold a key nobody else has, so the store's session is
// marked unusable and the next handshake creates a fresh one.
Result<ResponderOutcome> commit_responder_session(SessionTable& store,
                                                  const StagedResponder& staged,
                                                  const std::optional<crypto::Key32>& peer_static);

// Stage and commit at once.
Result<ResponderOutcome> upsert_responder_session(SessionTable& store, const SessionKey& key,
                                                  std::optional<uint32_t> a_generation,
                                                  const std::string& my_algo,
                                                  const std::string& peer_algo,
                                                  const std::optional<crypto::Key32>& peer_static);

// The key of a decoded `root_key_32` field, when it holds exactly 32 bytes.
// The field's bytes are wiped in place either way: the decoded message is a
// plain vector that would otherwise leave the key in freed memory.
std::optional<crypto::SecretKey32> take_root_key_32(std::optional<std::vector<uint8_t>>& field);

// The initiator's side. `root_key` counts only when exactly 32 bytes long.
// Errors: "no local session for JOIN", "JOIN generation mismatch",
// "missing root_key", "peer static pubkey mismatch".
Result<void> apply_initiator_action(SessionTable& store, const SessionKey& key,
                                    SessionAction action, uint32_t b_generation,
                                    std::optional<crypto::ByteSpan> root_key,
                                    uint32_t initial_epoch, const std::string& my_algo,
                                    const std::string& peer_algo,
                                    const std::optional<crypto::Key32>& peer_static);

}  // namespace tessarin::peers
