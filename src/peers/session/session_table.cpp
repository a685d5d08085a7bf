#include "peers/session/session_table.h"

namespace tessarin::peers {

SessionTable::SessionTable(std::shared_ptr<const TimeSource> clock) : clock_(std::move(clock)) {}

std::shared_ptr<PeerSession> SessionTable::make_session() const {
  return std::make_shared<PeerSession>(clock_);
}

std::shared_ptr<PeerSession> SessionTable::get(const SessionKey& key) const { return sessions_.get(key); }

std::shared_ptr<PeerSession> SessionTable::get_or_create(const SessionKey& key) {
  return insert_if_absent(key, nullptr);
}

std::shared_ptr<PeerSession> SessionTable::insert_if_absent(const SessionKey& key,
                                                                std::shared_ptr<PeerSession> session) {
  return sessions_.get_or_insert(key, [&] { return session ? std::move(session) : make_session(); });
}

size_t SessionTable::sweep() {
  const size_t removed =
      sessions_.remove_if([](const SessionKey&, const std::shared_ptr<PeerSession>& s) { return s.use_count() <= 1; });
  sessions_.shrink(kMaxSpareBuckets);
  return removed;
}

size_t SessionTable::size() const { return sessions_.size(); }

Result<StagedResponder> stage_responder_session(const SessionTable& store,
                                                const SessionKey& key,
                                                std::optional<uint32_t> a_generation,
                                                const std::string& my_algo,
                                                const std::string& peer_algo,
                                                const std::optional<crypto::Key32>& peer_static) {
  StagedResponder staged{key, {}, my_algo, peer_algo, nullptr, 0};
  auto& out = staged.outcome;
  auto existing = store.get(key);
  if (existing) {
    staged.seen = existing;
    staged.seen_version = existing->dg().version();
  }
  if (existing && existing->dg().usable()) {
    if (existing->my_algo() != my_algo || existing->peer_algo() != peer_algo) {
      return make_error("encrypt algorithm not same");
    }
    auto pinned = existing->peer_static();
    if (peer_static && pinned && *pinned != *peer_static) {
      return make_error("peer static pubkey mismatch");
    }
    out.session = existing;
    out.generation = existing->dg().generation();
    if (a_generation && *a_generation == out.generation) {
      out.action = SessionAction::Join;
      out.initial_epoch = 0;
    } else {
      out.action = SessionAction::Sync;
      out.generation = out.generation + 1;
      out.initial_epoch = existing->dg().max_epoch() + 1;
      out.root_key = crypto::SecretKey32::random();
    }
    return staged;
  }
  // An unusable entry is reused so that nobody holding it is left behind.
  out.session = existing ? existing : store.make_session();
  out.action = SessionAction::Create;
  out.generation = 1;
  out.initial_epoch = 0;
  out.root_key = crypto::SecretKey32::random();
  return staged;
}

Result<ResponderOutcome> commit_responder_session(SessionTable& store,
                                                  const StagedResponder& staged,
                                                  const std::optional<crypto::Key32>& peer_static) {
  ResponderOutcome out = staged.outcome;
  std::optional<PeerSession::Install> material;
  std::optional<std::pair<std::string, std::string>> algos;
  if (out.action != SessionAction::Join) {
    material = PeerSession::Install{out.generation, *out.root_key, out.initial_epoch};
    algos.emplace(staged.my_algo, staged.peer_algo);
  }
  // Our initiator may have installed the staged key already; the store's
  // session then matches nobody for sure.
  auto lost_race = [&](const std::shared_ptr<PeerSession>& current) {
    if (current && out.action != SessionAction::Join) current->dg().mark_unusable();
    return std::unexpected(Error(kSessionChanged, "session changed during handshake"));
  };
  const bool hold = staged.hold_until_used && material.has_value();
  PeerSession::Install offered{};
  auto stored = store.get(staged.key);
  if (stored != staged.seen) return lost_race(stored);
  if (!stored) {
    // Create on an empty key: the new session enters the store only if the
    // key is still empty.
    if (auto r = out.session->commit(peer_static, material, algos, out.session->dg().version(), true, hold, &offered);
        !r) {
      return std::unexpected(r.error());
    }
    auto inserted = store.insert_if_absent(staged.key, out.session);
    if (inserted != out.session) return lost_race(inserted);
    return out;
  }
  if (auto r = stored->commit(peer_static, material, algos, staged.seen_version,
                              out.action == SessionAction::Create, hold, &offered);
      !r) {
    if (r.error().is(kSessionChanged)) return lost_race(stored);
    return std::unexpected(r.error());
  }
  if (material) {
    // A key still held for the initiator is offered again (see hold_if_version()).
    out.generation = offered.generation;
    out.initial_epoch = offered.epoch;
    out.root_key = offered.root;
  }
  out.session = stored;
  return out;
}

Result<ResponderOutcome> upsert_responder_session(SessionTable& store, const SessionKey& key,
                                                  std::optional<uint32_t> a_generation,
                                                  const std::string& my_algo,
                                                  const std::string& peer_algo,
                                                  const std::optional<crypto::Key32>& peer_static) {
  auto staged = stage_responder_session(store, key, a_generation, my_algo, peer_algo, peer_static);
  if (!staged) return std::unexpected(staged.error());
  return commit_responder_session(store, *staged, peer_static);
}

std::optional<crypto::SecretKey32> take_root_key_32(std::optional<std::vector<uint8_t>>& field) {
  if (!field) return std::nullopt;
  std::optional<crypto::SecretKey32> key;
  if (field->size() == crypto::SecretKey32::size()) key.emplace(*field);
  crypto::wipe(field->data(), field->size());
  return key;
}

Result<void> apply_initiator_action(SessionTable& store, const SessionKey& key,
                                    SessionAction action, uint32_t b_generation,
                                    std::optional<crypto::ByteSpan> root_key,
                                    uint32_t initial_epoch, const std::string& my_algo,
                                    const std::string& peer_algo,
                                    const std::optional<crypto::Key32>& peer_static) {
  if (action == SessionAction::Join) {
    auto s = store.get(key);
    if (!s || !s->dg().usable()) return make_error("no local session for JOIN");
    if (s->dg().generation() != b_generation) return make_error("JOIN generation mismatch");
    return s->commit(peer_static, std::nullopt, std::nullopt);
  }
  if (!root_key || root_key->size() != 32) return make_error("missing root_key");
  auto s = store.get_or_create(key);
  // Create: the responder started afresh, so nothing of ours still matches.
  return s->commit(peer_static,
                   PeerSession::Install{b_generation, crypto::SecretKey32(*root_key), initial_epoch},
                   std::make_pair(my_algo, peer_algo), std::nullopt, action == SessionAction::Create);
}

}  // namespace tessarin::peers
