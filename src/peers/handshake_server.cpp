// The server half of the handshake on an accepted tunnel: legacy (one
// request each way) or Noise XX (three messages). The Noise responder
// stages its session answer without touching the store and commits it only
// after message 3 proved the client: a fresh key is all an unproven client
// ever sees.

#include "async/timeout.h"
#include "base/log.h"
#include "base/log_span.h"
#include "base/uuid.h"
#include "crypto/labels.h"
#include "crypto/noise.h"
#include "peers/handshake_common.h"
#include "peers/handshake_noise.h"
#include "proto/codec.h"
#include "proto/convert.h"

namespace tessarin::peers {

TESSARIN_LOGGER("tessarin::peers::peer_conn")

namespace pr = pb::peer_rpc;

namespace {

// Legacy: the identities are equal when names and digests are (two absent
// digests count as equal).
bool same_identity(const config::NetworkIdentity& own, const pr::HandshakeRequest& req) {
  if (own.network_name != req.network_name) return false;
  auto d = own.effective_digest();
  if (!d) return false;  // the peer always sends 32 bytes
  return std::equal(d->begin(), d->end(), req.network_secret_digest.begin(), req.network_secret_digest.end());
}

}  // namespace

boost::asio::awaitable<CoreResult<void>> PeerConn::do_handshake_as_server_ext(
    ServerHandshakeHost& host, std::optional<std::string>& out_foreign_network) {
  const log::Span span(logger(), spdlog::level::trace, "do_handshake_as_server_ext",
                       [&] { return "self=" + debug_string(); });
  auto first = co_await wait_handshake_packet(*this, kAnyPacketType);
  if (!first) co_return std::unexpected(first.error());
  auto h = first->try_peer_manager_header();
  if (!h) co_return core_error(CoreError::wait_resp("first packet must have peer manager header"));
  const uint8_t type = h->packet_type();
  if (secure_mode_ && secure_mode_->enabled && type == uint8_t(tunnel::PacketType::NoiseHandshakeMsg1)) {
    co_return co_await server_noise(host, out_foreign_network, std::move(*first));
  }
  if (type != uint8_t(tunnel::PacketType::HandShake)) {
    co_return core_error(CoreError::wait_resp(fmt::format("unexpected packet type during handshake: {}", type)));
  }
  co_return co_await server_legacy(host, out_foreign_network, std::move(*first));
}

boost::asio::awaitable<CoreResult<void>> PeerConn::do_handshake_as_server(ServerHandshakeHost& host) {
  std::optional<std::string> ignored;
  co_return co_await do_handshake_as_server_ext(host, ignored);
}

boost::asio::awaitable<CoreResult<void>> PeerConn::server_legacy(ServerHandshakeHost& host,
                                                                  std::optional<std::string>& out_network,
                                                                  tunnel::ZCPacket packet) {
  auto req = proto::decode<pr::HandshakeRequest>(packet.payload());
  if (!req) co_return core_error(CoreError::wait_resp("decode handshake response error: " + req.error().text()));
  if (req->network_secret_digest.size() != 32) {
    co_return core_error(CoreError::wait_resp("invalid network secret digest"));
  }
  if (auto r = assign_peer_id_for_network(host, out_network, *this, req->network_name); !r) {
    co_return std::unexpected(r.error());
  }
  // What anyone may send: its text only at trace.
  if (logger().should_log(spdlog::level::trace)) logger().trace("handshake request: {}", proto::debug_text(*req));
  const auto& ctx = *deps_.ctx;
  count_control_rx(ctx, kUnauthenticatedLabel, packet.size());
  const std::string client_network = req->network_name;
  const bool same = same_identity(ctx.get_network_identity(), *req);
  HandshakeAccess::finish(*this, std::move(*req), std::nullopt, false);
  // A client whose answer got lost repeats its request: the receive loop
  // answers it again with this one.
  if (auto r = co_await send_handshake_request(*this, same, std::string(kUnauthenticatedLabel), {.answers = &packet});
      !r) {
    co_return r;
  }
  co_return check_peer_id_conflict(*this);
}

boost::asio::awaitable<CoreResult<void>> PeerConn::server_noise(ServerHandshakeHost& host,
                                                                 std::optional<std::string>& out_network,
                                                                 tunnel::ZCPacket packet) {
  const auto& ctx = *deps_.ctx;
  auto kp = local_static_keypair(*this);
  if (!kp) co_return std::unexpected(kp.error());
  auto hs = crypto::NoiseHandshake::responder(crypto::NoisePattern::XX, as_bytes(crypto::kNoiseXxPrologue),
                                              kp->private_key);
  if (!hs) co_return core_error(CoreError::noise(hs.error().full_text()));

  // Message 1.
  const uint32_t client_id = packet.try_peer_manager_header()->from_peer_id();
  auto msg1 = decode_handshake_message<pr::PeerConnNoiseMsg1Pb>(*hs, packet, tunnel::PacketType::NoiseHandshakeMsg1);
  if (!msg1) co_return std::unexpected(msg1.error());
  const std::string client_network = msg1->a_network_name;
  count_control_rx(ctx, kUnauthenticatedLabel, packet.size());
  if (auto r = assign_peer_id_for_network(host, out_network, *this, client_network); !r) {
    co_return std::unexpected(r.error());
  }

  const auto own = ctx.get_network_identity();
  const bool same_network = client_network == own.network_name;
  const uint32_t role_hint = same_network ? 1 : 2;
  std::optional<std::vector<uint8_t>> proof;
  if (same_network) {
    const auto h1 = hs->handshake_hash();
    if (auto mac = secret_proof_mac(ctx, h1)) {
      auto tag = mac->finish();
      proof.emplace(tag.begin(), tag.end());
    }
  }
  const std::string server_algo = ctx.get_flags().encryption_algorithm;

  // One responder handshake per peer and network at a time, so that the
  // peer's own concurrent connections do not stage from the same state; the
  // answer is staged, not applied. Nobody is authenticated yet and anyone
  // may name any peer id: a waiter gives up after kResponderLockWait and
  // goes on without the lock (the commit's compare-and-set still settles a
  // race), so strangers stalling in the lock cannot queue the peer's own
  // handshakes.
  const SessionKey key{client_id, client_network};
  std::optional<HandshakeLock> lock;
  {
    auto& clock = *ctx.clock();
    auto got = co_await async::with_deadline(clock, deps_.sessions->lock_handshake(key, HandshakeRole::Responder),
                                             clock.now() + kResponderLockWait);
    if (got) lock.emplace(std::move(*got));
  }
  auto staged = stage_responder_session(*deps_.sessions, key, msg1->a_session_generation, server_algo,
                                        msg1->client_encryption_algorithm, std::nullopt);
  if (!staged) co_return core_error(CoreError::anyhow(staged.error().full_text()));

  // Message 2.
  const auto b_conn_id = proto::uuid_to_pb(random_uuid());
  pr::PeerConnNoiseMsg2Pb msg2;
  msg2.b_network_name = own.network_name;
  msg2.role_hint = role_hint;
  msg2.action = int32_t(staged->outcome.action);
  msg2.b_session_generation = staged->outcome.generation;
  if (staged->outcome.root_key) {
    const auto root = staged->outcome.root_key->span();
    msg2.root_key_32.emplace(root.begin(), root.end());
  }
  msg2.initial_epoch = staged->outcome.initial_epoch;
  msg2.b_conn_id = b_conn_id;
  msg2.a_conn_id_echo = msg1->a_conn_id;
  msg2.secret_proof_32 = std::move(proof);
  msg2.server_encryption_algorithm = server_algo;
  msg2.features.emplace_back(kSuperPacketFeature);
  // Sent again while message 3 has not come, and to a repeat of message 1:
  // the same bytes, so a repeat never stages or answers anything new.
  auto sent = co_await send_noise_msg(*this, *hs, msg2, tunnel::PacketType::NoiseHandshakeMsg2, get_my_peer_id(),
                                      client_id, std::string(kUnauthenticatedLabel),
                                      {.answers = &packet, .awaits = true});
  if (msg2.root_key_32) crypto::wipe(msg2.root_key_32->data(), msg2.root_key_32->size());
  if (!sent) co_return std::unexpected(sent.error());
  const auto h2 = hs->handshake_hash();

  // Message 3.
  auto p3 = co_await wait_handshake_packet(*this, uint8_t(tunnel::PacketType::NoiseHandshakeMsg3));
  if (!p3) co_return std::unexpected(p3.error());
  count_control_rx(ctx, kUnauthenticatedLabel, p3->size());
  auto msg3 = decode_handshake_message<pr::PeerConnNoiseMsg3Pb>(*hs, *p3, tunnel::PacketType::NoiseHandshakeMsg3);
  if (!msg3) co_return std::unexpected(msg3.error());
  if (msg3->a_conn_id_echo != msg1->a_conn_id) co_return core_error(CoreError::wait_resp("noise msg3 a_conn_id mismatch"));
  if (msg3->b_conn_id_echo != b_conn_id) co_return core_error(CoreError::wait_resp("noise msg3 b_conn_id mismatch"));
  if (msg3->secret_digest.size() != 32) co_return core_error(CoreError::wait_resp("invalid network secret digest"));

  const auto remote_static = hs->remote_static();
  if (remote_static && staged->seen) {
    if (auto pinned = staged->seen->peer_static(); pinned && *pinned != *remote_static) {
      co_return core_error(CoreError::anyhow("peer static pubkey mismatch"));
    }
  }
  auto level = pr::SecureAuthLevel::EncryptedUnauthenticated;
  if (role_hint == 1) {
    ClientAuthInput in;
    if (msg3->secret_proof_32) in.proof = crypto::ByteSpan(*msg3->secret_proof_32);
    in.challenge = h2;
    in.remote_static = remote_static;
    in.has_secret = has_network_secret(own);
    in.network = client_network;
    auto verified = verify_client_auth(*this, in);
    if (!verified) co_return std::unexpected(verified.error());
    level = *verified;
  }

  // The client is proven: install and pin in one step, unless another
  // handshake changed the session meanwhile.
  auto committed = commit_responder_session(*deps_.sessions, *staged, remote_static);
  if (!committed) co_return core_error(CoreError::anyhow(committed.error().full_text()));

  NoiseHandshakeResult result;
  result.peer_id = client_id;
  result.session = committed->session;
  result.secure_auth_level = level;
  result.peer_identity_type =
      classify_peer_identity(client_network, level, same_network, msg3->secret_proof_32.has_value(), false);
  result.remote_network_name = client_network;
  result.secret_digest = msg3->secret_digest;
  if (msg3->secret_proof_32) {
    result.client_secret_proof = ClientSecretProof{{h2.begin(), h2.end()}, *msg3->secret_proof_32};
  }
  result.remote_encrypt_algo = msg1->client_encryption_algorithm;
  result.remote_features = known_features(msg1->features);
  co_return HandshakeAccess::finish_noise(*this, std::move(result), *kp, *hs, false);
}

}  // namespace tessarin::peers
