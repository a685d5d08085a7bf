// The secure datagram session shared by two peers: a generation, a root key
// and numbered key epochs. Per (epoch, direction) an AES-256-GCM key is
// derived from the root key; each direction has a send counter and a replay
// window. PeerSession adds the algorithm names and the pinned static key.
//
// Thread-safety: every member may be called from any thread; all state of a
// SecureDatagramSession sits under one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time_source.h"
#include "base/error.h"
#include "crypto/primitives.h"
#include "peers/core/drop_reason.h"
#include "peers/core/replay_window.h"

namespace tessarin::peers {

// How long the previous epoch still opens packets after a new one is installed.
inline constexpr std::chrono::milliseconds kPreviousEpochValidity{5000};

// Tail of a session-sealed payload: tag(16) || nonce(12).
inline constexpr size_t kSessionTailLen = crypto::kAeadTagLen + crypto::kAeadNonceLen;

class SecureDatagramSession {
 public:
  // `clock` times the previous epoch's expiry; tests pass a fake one.
  explicit SecureDatagramSession(std::shared_ptr<const TimeSource> clock);
  ~SecureDatagramSession();
  SecureDatagramSession(const SecureDatagramSession&) = delete;
  SecureDatagramSession& operator=(const SecureDatagramSession&) = delete;

  uint32_t generation() const;
  uint32_t current_epoch() const;
  // Present and holding a root key.
  bool usable() const;
  // Highest of the current epoch and the epochs of occupied (or held) slots.
  uint32_t max_epoch() const;
  std::optional<crypto::SecretKey32> root_key() const;

  // Makes `epoch` current with fresh counters; the old current slot keeps
  // opening packets for kPreviousEpochValidity. Installing the material that
  // is already current, or an older epoch of it, changes nothing: resetting
  // counters under an unchanged key would reuse nonces. Otherwise a slot
  // already at `epoch` is dropped first: both sides install at the epoch
  // the answering side picked, so one number never names two keys.
  // Returns the epoch installed (or kept).
  uint32_t install(uint32_t generation, const crypto::SecretKey32& root, uint32_t epoch);
  // install() (after dropping every slot when `reset`) only when version()
  // still equals `expected`; false otherwise.
  bool install_if_version(uint64_t expected, uint32_t generation, const crypto::SecretKey32& root,
                          uint32_t epoch, bool reset);
  // Drops every slot, then installs: the peer started a fresh session.
  void reset_and_install(uint32_t generation, const crypto::SecretKey32& root, uint32_t epoch);
  // Holds the material aside, only when version() still equals `expected`:
  // sealing goes on with the current key (none on an unusable session), and
  // the held key becomes current (as install() would make it) once a packet
  // from the peer opens with it; on an unusable session the old slots go
  // then. A key offered to a peer that may not be there (an answer to a
  // message that could be a replay) thus never replaces a working one, nor
  // makes a session without one look usable. A key held already stays, and
  // the arguments are set to it: until the peer uses one, every answer
  // offers the same key, so a late or replayed message never takes away the
  // key an earlier answer gave. Any install drops the held key; holding one
  // does not change version().
  bool hold_if_version(uint64_t expected, uint32_t& generation, crypto::SecretKey32& root, uint32_t& epoch);

  // A key is held for the peer (see hold_if_version()).
  bool holds_key() const;

  // Changes with every install, reset and healing; a staged answer commits
  // only while it is unchanged.
  uint64_t version() const;
  // Stops sealing and opening; the next handshake creates a fresh session.
  // Calls the unusable listeners (once per transition).
  void mark_unusable();
  // `fn` runs (outside the session's lock) when the session becomes unusable.
  void add_unusable_listener(std::function<void()> fn);

  // Seals `data` in place with the current epoch's key for src->dst and
  // writes tag || nonce into `tail` (kSessionTailLen bytes).
  Result<void> seal(uint32_t src, uint32_t dst, crypto::ByteSpan aad, crypto::MutByteSpan data,
                    crypto::MutByteSpan tail);
  // Opens what seal() produced; the counter is marked seen only once the tag
  // verified. A refusal is counted in drops() by its reason and changes
  // nothing else: anyone can send packets that do not open.
  Result<void> open(uint32_t src, uint32_t dst, crypto::ByteSpan aad, crypto::MutByteSpan data,
                    crypto::ByteSpan tail);

