// The relay initiator: the background task that makes a session with a peer
// reached through relays, retrying with back-off, and one Noise IK attempt.
//
// The task holds only a weak reference to its map while it waits; the map's
// end closes the reply waiter and ends the wait as canceled.

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/timeout.h"
#include "base/log.h"
#include "base/uuid.h"
#include "crypto/labels.h"
#include "crypto/noise.h"
#include "peers/machines/handshake_noise.h"
#include "peers/relay/relay_messages.h"
#include "peers/relay/relay_peer_map.h"
#include "proto/codec.h"
#include "proto/convert.h"

TESSARIN_LOGGER("tessarin::peers::relay_peer_map")

namespace tessarin::peers {
namespace asio = boost::asio;
namespace pr = pb::peer_rpc;

namespace {

constexpr int kAttempts = 3;
constexpr auto kBaseBackoff = std::chrono::milliseconds(200);

// Ends the task when its map has gone.
Result<std::shared_ptr<RelayPeerMap>> lock_map(const std::weak_ptr<RelayPeerMap>& weak) {
  if (auto map = weak.lock()) return map;
  return make_error("relay handshake canceled");
}

Result<crypto::Key32> as_key32(uint32_t peer, const std::vector<uint8_t>& key) {
  crypto::Key32 out{};
  if (key.size() != out.size()) {
    return make_error(fmt::format("remote static pubkey of peer {} has {} bytes", peer, key.size()));
  }
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

}  // namespace

asio::awaitable<Result<void>> RelayPeerMap::handshake_session(std::weak_ptr<RelayPeerMap> weak, HandshakePermit permit,
                                                              uint32_t dst, NextHopPolicy policy) {
  (void)permit;  // held until the task ends
  std::shared_ptr<async::Clock> clock;
  {
    auto map = lock_map(weak);
    if (!map) co_return std::unexpected(map.error());
    auto& m = **map;
    clock = m.clock_;
    if (auto session = m.get_session(dst)) {
      co_await m.flush_pending_packets(dst, std::move(session));
      co_return Result<void>{};
    }
    if (m.in_backoff(dst)) {
      m.drop_pending(dst);
      co_return make_error("relay handshake backoff");
    }
  }

  Result<void> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    last = co_await handshake_session_once(weak, dst, policy);
    auto map = lock_map(weak);
    if (!map) co_return std::unexpected(map.error());
    auto& m = **map;
    if (last) {
      m.reset_peer_state(dst);
      if (auto session = m.get_session(dst)) co_await m.flush_pending_packets(dst, std::move(session));
      co_return Result<void>{};
    }
    const auto backoff = kBaseBackoff * (1 << attempt);
    m.record_failure(dst, backoff);
    if (attempt + 1 == kAttempts) {
      m.drop_pending(dst);
      break;
    }
    map->reset();  // not held across the sleep
    co_await clock->sleep_for(backoff);
  }
  co_return last;
}

asio::awaitable<Result<RelayPeerMap::Msg1Sent>> RelayPeerMap::send_msg1(std::weak_ptr<RelayPeerMap> weak,
                                                                         uint32_t dst, NextHopPolicy policy) {
  auto map = lock_map(weak);
  if (!map) co_return std::unexpected(map.error());
  auto& m = **map;
  auto keys = m.load_local_static_key();
  if (!keys) co_return std::unexpected(keys.error());
  auto remote = m.get_remote_static_pubkey(dst);
  if (!remote) co_return std::unexpected(remote.error());
  auto remote_key = as_key32(dst, *remote);
  if (!remote_key) co_return std::unexpected(remote_key.error());
  auto hs = crypto::NoiseHandshake::initiator(crypto::NoisePattern::IK, as_bytes(crypto::kNoiseIkPrologue),
                                              keys->private_key, *remote_key);
  if (!hs) co_return std::unexpected(hs.error());

  pr::RelayNoiseMsg1Pb msg1;
  msg1.version = kHandshakeVersion;
  if (auto s = m.get_session(dst)) msg1.a_session_generation = s->dg().generation();
  auto sent_from = m.p_.session_store->get(m.session_key(dst));
  const uint64_t sent_version = sent_from ? sent_from->dg().version() : 0;
  const auto a_conn_id = proto::uuid_to_pb(random_uuid());
  msg1.a_conn_id = a_conn_id;
  msg1.client_encryption_algorithm = m.my_algo_;
  auto wire = write_relay_msg1(*hs, msg1);
  if (!wire) co_return std::unexpected(wire.error());

  const uint64_t attempt = m.next_attempt_.fetch_add(1);
  Msg1Sent sent{m.clock_,  std::move(*hs), m.insert_waiter(dst, attempt), *remote_key, a_conn_id, attempt,
                sent_from, sent_version};
  if (auto r = co_await m.send_handshake_packet(dst, *wire, tunnel::PacketType::RelayHandshake, policy); !r) {
    m.remove_waiter(dst, attempt);
    co_return std::unexpected(r.error());
  }
  co_return std::move(sent);
}

asio::awaitable<Result<void>> RelayPeerMap::handshake_session_once(std::weak_ptr<RelayPeerMap> weak, uint32_t dst,
                                                                   NextHopPolicy policy) {
  logger().trace("handshake_session_once{{dst_peer_id={}}}", dst);
  auto sent = co_await send_msg1(weak, dst, policy);
  if (!sent) co_return std::unexpected(sent.error());
  auto& pending = *sent;

  auto reply = co_await async::with_timeout(*pending.clock, pending.rx.recv(), kHandshakeWaitTimeout);
  auto map = lock_map(weak);
  if (!map) co_return std::unexpected(map.error());
  auto& m = **map;
  m.remove_waiter(dst, pending.attempt);
  if (!reply) {
    if (reply.error().code == async::Errc::timed_out) co_return make_error("relay handshake timeout");
    co_return make_error("relay handshake canceled");
  }

  auto msg2 = read_relay_msg2(pending.hs, *reply);
  if (!msg2) co_return std::unexpected(msg2.error());
  auto root_key = take_root_key_32(msg2->root_key_32);
  if (msg2->a_conn_id_echo != pending.a_conn_id) co_return make_error("relay msg2 conn_id_echo mismatch");
  if (msg2->action < 0 || msg2->action >= 3) co_return make_error("invalid session action");

  const auto key = m.session_key(dst);
  auto store = m.p_.session_store;
  const std::string my_algo = m.my_algo_;
  map->reset();  // not held across the lock wait
  auto lock = co_await store->lock_handshake(key, HandshakeRole::Initiator);
  // Another handshake settled the session meanwhile: this answer was
  // computed against an older one, and its key would replace the settled key
  // on our side only.
  if (auto now = store->get(key); now != pending.sent_from || (now && now->dg().version() != pending.sent_version)) {
    co_return make_error("session changed during handshake");
  }
  std::optional<crypto::ByteSpan> root_span;
  if (root_key) root_span = root_key->span();
  co_return apply_initiator_action(*store, key, SessionAction(msg2->action), msg2->b_session_generation, root_span,
                                   msg2->initial_epoch, my_algo, msg2->server_encryption_algorithm, pending.remote_key);
}

async::OneShotReceiver<tunnel::ZCPacket> RelayPeerMap::insert_waiter(uint32_t dst, uint64_t attempt) {
  auto [tx, rx] = async::make_oneshot<tunnel::ZCPacket>();
  handshake_waiters_.insert_or_assign(dst, std::make_shared<Waiter>(Waiter{attempt, std::move(tx)}));
  return std::move(rx);
}

void RelayPeerMap::remove_waiter(uint32_t dst, uint64_t attempt) {
  // Only our own: a newer attempt may have replaced it.
  if (auto w = handshake_waiters_.get(dst); w && w->attempt == attempt) handshake_waiters_.erase(dst);
}

}  // namespace tessarin::peers
