// The relay responder: answers a peer's Noise IK msg1 with msg2 and the
// session it agreed. The session is staged and committed by compare-and-set;
// msg1 ids already answered within the replay window are ignored, and the
// key offered waits until the peer uses it, so a replayed msg1 can neither
// move the key under a live session nor stand in for one.

#include <algorithm>

#include <fmt/format.h>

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

Result<void> check_initiator_key(uint32_t from, const std::vector<uint8_t>& expected,
                                 const std::optional<crypto::Key32>& remote_static) {
  const size_t got_len = remote_static ? remote_static->size() : 0;
  if (!remote_static || !std::equal(expected.begin(), expected.end(), remote_static->begin(), remote_static->end())) {
    return make_error(fmt::format("responder: initiator static pubkey mismatch for peer {}, expected {} bytes, "
                                  "got {} bytes",
                                  from, expected.size(), got_len));
  }
  return {};
}

Result<ResponderOutcome> commit_held_session(PeerSessionStore& store, const SessionKey& key,
                                             const pr::RelayNoiseMsg1Pb& msg1, const std::string& my_algo,
                                             const std::optional<crypto::Key32>& remote_static) {
  auto staged = stage_responder_session(store, key, msg1.a_session_generation, my_algo,
                                        msg1.client_encryption_algorithm, remote_static);
  if (!staged) return std::unexpected(staged.error());
  // Nothing in msg1 proves it fresh, and remembered ids expire (or went
  // with a restart): a new key replaces the working one, or makes a session
  // at all, only once the initiator is seen using it.
  staged->hold_until_used = true;
  return commit_responder_session(store, *staged, remote_static);
}

// msg2 tells the initiator what the commit did, sealed by the handshake.
Result<std::vector<uint8_t>> write_msg2(crypto::NoiseHandshake& hs, const ResponderOutcome& outcome,
                                        const pr::RelayNoiseMsg1Pb& msg1, const std::string& my_algo) {
  pr::RelayNoiseMsg2Pb msg2;
  msg2.action = int32_t(outcome.action);
  msg2.b_session_generation = outcome.generation;
  if (outcome.root_key) msg2.root_key_32.emplace(outcome.root_key->span().begin(), outcome.root_key->span().end());
  msg2.initial_epoch = outcome.initial_epoch;
  msg2.b_conn_id = proto::uuid_to_pb(random_uuid());
  msg2.a_conn_id_echo = msg1.a_conn_id;
  msg2.server_encryption_algorithm = my_algo;
  crypto::SecureBytes msg2_plain(proto::encoded_len(msg2));
  proto::encode_raw(pr::RelayNoiseMsg2Pb::message_info(), &msg2, msg2_plain.data());
  (void)take_root_key_32(msg2.root_key_32);  // wipes the copy
  auto reply = hs.write_message(crypto::ByteSpan(msg2_plain.data(), msg2_plain.size()));
  if (!reply) return make_error("noise write msg2 failed: " + reply.error().full_text());
  return std::move(*reply);
}

}  // namespace

asio::awaitable<Result<void>> RelayPeerMap::handle_relay_msg1(tunnel::ZCPacket packet) {
  const uint32_t from = packet.try_peer_manager_header()->from_peer_id();

  // 1. Both sides started at once: the smaller id stays initiator.
  const bool racing = handshake_waiters_.get(from) != nullptr;
  if (racing && from >= p_.my_peer_id) {
    logger().debug("bidirectional handshake race: keeping initiator role due to smaller peer_id{{remote_peer_id={} "
                   "my_peer_id={}}}",
                   from, p_.my_peer_id);
    co_return make_error("bidirectional handshake race: we are initiator");
  }

  // 2-5. Our key, the Noise responder, msg1.
  auto keys = load_local_static_key();
  if (!keys) co_return std::unexpected(keys.error());
  auto opened = open_relay_msg1(packet, *keys);
  if (!opened) co_return std::unexpected(opened.error());
  auto& [hs, msg1] = *opened;
  const auto wire = packet.payload();

  // 6-8. The initiator must be who the route says.
  const auto remote_static = hs.remote_static();
  auto expected = get_remote_static_pubkey(from);
  if (!expected) co_return std::unexpected(expected.error());
  if (auto r = check_initiator_key(from, *expected, remote_static); !r) co_return r;

  // An authentic msg1 seen before is a replay: answering it again would
  // move the session to a key its initiator no longer waits for.
  if (!remember_conn_id(from, relay_msg1_identity(msg1, wire))) co_return make_error("relay msg1 replayed");

  // The race's yield waits until msg1 is known authentic and fresh, so a
  // replay cannot cancel our own attempt.
  if (racing) {
    logger().debug("bidirectional handshake race: yielding initiator role to smaller peer_id{{remote_peer_id={} "
                   "my_peer_id={}}}",
                   from, p_.my_peer_id);
    handshake_waiters_.erase(from);
  }

  // 9. Stage and commit the session (compare-and-set against the store).
  auto outcome = commit_held_session(*p_.session_store, session_key(from), msg1, my_algo_, remote_static);
  if (!outcome) co_return std::unexpected(outcome.error());

  // 10. msg2.
  auto reply = write_msg2(hs, *outcome, msg1, my_algo_);
  if (!reply) co_return std::unexpected(reply.error());

  // 11-13. Clear the back-off, answer by the least-hop route, flush (a held
  // Create's packets wait until the initiator's first packet opens).
  reset_peer_state(from);
  if (auto r = co_await send_handshake_packet(from, *reply, tunnel::PacketType::RelayHandshakeAck,
                                              NextHopPolicy::LeastHop);
      !r) {
    co_return r;
  }
  if (outcome->session->dg().usable()) co_await flush_pending_packets(from, outcome->session);
  co_return Result<void>{};
}

bool RelayPeerMap::remember_conn_id(uint32_t peer, std::vector<uint8_t> id) {
  const auto now = clock_->now();
  auto seen = seen_conn_ids_.get_or_insert(peer, [] { return std::make_shared<Guarded<std::deque<SeenConnId>>>(); });
  return seen->with([&](auto& q) {
    while (!q.empty() && q.front().at + kReplayWindow <= now) q.pop_front();
    if (std::any_of(q.begin(), q.end(), [&](const SeenConnId& s) { return s.id == id; })) return false;
    if (q.size() >= kMaxRememberedConnIds) q.pop_front();
    q.push_back({std::move(id), now});
    return true;
  });
}

}  // namespace tessarin::peers
