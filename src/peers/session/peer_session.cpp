#include "peers/session/peer_session.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/byte_order.h"
#include "crypto/labels.h"

namespace tessarin::peers {
namespace {

constexpr SteadyTime kForever = SteadyTime::max();

}  // namespace

struct SecureDatagramSession::Dir {
  explicit Dir(crypto::AesGcm g) : gcm(std::move(g)) {}
  crypto::AesGcm gcm;  // holds the direction key; freed with a cleanse
  uint64_t send_ctr = 0;
  ReplayWindow window;
};

struct SecureDatagramSession::Slot {
  uint32_t generation = 0;
  uint32_t epoch = 0;
  crypto::SecretKey32 root;  // wiped with the slot
  SteadyTime recv_valid_until = kForever;
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<Dir>> dirs;
};

SecureDatagramSession::SecureDatagramSession(std::shared_ptr<const TimeSource> clock) : clock_(std::move(clock)) {}
SecureDatagramSession::~SecureDatagramSession() = default;

uint32_t SecureDatagramSession::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}
uint32_t SecureDatagramSession::current_epoch() const {
  std::lock_guard lk(mu_);
  return current_epoch_;
}
bool SecureDatagramSession::usable() const {
  std::lock_guard lk(mu_);
  return usable_;
}
uint32_t SecureDatagramSession::max_epoch() const {
  std::lock_guard lk(mu_);
  uint32_t m = current_epoch_;
  for (auto* s : {current_.get(), previous_.get(), held_.get()}) {
    if (s) m = std::max(m, s->epoch);
  }
  return m;
}
std::optional<crypto::SecretKey32> SecureDatagramSession::root_key() const {
  std::lock_guard lk(mu_);
  if (!usable_) return std::nullopt;
  return root_;
}

uint32_t SecureDatagramSession::install(uint32_t generation, const crypto::SecretKey32& root,
                                       uint32_t epoch) {
  std::lock_guard lk(mu_);
  return install_locked(generation, root, epoch);
}

bool SecureDatagramSession::install_if_version(uint64_t expected, uint32_t generation,
                                               const crypto::SecretKey32& root, uint32_t epoch, bool reset) {
  std::lock_guard lk(mu_);
  if (version_ != expected) return false;
  if (reset) reset_locked();
  install_locked(generation, root, epoch);
  return true;
}

void SecureDatagramSession::reset_and_install(uint32_t generation, const crypto::SecretKey32& root,
                                              uint32_t epoch) {
  std::lock_guard lk(mu_);
  reset_locked();
  install_locked(generation, root, epoch);
}

bool SecureDatagramSession::hold_if_version(uint64_t expected, uint32_t& generation, crypto::SecretKey32& root,
                                            uint32_t& epoch) {
  std::lock_guard lk(mu_);
  if (version_ != expected) return false;
  if (held_) {
    generation = held_->generation;
    root = held_->root;
    epoch = held_->epoch;
    return true;
  }
  held_ = std::make_unique<Slot>();
  held_->generation = generation;
  held_->epoch = epoch;
  held_->root = root;
  return true;
}

void SecureDatagramSession::reset_locked() {
  current_.reset();
  previous_.reset();
  held_.reset();
  usable_ = false;
}

void SecureDatagramSession::make_current_locked(std::unique_ptr<Slot> slot) {
  if (current_) {
    current_->recv_valid_until = clock_->now() + kPreviousEpochValidity;
    previous_ = std::move(current_);  // the older previous slot is dropped and wiped
  }
  current_ = std::move(slot);
  generation_ = current_->generation;
  current_epoch_ = current_->epoch;
  root_ = current_->root;
  usable_ = true;
  ++version_;
}

uint32_t SecureDatagramSession::install_locked(uint32_t generation, const crypto::SecretKey32& root,
                                               uint32_t epoch) {
  if (usable_ && generation == generation_ && root == root_ && epoch <= current_epoch_) return current_epoch_;
  // The epoch is the one the answering side picked above everything it
  // holds, and it installs there too; a slot of ours at that number holds a
  // key the peer never took up (a lost message 3), so it goes. Moving the
  // new key elsewhere instead would leave the two sides on different epochs.
  if (current_ && current_->epoch == epoch) current_.reset();
  if (previous_ && previous_->epoch == epoch) previous_.reset();
  held_.reset();  // a newer handshake settled the key
  auto slot = std::make_unique<Slot>();
  slot->generation = generation;
  slot->epoch = epoch;
  slot->root = root;
  make_current_locked(std::move(slot));
  return epoch;
}

