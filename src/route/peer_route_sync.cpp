// Sync sessions of the route: the periodic routine that keeps one session per
// neighbour, the per-session task that sends what the neighbour lacks, and
// the responder that merges what a neighbour sends.
#include <utility>

#include "async/notifier.h"
#include "async/yield.h"
#include "base/log.h"
#include "route/peer_route.h"
#include "route/sync_merge.h"
#include "rpc/stub.h"

TESSARIN_LOGGER("tessarin::peers::peer_ospf_route")

namespace tessarin::route {

namespace ppb = pb::peer_rpc;
using Svc = ppb::OspfRouteRpc;

// Runs on every event of the bus (a lag included) and at least once a second:
// STUN results and listener changes come without an event.
asio::awaitable<void> PeerRoute::routine_loop(std::weak_ptr<PeerRoute> weak) {
  std::shared_ptr<async::Clock> clock;
  std::optional<node::EventBusReceiver> events;
  if (auto self = weak.lock()) {
    clock = self->clock_;
    events.emplace(self->ctx_->subscribe());
  }
  for (;;) {
    if (auto self = weak.lock())
      co_await self->routine_once();
    else
      co_return;
    auto r = co_await events->recv_until(*clock, clock->coalesced(clock->now() + kRoutineInterval));
    if (!r && r.error().code == async::Errc::closed) co_await clock->sleep_for(kRoutineInterval);
  }
}

asio::awaitable<void> PeerRoute::routine_once() {
  const auto iface = route_iface();
  if (!iface || stopped_) co_return;
  const auto peers = co_await iface->list_peers();
  co_await update_foreign_network_infos();
  std::lock_guard lock(mu_);
  if (stopped_) co_return;
  const bool own_changed = update_my_info_locked(peers);
  maintain_sessions_locked(peers);
  if (own_changed || cost_->need_update()) rebuild_locked();
  if (own_changed) wake_all_locked();
}

std::size_t PeerRoute::session_bytes_locked() const {
  std::size_t n = 0;
  for (const auto& [peer, s] : sessions_) n += s->memory_bytes();
  return n;
}

PeerRoute::SessionPtr PeerRoute::ensure_session_locked(RoutePeerId dst, bool initiator) {
  if (!sessions_.contains(dst) &&
      (sessions_.size() >= kMaxSyncSessions || session_bytes_locked() >= kMaxSyncSessionBytes))
    return nullptr;
  auto& slot = sessions_[dst];
  if (!slot) {
    slot = std::make_shared<SyncRouteSession>();
    slot->dst_peer = dst;
    do slot->my_session_id = rng_();
    while (slot->my_session_id == 0);
    slot->we_are_initiator = initiator;
    tasks_.spawn(session_task(weak_from_this(), slot), "sync_route_info");
  } else if (initiator && !slot->we_are_initiator) {
    slot->we_are_initiator = true;
    slot->need_sync_initiator_info = true;
    slot->wake->notify_one();
  }
  return slot;
}

void PeerRoute::maintain_sessions_locked(const std::vector<RoutePeerId>& peers) {
  const std::set<RoutePeerId> neighbours(peers.begin(), peers.end());
  for (RoutePeerId p : neighbours)
    if (p != my_peer_id_) ensure_session_locked(p, true);
  const auto now = clock_->now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto& s = *it->second;
    // Nothing more to exchange with a peer that is no longer a neighbour:
    // whatever it said about itself, the session lingers, then goes.
    if (!neighbours.contains(s.dst_peer)) s.we_are_initiator = s.dst_is_initiator = false;
    if (s.active()) {
      s.inactive_since.reset();
    } else if (!s.inactive_since) {
      s.inactive_since = now;
    } else if (now - *s.inactive_since >= kSessionLinger) {
      s.wake->notify_all();
      it = sessions_.erase(it);
      continue;
    }
    ++it;
  }
}