  // Everything that defines the session's behaviour, for equality checks.
  struct Snapshot {
    struct Dir {
      uint32_t src, dst;
      uint64_t send_ctr;
      ReplayWindow window;
      bool operator==(const Dir&) const = default;
    };
    struct Slot {
      bool occupied;
      uint32_t generation, epoch;
      crypto::SecretKey32 root;
      SteadyTime recv_valid_until;
      std::vector<Dir> dirs;
      bool operator==(const Slot&) const = default;
    };
    uint32_t generation, current_epoch;
    bool usable;
    crypto::SecretKey32 root;
    Slot current, previous, held;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() const;

  // Generation and epoch only; never key bytes.
  std::string debug_string() const;

  // Packets refused on the way in, by reason; the codec counts its own
  // refusals of this session's packets here too.
  DropCounters& drops() { return drops_; }
  const DropCounters& drops() const { return drops_; }

 private:
  struct Dir;
  struct Slot;
  Dir* dir_locked(Slot& slot, uint32_t src, uint32_t dst);
  Slot* slot_for_epoch_locked(uint32_t epoch);
  uint32_t install_locked(uint32_t generation, const crypto::SecretKey32& root, uint32_t epoch);
  // Makes `slot` current; the old current one opens for kPreviousEpochValidity.
  void make_current_locked(std::unique_ptr<Slot> slot);
  void reset_locked();
  void notify_unusable();

  const std::shared_ptr<const TimeSource> clock_;
  DropCounters drops_;
  mutable std::mutex mu_;
  uint32_t generation_ = 0;
  uint32_t current_epoch_ = 0;
  bool usable_ = false;
  crypto::SecretKey32 root_;
  std::unique_ptr<Slot> current_;
  std::unique_ptr<Slot> previous_;
  std::unique_ptr<Slot> held_;  // offered to the peer, not yet seen in use
  uint64_t version_ = 0;
  std::vector<std::function<void()>> unusable_listeners_;
};

// Another handshake settled the session first.
inline constexpr ErrorKind kSessionChanged{"session changed"};

class PeerSession {
 public:
  explicit PeerSession(std::shared_ptr<const TimeSource> clock) : dg_(std::move(clock)) {}

  SecureDatagramSession& dg() { return dg_; }
  const SecureDatagramSession& dg() const { return dg_; }

  std::string my_algo() const;
  std::string peer_algo() const;
  void set_algos(std::string mine, std::string peer);
  std::optional<crypto::Key32> peer_static() const;

  // None: success. Pins the key on first use; "peer static pubkey mismatch"
  // when another key is pinned.
  Result<void> check_peer_static_pubkey(const std::optional<crypto::Key32>& key);

  // Key material that a handshake hands to install().
  struct Install {
    uint32_t generation;
    crypto::SecretKey32 root;
    uint32_t epoch;
  };
  // All or nothing: checks and pins `peer_static`, then installs `material`
  // (when given) and sets the algorithm names (when given). With
  // `expected_version`, fails with "session changed during handshake"
  // (kind kSessionChanged) when the session's version() differs. With `reset`, old slots go first. With
  // `hold` (and `expected_version`), the material is
  // held until the peer is seen using it (see hold_if_version()). `offered`,
  // when given, is set to the material installed or held, which a hold may
  // have taken from an earlier answer.
  Result<void> commit(const std::optional<crypto::Key32>& peer_static,
                      const std::optional<Install>& material,
                      const std::optional<std::pair<std::string, std::string>>& algos,
                      std::optional<uint64_t> expected_version = std::nullopt, bool reset = false,
                      bool hold = false, Install* offered = nullptr);

  std::string debug_string() const;

 private:
  Result<void> check_peer_static_locked(const std::optional<crypto::Key32>& key);

  SecureDatagramSession dg_;
  mutable std::mutex mu_;  // guards the fields below; taken before dg_'s
  std::string my_algo_;
  std::string peer_algo_;
  std::optional<crypto::Key32> peer_static_;
};

}  // namespace tessarin::peers