bool SecureDatagramSession::holds_key() const {
  std::lock_guard lk(mu_);
  return held_ != nullptr;
}

uint64_t SecureDatagramSession::version() const {
  std::lock_guard lk(mu_);
  return version_;
}

void SecureDatagramSession::mark_unusable() {
  {
    std::lock_guard lk(mu_);
    if (!usable_) return;
    usable_ = false;
    ++version_;
  }
  notify_unusable();
}

void SecureDatagramSession::add_unusable_listener(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // Listeners of closed connections are cheap no-ops; bound the list anyway.
  if (unusable_listeners_.size() >= 64) unusable_listeners_.erase(unusable_listeners_.begin());
  unusable_listeners_.push_back(std::move(fn));
}

void SecureDatagramSession::notify_unusable() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lk(mu_);
    listeners.swap(unusable_listeners_);
  }
  for (auto& fn : listeners) fn();
}

SecureDatagramSession::Dir* SecureDatagramSession::dir_locked(Slot& slot, uint32_t src,
                                                              uint32_t dst) {
  auto& d = slot.dirs[{src, dst}];
  if (!d) {
    // info = u32be(generation) || u32be(epoch) || u32be(src) || u32be(dst)
    uint8_t info[16];
    store_u32_be(info, slot.generation);
    store_u32_be(info + 4, slot.epoch);
    store_u32_be(info + 8, src);
    store_u32_be(info + 12, dst);
    crypto::SecretKey32 key;
    crypto::hkdf_sha256({reinterpret_cast<const uint8_t*>(crypto::kSessionKeySalt.data()),
                         crypto::kSessionKeySalt.size()},
                        slot.root.span(), info, key.mut_span());
    auto gcm = crypto::AesGcm::create(key.span());
    if (!gcm) tessarin::fatal("session key setup failed");
    d = std::make_unique<Dir>(std::move(*gcm));
  }
  return d.get();
}

SecureDatagramSession::Slot* SecureDatagramSession::slot_for_epoch_locked(uint32_t epoch) {
  if (current_ && current_->epoch == epoch) return current_.get();
  if (previous_ && previous_->epoch == epoch) {
    if (clock_->now() < previous_->recv_valid_until) return previous_.get();
    previous_.reset();  // expired: drop and wipe its keys
  }
  return nullptr;
}

Result<void> SecureDatagramSession::seal(uint32_t src, uint32_t dst, crypto::ByteSpan aad,
                                         crypto::MutByteSpan data, crypto::MutByteSpan tail) {
  if (tail.size() != kSessionTailLen) tessarin::fatal("session tail of wrong size");
  std::lock_guard lk(mu_);
  if (!current_ || !usable_) return make_error(std::string(to_string(DropReason::NoKeyForEpoch)));
  Dir* d = dir_locked(*current_, src, dst);
  if (d->send_ctr == std::numeric_limits<uint64_t>::max()) {
    return make_error("send counter exhausted");
  }
  uint8_t* nonce = tail.data() + crypto::kAeadTagLen;
  store_u32_be(nonce, current_->epoch);
  store_u64_be(nonce + 4, d->send_ctr++);
  d->gcm.seal({nonce, crypto::kAeadNonceLen}, aad, data, tail.first(crypto::kAeadTagLen));
  return {};
}

Result<void> SecureDatagramSession::open(uint32_t src, uint32_t dst, crypto::ByteSpan aad,
                                         crypto::MutByteSpan data, crypto::ByteSpan tail) {
  if (tail.size() != kSessionTailLen) return drop(drops_, DropReason::PacketTooShort);
  const uint8_t* nonce = tail.data() + crypto::kAeadTagLen;
  uint32_t epoch = load_u32_be(nonce);
  uint64_t counter = load_u64_be(nonce + 4);
  std::lock_guard lk(mu_);
  Slot* slot = usable_ ? slot_for_epoch_locked(epoch) : nullptr;
  const bool held = !slot && held_ && held_->epoch == epoch;
  if (held) slot = held_.get();
  if (!slot) return drop(drops_, DropReason::NoKeyForEpoch);
  Dir* d = dir_locked(*slot, src, dst);
  if (!d->window.check(counter)) return drop(drops_, DropReason::Replayed);
  if (!d->gcm.open({nonce, crypto::kAeadNonceLen}, aad, data, tail.first(crypto::kAeadTagLen))) {
    return drop(drops_, DropReason::DecryptionFailed);
  }
  d->window.mark(counter);
  // The peer uses the key we offered: it got our answer, so we switch too.
  if (held) {
    if (!usable_) {
      // Offered in place of a session that stopped working: nothing older counts.
      current_.reset();
      previous_.reset();
    }
    make_current_locked(std::move(held_));
  }
  return {};
}