asio::awaitable<void> PeerRoute::session_task(std::weak_ptr<PeerRoute> weak, SessionPtr s) {
  // Sessions are created under mu_, and a spawn may run the task at once:
  // step out first so that its first lock does not wait on its creator.
  co_await async::yield_now();
  std::shared_ptr<async::Clock> clock;
  if (auto self = weak.lock()) clock = self->clock_;
  bool first = true;
  for (;;) {
    bool tick = false;
    if (!first) tick = !co_await async::notified_any(*clock, clock->coalesced(clock->now() + kSyncTick), {s->wake.get()});
    first = false;

    BuiltRequest built;
    std::optional<rpc::RpcClientStub> stub;
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::lock_guard lock(self->mu_);
      auto it = self->sessions_.find(s->dst_peer);
      if (self->stopped_ || it == self->sessions_.end() || it->second != s) co_return;
      if (!s->active()) continue;
      built = build_sync_request(*s, RequestContext{self->my_peer_id_, &self->synced_, &self->cached_bitmap_,
                                                    [&](RoutePeerId p) { return self->include_locked(p); }});
      if (!built.carries_data && !s->need_sync_initiator_info && !tick) continue;
      ++s->rpc_tx_count;
      ++self->sync_requests_sent_;
      s->task = "sending";
      stub = self->rpc_.stub(s->dst_peer, self->network_name_);
    }
    const bool sent_initiator_info = s->need_sync_initiator_info;
    rpc::BaseController ctl;
    ctl.timeout_ms = std::int32_t(s->call_timeout.count());
    const auto began = clock->now();
    auto r = co_await rpc::ServiceClient<Svc>(std::move(*stub)).call<Svc::SyncRouteInfo>(ctl, built.request);
    AfterCall next = AfterCall::Done;
    std::chrono::milliseconds delay{0};
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::lock_guard lock(self->mu_);
      // Only the absence of an answer tells about the time allowed.
      const bool answered = r || r.error().kind() != rpc::RpcError::Kind::Timeout;
      s->note_call(answered, std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - began));
      next = self->on_sync_result_locked(*s, built, r);
      if (next == AfterCall::Done && sent_initiator_info) s->need_sync_initiator_info = false;
      if (next != AfterCall::Done) delay = s->next_backoff();
      s->task = next == AfterCall::Done ? "idle" : "backoff";
    }
    if (next != AfterCall::Done) {
      co_await clock->sleep_for(delay);
      s->wake->notify_one();  // retry at once after the pause
    }
  }
}

PeerRoute::AfterCall PeerRoute::on_sync_result_locked(SyncRouteSession& s, const BuiltRequest& sent,
                                                      const rpc::RpcResult<ppb::SyncRouteInfoResponse>& r) {
  auto failed = [&](std::string_view why) {
    s.need_sync_initiator_info = true;
    if (!std::exchange(s.failure_logged, true)) logger().warn("route sync with peer {} failing: {}", s.dst_peer, why);
    return AfterCall::Backoff;
  };
  if (!r) return failed(r.error().to_string());
  if (r->error) {
    const bool duplicate = *r->error == static_cast<std::int32_t>(ppb::SyncRouteInfoError::DuplicatePeerId);
    const auto flags = ctx_->get_feature_flags();
    if (!duplicate || flags.is_public_server) return failed(duplicate ? "duplicate peer id" : "refused");
    if (!std::exchange(s.duplicate_logged, true)) logger().error("duplicate peer id");
    // Keep trying at the slowest pace: the other node may go away.
    s.backoff = kSyncBackoffMax;
    s.need_sync_initiator_info = true;
    return AfterCall::DuplicateId;
  }
  s.dst_is_initiator = r->is_initiator;
  s.check_session_id(r->session_id);
  s.record_sent(sent.request);
  s.backoff = kSyncBackoffStart;
  return AfterCall::Done;
}

std::string_view to_string(SyncRefusal r) {
  switch (r) {
    case SyncRefusal::NoCaller: return "no authenticated caller";
    case SyncRefusal::RequesterMismatch: return "requester id is not the caller's";
    case SyncRefusal::NotNeighbour: return "caller is not a neighbour";
    case SyncRefusal::UntrustedCredential: return "credential not trusted";
    case SyncRefusal::SessionCap: return "too many sync sessions";
    case SyncRefusal::kCount: break;
  }
  return "unknown";
}

std::size_t PeerRoute::sync_session_count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t PeerRoute::sync_session_bytes() const {
  std::lock_guard lock(mu_);
  return session_bytes_locked();
}

// The keys the direct connections of the caller and of the neighbours it
// announces authenticated with.
asio::awaitable<PeerRoute::PeerKeys> PeerRoute::direct_keys_of(peers::RouteInterface& iface, RoutePeerId from,
                                                               const ppb::SyncRouteInfoRequest& req,
                                                               const std::set<RoutePeerId>& neighbours) {
  std::set<RoutePeerId> direct{from};
  if (req.peer_infos)
    for (const auto& r : req.peer_infos->items)
      if (neighbours.contains(r.peer_id)) direct.insert(r.peer_id);
  PeerKeys keys;
  for (RoutePeerId peer : direct) {
    auto key = co_await iface.get_peer_pinned_key(peer);
    if (key && !key->empty()) keys.emplace(peer, std::move(*key));
  }
  co_return keys;
}

