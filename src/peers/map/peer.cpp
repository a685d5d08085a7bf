#include "peers/map/peer.h"

#include <fmt/format.h>

#include <boost/uuid/uuid_io.hpp>

#include "base/log.h"
#include "peers/conn/peer_conn_ping.h"

TESSARIN_LOGGER("tessarin::peers::peer")

namespace tessarin::peers {
namespace asio = boost::asio;
namespace pr = pb::peer_rpc;

namespace {
CoreError secret_key_error(std::string text) { return {CoreErrorKind::SecretKeyError, std::move(text)}; }

std::string_view identity_name(pr::PeerIdentityType t) {
  switch (t) {
    case pr::PeerIdentityType::Admin: return "Admin";
    case pr::PeerIdentityType::Credential: return "Credential";
    case pr::PeerIdentityType::SharedNode: return "SharedNode";
  }
  return "Unknown";
}
}  // namespace

proto::RegisteredMessage conn_event_info(const PeerConnInfo& info) {
  return proto::RegisteredMessage::of(info.to_pb());
}

std::shared_ptr<Peer> Peer::create(uint32_t peer_id, PacketRecvChan packet_recv_chan,
                                   std::shared_ptr<node::GlobalCtx> ctx, asio::any_io_executor ex) {
  auto p = std::make_shared<Peer>(Private{}, peer_id, std::move(packet_recv_chan), std::move(ctx), std::move(ex));
  p->start();
  return p;
}

Peer::Peer(Private, uint32_t peer_id, PacketRecvChan chan, std::shared_ptr<node::GlobalCtx> ctx,
           asio::any_io_executor ex)
    : peer_id_(peer_id), packet_recv_chan_(std::move(chan)), ctx_(std::move(ctx)), tasks_(std::move(ex)) {}

void Peer::start() { born_ = ctx_->clock()->now(); }

// Forgetting the preference now and then lets the send path move to a
// connection that has become faster. Only a peer with a choice needs the
// beat: the task runs while the set holds two connections or more, on the
// peer's own 5 s beat counted from its creation, and ends at the first
// beat that finds one connection or none (a peer with one connection, the
// common case, keeps no timer).
void Peer::start_reset_locked() {
  if (reset_running_ || state_.conns.size() < 2) return;
  reset_running_ = tasks_.spawn(reset_preference(weak_from_this()), "default_conn_reset");
}

asio::awaitable<void> Peer::reset_preference(std::weak_ptr<Peer> weak) {
  for (;;) {
    std::shared_ptr<async::Clock> clock;
    async::TimePoint beat;
    if (auto self = weak.lock()) {
      clock = self->ctx_->clock();
      const auto beats = (clock->now() - self->born_) / kDefaultConnResetInterval + 1;
      beat = self->born_ + beats * kDefaultConnResetInterval;
    } else {
      co_return;
    }
    co_await clock->sleep_until(beat);
    auto self = weak.lock();
    if (!self) co_return;
    std::lock_guard lock(self->mu_);
    if (self->state_.conns.size() <= 1) {
      self->reset_running_ = false;
      co_return;
    }
    self->state_.default_conn_id = ConnId{};
  }
}

Peer::~Peer() {
  tasks_.stop();
  std::map<ConnId, std::shared_ptr<PeerConn>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(state_.conns);
  }
  for (auto& [id, conn] : left) ctx_->issue_event(node::event::PeerConnRemoved{conn_event_info(conn->get_conn_info())});
  logger().info("peer {} drop", peer_id_);
}