SecureDatagramSession::Snapshot SecureDatagramSession::snapshot() const {
  std::lock_guard lk(mu_);
  auto slot = [](const Slot* s) {
    Snapshot::Slot out{};
    out.occupied = s != nullptr;
    if (!s) return out;
    out.generation = s->generation;
    out.epoch = s->epoch;
    out.root = s->root;
    out.recv_valid_until = s->recv_valid_until;
    for (auto& [k, d] : s->dirs) out.dirs.push_back({k.first, k.second, d->send_ctr, d->window});
    return out;
  };
  return {generation_, current_epoch_, usable_, root_, slot(current_.get()), slot(previous_.get()),
          slot(held_.get())};
}

std::string SecureDatagramSession::debug_string() const {
  std::lock_guard lk(mu_);
  return fmt::format("SecureDatagramSession {{ generation: {}, current_epoch: {}, usable: {} }}",
                     generation_, current_epoch_, usable_);
}

std::string PeerSession::my_algo() const {
  std::lock_guard lk(mu_);
  return my_algo_;
}
std::string PeerSession::peer_algo() const {
  std::lock_guard lk(mu_);
  return peer_algo_;
}
void PeerSession::set_algos(std::string mine, std::string peer) {
  std::lock_guard lk(mu_);
  my_algo_ = std::move(mine);
  peer_algo_ = std::move(peer);
}
std::optional<crypto::Key32> PeerSession::peer_static() const {
  std::lock_guard lk(mu_);
  return peer_static_;
}

Result<void> PeerSession::check_peer_static_locked(const std::optional<crypto::Key32>& key) {
  if (!key) return {};
  if (peer_static_ && *peer_static_ != *key) return make_error("peer static pubkey mismatch");
  return {};
}

Result<void> PeerSession::check_peer_static_pubkey(const std::optional<crypto::Key32>& key) {
  std::lock_guard lk(mu_);
  if (auto r = check_peer_static_locked(key); !r) return r;
  if (key && !peer_static_) peer_static_ = key;
  return {};
}

Result<void> PeerSession::commit(const std::optional<crypto::Key32>& peer_static,
                                 const std::optional<Install>& material,
                                 const std::optional<std::pair<std::string, std::string>>& algos,
                                 std::optional<uint64_t> expected_version, bool reset, bool hold,
                                 Install* offered) {
  std::lock_guard lk(mu_);
  if (auto r = check_peer_static_locked(peer_static); !r) return r;
  if (material && offered) *offered = *material;
  if (expected_version) {
    bool ok = false;
    if (!material) {
      ok = dg_.version() == *expected_version;
    } else if (hold) {
      Install held = *material;
      ok = dg_.hold_if_version(*expected_version, held.generation, held.root, held.epoch);
      if (ok && offered) *offered = held;
    } else {
      ok = dg_.install_if_version(*expected_version, material->generation, material->root, material->epoch, reset);
    }
    if (!ok) return std::unexpected(Error(kSessionChanged, "session changed during handshake"));
  } else if (material && reset) {
    dg_.reset_and_install(material->generation, material->root, material->epoch);
  } else if (material) {
    dg_.install(material->generation, material->root, material->epoch);
  }
  if (peer_static && !peer_static_) peer_static_ = peer_static;
  if (algos) {
    my_algo_ = algos->first;
    peer_algo_ = algos->second;
  }
  return {};
}

std::string PeerSession::debug_string() const {
  std::lock_guard lk(mu_);
  return fmt::format("PeerSession {{ dg: {}, my_algo: \"{}\", peer_algo: \"{}\", peer_static: {} }}",
                     dg_.debug_string(), my_algo_, peer_algo_,
                     peer_static_ ? "pinned" : "none");
}

}  // namespace tessarin::peers