bool PeerRoute::trusts_key_of(RoutePeerId peer, const PeerKeys& keys) const {
  auto key = keys.find(peer);
  auto table = ctx_->trusted_keys().get(network_name_);
  if (key == keys.end() || !table) return false;
  auto it = table->find(key->second);
  return it != table->end() && !it->second.expired(now_unix());
}

MergeParams PeerRoute::merge_params_locked(RoutePeerId from, bool credential, bool secure_mode,
                                           const PeerKeys& keys) const {
  MergeParams params;
  params.my_peer_id = my_peer_id_;
  params.my_peer_route_id = peer_route_id_;
  if (auto own = synced_.peer_infos.find(my_peer_id_); own != synced_.peer_infos.end())
    params.my_version = own->second.info.version;
  params.requester = from;
  params.credential_requester = credential;
  params.secure_mode = secure_mode;
  params.direct_keys = &keys;
  params.now = clock_->now();
  params.now_unix = now_unix();
  return params;
}

asio::awaitable<ppb::SyncRouteInfoResponse> PeerRoute::handle_sync_route_info(std::optional<RoutePeerId> caller,
                                                                              ppb::SyncRouteInfoRequest req) {
  ppb::SyncRouteInfoResponse resp;
  auto stopped = [&] {
    resp.error = static_cast<std::int32_t>(ppb::SyncRouteInfoError::Stopped);
    return resp;
  };
  // Refused before any state is made for the caller.
  auto refuse = [&](SyncRefusal why) {
    ++sync_refused_[static_cast<std::size_t>(why)];
    logger().trace("sync request refused: {}", to_string(why));
    return stopped();
  };
  const auto iface = route_iface();
  if (stopped_ || !iface) co_return stopped();
  if (!caller) co_return refuse(SyncRefusal::NoCaller);
  const RoutePeerId from = *caller;
  if (req.my_peer_id != from) co_return refuse(SyncRefusal::RequesterMismatch);
  const auto listed = co_await iface->list_peers();
  const std::set<RoutePeerId> neighbours(listed.begin(), listed.end());
  if (from == my_peer_id_ || !neighbours.contains(from)) co_return refuse(SyncRefusal::NotNeighbour);

  const auto direct_keys = co_await direct_keys_of(*iface, from, req, neighbours);
  const bool credential = co_await iface->get_peer_identity_type(from) == peers::RouteInterface::kCredentialPeerKind;
  // Only a key this network trusts may speak for a credential peer.
  if (credential && !trusts_key_of(from, direct_keys)) co_return refuse(SyncRefusal::UntrustedCredential);
  const auto sm = ctx_->config().get_secure_mode();

  std::lock_guard lock(mu_);
  if (stopped_) co_return stopped();
  auto s = ensure_session_locked(from, false);
  if (!s) co_return refuse(SyncRefusal::SessionCap);
  ++s->rpc_rx_count;
  const auto saved_before = s->dst_session_id;
  s->check_session_id(req.my_session_id);
  if (saved_before != s->dst_session_id) s->wake->notify_one();  // resend everything

  const auto params = merge_params_locked(from, credential, sm && sm->enabled, direct_keys);
  const auto outcome = merge_sync_request(synced_, req, params);
  for (std::size_t i = 0; i < outcome.refused.size(); ++i) records_refused_[i] += outcome.refused[i];
  foreign_dropped_ += outcome.foreign_dropped;
  if (outcome.duplicate_requester) {
    resp.error = static_cast<std::int32_t>(ppb::SyncRouteInfoError::DuplicatePeerId);
    co_return resp;
  }
  if (outcome.my_id_duplicated && !std::exchange(s->my_id_duplicated_logged, true))
    logger().error("my peer id is duplicated");
  if (outcome.short_bitmap) logger().warn("connection bitmap shorter than its peer list, ignored");

  s->record_received(req, synced_);
  s->dst_is_initiator = req.is_initiator;
  resp.is_initiator = s->we_are_initiator;
  resp.session_id = s->my_session_id;
  if (outcome.peers_changed || outcome.conn_changed) rebuild_locked();
  // Pass on whatever was new, foreign entries included.
  if (outcome.peers_changed || outcome.conn_changed || outcome.foreign_changed) wake_all_locked();
  co_return resp;
}

}  // namespace tessarin::route