asio::awaitable<CoreResult<void>> Peer::add_peer_conn(std::shared_ptr<PeerConn> conn) {
  const auto type = conn->identity_type();
  auto info = conn->get_conn_info();
  const auto& key = info.noise_remote_static_pubkey;
  {
    // Compare and pin under one lock: two connections of different types or
    // keys cannot both pass.
    std::lock_guard lock(mu_);
    if (state_.retired) co_return core_error({CoreErrorKind::AnyhowError, std::string(kRetiredText)});
    if (state_.identity_type && *state_.identity_type != type) {
      co_return core_error(secret_key_error(fmt::format("peer identity type mismatch. peer: {}, conn: {}",
                                                        identity_name(*state_.identity_type), identity_name(type))));
    }
    if (state_.peer_public_key && *state_.peer_public_key != key) {
      co_return core_error(secret_key_error(fmt::format("peer public key mismatch. peer_id: {}, existing_len: {}, new_len: {}",
                                                        peer_id_, state_.peer_public_key->size(), key.size())));
    }
    state_.identity_type = type;
    state_.peer_public_key = key;
    state_.conns.insert_or_assign(conn->get_conn_id(), conn);
    start_reset_locked();
  }
  co_await conn->start_recv_loop(packet_recv_chan_);
  start_pingpong(*conn);
  tasks_.spawn(watch_close(weak_from_this(), conn->close_notifier()), "peer_conn_close_watch");
  ctx_->issue_event(node::event::PeerConnAdded{conn_event_info(info)});
  supersede_older(conn);
  co_return CoreResult<void>{};
}

bool Peer::same_origin(const PeerConn& older, const PeerConn& newer) {
  if (older.is_client() != newer.is_client()) return false;
  const auto a = older.tunnel_info();
  const auto b = newer.tunnel_info();
  if (!a || !b || a->tunnel_type != b->tunnel_type || !a->remote_addr || !b->remote_addr) return false;
  // Dialled by us: the same URL again. Dialled by the peer: from the same
  // host into the same listener; the source port of a redial differs.
  if (newer.is_client()) return *a->remote_addr == *b->remote_addr;
  return a->local_addr == b->local_addr && a->remote_addr->host_str() == b->remote_addr->host_str();
}

void Peer::supersede_older(const std::shared_ptr<PeerConn>& conn) {
  std::vector<std::shared_ptr<PeerConn>> quiet, others;
  {
    std::lock_guard lock(mu_);
    if (!state_.conns.contains(conn->get_conn_id())) return;  // closed meanwhile
    for (const auto& [id, other] : state_.conns) {
      if (other != conn && same_origin(*other, *conn)) (other->is_stale() ? quiet : others).push_back(other);
    }
    // The redial carries the traffic from now on.
    if (!quiet.empty() || !others.empty()) state_.default_conn_id = conn->get_conn_id();
  }
  for (const auto& old : quiet) {
    logger().info("peer {} redialled, connection {} replaces {}", peer_id_, boost::uuids::to_string(conn->get_conn_id()),
                  boost::uuids::to_string(old->get_conn_id()));
    // A graceful end would queue behind the back-off too: the far end
    // would keep it for as long.
    if (old->transport_stuck()) old->reset_on_close();
    old->signal_closed();
    remove_conn(old->get_conn_id());
  }
  // Several connectors may dial one listener from one host: one that still
  // answers stays, one that does not turns stale (and over UDP closes)
  // within the liveness bounds.
  for (const auto& old : others) send_probe(*old);
}

asio::awaitable<void> Peer::watch_close(std::weak_ptr<Peer> weak, std::shared_ptr<CloseNotifier> notifier) {
  if (auto rx = notifier->subscribe()) (void)co_await rx->recv();  // a message, a lag or the end: closed
  if (auto self = weak.lock()) self->remove_conn(notifier->conn_id());
}

void Peer::remove_conn(const ConnId& id) {
  std::shared_ptr<PeerConn> removed;
  {
    std::lock_guard lock(mu_);
    auto it = state_.conns.find(id);
    if (it == state_.conns.end()) return;
    removed = std::move(it->second);
    state_.conns.erase(it);
    if (state_.conns.empty()) {
      state_.identity_type.reset();
      state_.peer_public_key.reset();
    }
  }
  logger().warn("notified that peer conn is closed peer_node_id={} ret={}", peer_id_, boost::uuids::to_string(id));
  ctx_->issue_event(node::event::PeerConnRemoved{conn_event_info(removed->get_conn_info())});
}

