#include "peers/relay/relay_peer_map.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "crypto/base64.h"
#include "peers/map/foreign_network.h"
#include "peers/session/secure_codec.h"

TESSARIN_LOGGER("tessarin::peers::relay_peer_map")

namespace tessarin::peers {
namespace asio = boost::asio;

namespace {

bool secure_mode_enabled(const node::GlobalCtx& ctx) {
  auto secure = ctx.config().get_secure_mode();
  return secure && secure->enabled;
}

// The four maps shrink once this many slots are spare.
constexpr size_t kShrinkSpare = 17;

template <class M>
void shrink_if_sparse(M& map) {
  if (map.capacity() >= map.size() + kShrinkSpare) map.shrink();
}

}  // namespace

std::shared_ptr<RelayPeerMap> RelayPeerMap::create(RelayPeerMapParams params) {
  return std::shared_ptr<RelayPeerMap>(new RelayPeerMap(std::move(params)));
}

RelayPeerMap::RelayPeerMap(RelayPeerMapParams params)
    : p_(std::move(params)),
      secure_relay_enabled_(secure_mode_enabled(*p_.ctx)),
      network_name_(p_.ctx->get_network_identity().network_name),
      my_algo_(p_.ctx->get_flags().encryption_algorithm),
      clock_(p_.ctx->clock()) {}

RelayPeerMap::~RelayPeerMap() { stop(); }

void RelayPeerMap::stop() {
  stopped_.store(true);
  auto tasks = tasks_.with([](auto& t) { return std::exchange(t, nullptr); });
  if (tasks) tasks->stop();
}

// --- send

asio::awaitable<Result<void>> RelayPeerMap::send_msg(tunnel::ZCPacket packet, uint32_t dst, NextHopPolicy policy,
                                                     std::optional<uint32_t> via) {
  touch(dst);
  if (!secure_relay_enabled_) co_return co_await get_next_hop(std::move(packet), dst, policy, via);

  auto session = get_session(dst);
  if (!session) {
    // Queued before the handshake starts, so a handshake that ends at once
    // (back-off) takes this packet with it.
    auto queue = pending_packets_.get_or_insert(dst, [] { return std::make_shared<Guarded<std::deque<Pending>>>(); });
    // The router's `via` is not kept: the neighbour may be gone by the time
    // the handshake ends.
    const bool queued = queue->with([&](auto& q) {
      if (q.size() >= kMaxPendingPackets) return false;
      q.push_back({std::move(packet), policy});
      return true;
    });
    auto ex = co_await asio::this_coro::executor;
    session = queue_while_handshaking(dst, policy, ex);
    // A handshake that finished since our look-up has flushed already.
    if (session) co_await flush_pending_packets(dst, std::move(session));
    if (!queued) co_return std::unexpected(Error(kHandshakeQueueFull, "handshake queue full"));
    co_return Result<void>{};
  }
  if (auto r = secure_encrypt(session->dg(), p_.my_peer_id, dst, packet); !r) co_return std::unexpected(r.error());
  co_return co_await get_next_hop(std::move(packet), dst, policy, via);
}

std::shared_ptr<PeerSession> RelayPeerMap::get_session(uint32_t peer) const {
  // A session that stopped working (a lost handshake race, healing) counts
  // as none, so that the next packet makes a fresh one instead of failing
  // on it for good.
  auto s = p_.session_store->get(session_key(peer));
  return s && s->dg().usable() ? s : nullptr;
}

std::shared_ptr<PeerSession> RelayPeerMap::queue_while_handshaking(uint32_t peer, NextHopPolicy policy,
                                                                   const asio::any_io_executor& ex) {
  if (auto s = get_session(peer)) return s;
  auto permit = try_handshake_permit(peer);
  if (!permit || stopped_.load()) return nullptr;
  auto tasks = tasks_.with([&](auto& t) {
    if (!t && !stopped_.load()) t = std::make_shared<async::TaskSet>(ex);
    return t;
  });
  if (!tasks) return nullptr;
  auto task = [](std::weak_ptr<RelayPeerMap> weak, HandshakePermit permit, uint32_t dst,
                 NextHopPolicy policy) -> asio::awaitable<void> {
    auto r = co_await handshake_session(std::move(weak), std::move(permit), dst, policy);
    logger().debug("handshake_session{{dst_peer_id={} policy={}}}: {}", dst, int(policy),
                   r ? std::string("ok") : r.error().full_text());
  };
  tasks->reap();
  tasks->spawn(task(weak_from_this(), std::move(*permit), peer, policy), "relay_handshake_session");
  return nullptr;
}

std::optional<RelayPeerMap::HandshakePermit> RelayPeerMap::try_handshake_permit(uint32_t peer) {
  auto busy = handshake_locks_.get_or_insert(peer, [] { return std::make_shared<std::atomic<bool>>(false); });
  bool expected = false;
  if (!busy->compare_exchange_strong(expected, true)) return std::nullopt;
  return HandshakePermit(std::move(busy));
}

asio::awaitable<Result<void>> RelayPeerMap::get_next_hop(tunnel::ZCPacket packet, uint32_t dst,
                                                         NextHopPolicy policy, std::optional<uint32_t> via) {
  // The router's choice when there is one; the handshake's own packets, and
  // packets that waited for it, fall back to the route.
  auto hop = via ? via : p_.peer_map->get_gateway_peer_id(dst, policy);
  if (!hop) {
    co_return std::unexpected(Error(kRelayNoNextHop, fmt::format("next hop not found in route for peer {}", dst)));
  }
  CoreResult<void> r;
  if (p_.peer_map->has_peer(*hop)) {
    r = co_await p_.peer_map->send_msg_directly(std::move(packet), *hop);
  } else if (p_.foreign_network_client) {
    r = co_await p_.foreign_network_client->send_msg(std::move(packet), *hop);
  } else {
    co_return std::unexpected(
        Error(kRelayNoNextHop, fmt::format("next hop not found in direct peer map: {}", *hop)));
  }
  if (!r) co_return std::unexpected(r.error().to_error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RelayPeerMap::send_handshake_packet(uint32_t dst, std::span<const uint8_t> payload,
                                                                  tunnel::PacketType type, NextHopPolicy policy) {
  auto packet = tunnel::ZCPacket::new_with_payload(payload);
  packet.fill_peer_manager_hdr(p_.my_peer_id, dst, type);
  const size_t len = packet.size();
  auto r = co_await get_next_hop(std::move(packet), dst, policy);
  if (r) count_control_tx(*p_.ctx, network_name_, len);
  co_return r;
}

asio::awaitable<void> RelayPeerMap::flush_pending_packets(uint32_t dst, std::shared_ptr<PeerSession> session) {
  std::deque<Pending> queue;
  if (auto q = pending_packets_.get(dst)) q->with([&](auto& pending) { queue.swap(pending); });
  if (queue.empty()) co_return;
  logger().debug("flushing pending packets after relay handshake{{dst_peer_id={} count={}}}", dst, queue.size());
  for (auto& item : queue) {
    if (!secure_encrypt(session->dg(), p_.my_peer_id, dst, item.packet)) continue;
    (void)co_await get_next_hop(std::move(item.packet), dst, item.policy);
  }
}

void RelayPeerMap::drop_pending(uint32_t peer) {
  std::deque<Pending> dropped;  // freed outside the lock
  if (auto q = pending_packets_.get(peer)) q->with([&](auto& pending) { dropped.swap(pending); });
}

size_t RelayPeerMap::pending_count(uint32_t peer) const {
  auto q = pending_packets_.get(peer);
  return q ? q->with([](const auto& pending) { return pending.size(); }) : 0;
}

// --- receive

asio::awaitable<Result<bool>> RelayPeerMap::decrypt_if_needed(tunnel::ZCPacket& packet) {
  if (!secure_relay_enabled_) co_return false;
  auto h = packet.try_peer_manager_header();
  if (!h) co_return make_error("packet without header");
  const uint32_t from = h->from_peer_id();
  if (auto session = get_session(from)) {
    touch(from);
    if (auto r = secure_decrypt(session->dg(), from, p_.my_peer_id, packet); !r) co_return std::unexpected(r.error());
    co_return true;
  }
  // A key we answered and hold becomes the session once the peer uses it;
  // what waited for the session goes out then.
  if (auto offered = p_.session_store->get(session_key(from)); offered && offered->dg().holds_key()) {
    if (secure_decrypt(offered->dg(), from, p_.my_peer_id, packet)) {
      touch(from);
      co_await flush_pending_packets(from, std::move(offered));
      co_return true;
    }
  }
  logger().debug("relay session not found for peer {}, try handshake", from);
  // Any sender can claim any id: handshakes start only toward peers the
  // route knows, so forged ids cannot grow the per-peer maps.
  if (auto key = get_remote_static_pubkey(from); !key) co_return std::unexpected(key.error());
  auto ex = co_await asio::this_coro::executor;
  if (queue_while_handshaking(from, NextHopPolicy::LeastHop, ex)) co_return false;
  co_return make_error("relay handshake in progress");
}

asio::awaitable<Result<void>> RelayPeerMap::handle_responder(tunnel::ZCPacket packet) {
  auto h = packet.try_peer_manager_header();
  if (!h) co_return make_error("packet without header");
  count_control_rx(*p_.ctx, network_name_, packet.size());
  const uint32_t from = h->from_peer_id();
  switch (tunnel::PacketType(h->packet_type())) {
    case tunnel::PacketType::RelayHandshakeAck:
      if (auto waiter = handshake_waiters_.erase(from)) (void)waiter->tx.send(std::move(packet));
      co_return Result<void>{};
    case tunnel::PacketType::RelayHandshake:
      logger().debug("handle_relay_msg1 from {}", from);
      co_return co_await handle_relay_msg1(std::move(packet));
    default:
      co_return Result<void>{};
  }
}

// --- per-peer state

std::shared_ptr<Guarded<RelayPeerMap::PeerState>> RelayPeerMap::peer_state(uint32_t peer) {
  return peer_states_.get_or_insert(peer, [&] {
    PeerState s;
    s.last_active = clock_->now();
    return std::make_shared<Guarded<PeerState>>(s);
  });
}

void RelayPeerMap::touch(uint32_t peer) {
  peer_state(peer)->with([&](PeerState& s) { s.last_active = clock_->now(); });
}

void RelayPeerMap::reset_peer_state(uint32_t peer) {
  peer_state(peer)->with([](PeerState& s) {
    s.backoff_until.reset();
    s.fail_count = 0;
  });
}

void RelayPeerMap::record_failure(uint32_t peer, async::Duration backoff) {
  peer_state(peer)->with([&](PeerState& s) {
    if (s.fail_count != UINT32_MAX) ++s.fail_count;
    s.backoff_until = clock_->now() + backoff;
  });
}

bool RelayPeerMap::in_backoff(uint32_t peer) {
  return peer_state(peer)->with([&](const PeerState& s) { return s.backoff_until && *s.backoff_until > clock_->now(); });
}

void RelayPeerMap::evict_idle_peers() {
  const auto cutoff = clock_->now() - kIdleTimeout;
  std::vector<uint32_t> idle;
  peer_states_.for_each([&](uint32_t peer, const auto& state) {
    if (state->with([](const PeerState& s) { return s.last_active; }) < cutoff) idle.push_back(peer);
  });
  for (uint32_t peer : idle) {
    peer_states_.erase(peer);
    handshake_waiters_.erase(peer);
    handshake_locks_.erase(peer);
    pending_packets_.erase(peer);
  }
  // Remembered msg1 ids outlive idleness by design; only their age counts.
  const auto seen_cutoff = clock_->now() - kReplayWindow;
  seen_conn_ids_.remove_if([&](uint32_t, const auto& seen) {
    return seen->with([&](auto& q) {
      while (!q.empty() && q.front().at <= seen_cutoff) q.pop_front();
      return q.empty();
    });
  });
  shrink_if_sparse(peer_states_);
  shrink_if_sparse(handshake_waiters_);
  shrink_if_sparse(handshake_locks_);
  shrink_if_sparse(pending_packets_);
}

// --- keys

Result<std::vector<uint8_t>> RelayPeerMap::get_remote_static_pubkey(uint32_t peer) const {
  auto info = p_.peer_map->get_route_peer_info(peer);
  if (!info) return make_error("route peer info not found");
  if (info->noise_static_pubkey.empty()) return make_error("remote static pubkey not found");
  return std::move(info->noise_static_pubkey);
}

Result<StaticKeypair> RelayPeerMap::load_local_static_key() const {
  auto config = p_.ctx->config().get_secure_mode();
  if (!config) return make_error("secure mode config not set");
  auto decode32 = [](const std::optional<std::string>& text) -> Result<crypto::SecureBytes> {
    if (!text) return make_error("not set");
    auto bytes = crypto::base64_decode(*text);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() != 32) return make_error(fmt::format("expected 32 bytes, got {}", bytes->size()));
    return bytes;
  };
  auto priv = decode32(config->local_private_key);
  if (!priv) return make_error("invalid private key: " + priv.error().full_text());
  StaticKeypair kp;
  kp.private_key.assign(*priv);
  kp.public_key = crypto::x25519_public(kp.private_key);
  if (config->local_public_key) {
    auto pub = decode32(config->local_public_key);
    if (!pub) return make_error("invalid public key: " + pub.error().full_text());
    // A public key that is not ours would make every peer refuse us.
    if (!std::equal(pub->begin(), pub->end(), kp.public_key.begin())) {
      return make_error("invalid public key: does not match the private key");
    }
  }
  return kp;
}

}  // namespace tessarin::peers