std::shared_ptr<PeerConn> Peer::preferred_conn() {
  std::lock_guard lock(mu_);
  auto& s = state_;
  const auto held = s.conns.find(s.default_conn_id);
  if (held != s.conns.end() && !held->second->is_stale()) return held->second;
  // Lowest latency among the connections that answer; a stale one only
  // when every connection is.
  std::shared_ptr<PeerConn> best;
  bool best_stale = true;
  for (const auto& [id, conn] : s.conns) {
    const bool stale = conn->is_stale();
    if (!best || (best_stale && !stale) || (stale == best_stale && conn->mean_latency() < best->mean_latency())) {
      best = conn;
      best_stale = stale;
    }
  }
  if (best_stale && held != s.conns.end()) return held->second;
  if (best) s.default_conn_id = best->get_conn_id();
  return best;
}

asio::awaitable<CoreResult<void>> Peer::send_msg(tunnel::ZCPacket packet) {
  auto conn = preferred_conn();
  if (!conn) co_return core_error({CoreErrorKind::PeerNoConnectionError, std::to_string(peer_id_)});
  auto r = co_await conn->send_msg(std::move(packet));
  if (!r && r.error().kind() == tunnel::TunnelError::Kind::BufferFull) co_return core_error(next_hop_full());
  if (!r) co_return core_error(CoreError::tunnel(r.error().to_string()));
  co_return CoreResult<void>{};
}

std::vector<std::shared_ptr<PeerConn>> Peer::conns() const {
  std::vector<std::shared_ptr<PeerConn>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, conn] : state_.conns) out.push_back(conn);
  return out;
}

std::vector<PeerConnInfo> Peer::list_peer_conns() {
  std::vector<std::shared_ptr<PeerConn>> snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, conn] : state_.conns) snapshot.push_back(conn);
  }
  std::vector<PeerConnInfo> out;
  for (const auto& conn : snapshot) {
    auto info = conn->get_conn_info();
    if (info.is_closed) {
      remove_conn(conn->get_conn_id());
    } else {
      out.push_back(std::move(info));
    }
  }
  return out;
}

CoreResult<void> Peer::close_peer_conn(const ConnId& id) {
  std::shared_ptr<PeerConn> conn;
  {
    std::lock_guard lock(mu_);
    auto it = state_.conns.find(id);
    if (it == state_.conns.end()) return core_error({CoreErrorKind::NotFound, ""});
    conn = it->second;
  }
  conn->signal_closed();  // its watcher removes it
  remove_conn(id);
  return {};
}

CoreResult<void> Peer::reset_peer_conn(const ConnId& id) {
  {
    std::lock_guard lock(mu_);
    auto it = state_.conns.find(id);
    if (it == state_.conns.end()) return core_error({CoreErrorKind::NotFound, ""});
    it->second->reset_on_close();
  }
  return close_peer_conn(id);
}

std::set<ConnId> Peer::get_directly_connections() const {
  std::set<ConnId> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, conn] : state_.conns) {
    if (conn->is_directly_connected()) out.insert(id);
  }
  return out;
}

size_t Peer::open_conn_count() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, conn] : state_.conns) n += conn->is_closed() ? 0 : 1;
  return n;
}

bool Peer::empty() const {
  std::lock_guard lock(mu_);
  return state_.conns.empty();
}

ConnId Peer::default_conn_id() const {
  std::lock_guard lock(mu_);
  return state_.default_conn_id;
}

bool Peer::retire(bool only_if_empty) {
  std::lock_guard lock(mu_);
  if (only_if_empty && !state_.conns.empty()) return false;
  state_.retired = true;
  return true;
}

std::optional<pb::peer_rpc::PeerIdentityType> Peer::pinned_identity_type() const {
  std::lock_guard lock(mu_);
  return state_.identity_type;
}

std::optional<std::vector<uint8_t>> Peer::pinned_public_key() const {
  std::lock_guard lock(mu_);
  return state_.peer_public_key;
}

}  // namespace tessarin::peers
