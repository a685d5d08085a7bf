// The client half of the handshake on a dialled tunnel: Noise XX when the
// node's secure mode is on, else legacy. The client checks the server
// before message 3, which carries its own proof and digest.

#include "base/log.h"
#include "base/log_span.h"
#include "base/uuid.h"
#include "crypto/base64.h"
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

constexpr std::string_view kAuthFailed = "authentication failed: invalid proof and unknown credential";

// The key configured for the peer whose URL is the tunnel's remote URL.
CoreResult<std::optional<crypto::Key32>> pinned_server_key(const node::GlobalCtx& ctx,
                                                           const std::optional<tunnel::TunnelInfo>& info) {
  if (!info || !info->remote_addr) return std::nullopt;
  for (const auto& peer : ctx.config().get_peers()) {
    if (peer.uri.str() != info->remote_addr->str() || !peer.peer_public_key) continue;
    auto bytes = crypto::base64_decode(*peer.peer_public_key);
    if (!bytes) return core_error(CoreError::anyhow("base64 decode failed: " + bytes.error().full_text()));
    if (bytes->size() != 32) return core_error(CoreError::anyhow(fmt::format("invalid key length: {}", bytes->size())));
    crypto::Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<CoreResult<void>> PeerConn::do_handshake_as_client() {
  const log::Span span(logger(), spdlog::level::trace, "do_handshake_as_client",
                       [&] { return "self=" + debug_string(); });
  if (secure_mode_ && secure_mode_->enabled) co_return co_await client_noise();
  co_return co_await client_legacy();
}

boost::asio::awaitable<CoreResult<void>> PeerConn::client_legacy() {
  const auto& ctx = *deps_.ctx;
  const auto own_network = ctx.get_network_identity().network_name;
  if (auto r = co_await send_handshake_request(*this, true, own_network, {.awaits = true}); !r) co_return r;
  auto packet = co_await wait_handshake_packet(*this, uint8_t(tunnel::PacketType::HandShake));
  if (!packet) co_return std::unexpected(packet.error());
  auto rsp = proto::decode<pr::HandshakeRequest>(packet->payload());
  if (!rsp) co_return core_error(CoreError::wait_resp("decode handshake response error: " + rsp.error().text()));
  count_control_rx(ctx, own_network, packet->size());
  if (rsp->network_secret_digest.size() != 32) {
    co_return core_error(CoreError::wait_resp("invalid network secret digest"));
  }
  if (expected_peer_id_ && rsp->my_peer_id != *expected_peer_id_) {
    co_return core_error(CoreError::wait_resp("peer_id mismatch"));
  }
  HandshakeAccess::finish(*this, std::move(*rsp), std::nullopt, true);
  co_return check_peer_id_conflict(*this);
}

boost::asio::awaitable<CoreResult<void>> PeerConn::client_noise() {
  const auto& ctx = *deps_.ctx;
  auto& store = *deps_.sessions;
  const auto own = ctx.get_network_identity();
  const bool has_secret = has_network_secret(own);

  // 1. Keys, and the server key pinned for this URL.
  auto kp = local_static_keypair(*this);
  if (!kp) co_return std::unexpected(kp.error());
  auto pinned = pinned_server_key(ctx, tunnel_info_);
  if (!pinned) co_return std::unexpected(pinned.error());
  auto hs = crypto::NoiseHandshake::initiator(crypto::NoisePattern::XX, as_bytes(crypto::kNoiseXxPrologue),
                                              kp->private_key);
  if (!hs) co_return core_error(CoreError::noise(hs.error().full_text()));

  // 2. Message 1.
  const auto a_conn_id = proto::uuid_to_pb(random_uuid());
  pr::PeerConnNoiseMsg1Pb msg1;
  msg1.version = kHandshakeVersion;
  msg1.a_network_name = own.network_name;
  if (expected_peer_id_) {
    if (auto s = store.get({*expected_peer_id_, own.network_name}); s && s->dg().usable()) {
      msg1.a_session_generation = s->dg().generation();
    }
  }
  msg1.a_conn_id = a_conn_id;
  msg1.client_encryption_algorithm = my_encrypt_algo_;
  msg1.features.emplace_back(kSuperPacketFeature);
  if (auto r = co_await send_noise_msg(*this, *hs, msg1, tunnel::PacketType::NoiseHandshakeMsg1, get_my_peer_id(), 0,
                                       own.network_name, {.awaits = true});
      !r) {
    co_return r;
  }
  const auto h1 = hs->handshake_hash();

  // 3. Message 2.
  auto p2 = co_await wait_handshake_packet(*this, uint8_t(tunnel::PacketType::NoiseHandshakeMsg2));
  if (!p2) co_return std::unexpected(p2.error());
  const uint32_t server_id = p2->try_peer_manager_header()->from_peer_id();
  if (expected_peer_id_ && server_id != *expected_peer_id_) co_return core_error(CoreError::wait_resp("peer_id mismatch"));
  auto msg2 = decode_handshake_message<pr::PeerConnNoiseMsg2Pb>(*hs, *p2, tunnel::PacketType::NoiseHandshakeMsg2);
  if (!msg2) co_return std::unexpected(msg2.error());
  auto root_key = take_root_key_32(msg2->root_key_32);
  count_control_rx(ctx, own.network_name, p2->size());
  if (msg2->a_conn_id_echo != a_conn_id) co_return core_error(CoreError::wait_resp("noise msg2 conn_id_echo mismatch"));
  if (msg2->action < 0 || msg2->action >= 3) co_return core_error(CoreError::wait_resp("invalid session action"));
  const bool same_network = msg2->b_network_name == own.network_name;
  if (same_network && msg2->role_hint != 1) {
    co_return core_error(CoreError::wait_resp("role_hint must be 1 when network_name is same"));
  }

  // 4. The server proves itself before anything of ours that is secret
  // leaves: by its pinned or trusted key, or by a proof of the secret.
  const auto remote_static = hs->remote_static();
  if (*pinned && (!remote_static || *remote_static != **pinned)) co_return core_error(CoreError::wait_resp(std::string(kAuthFailed)));
  const bool key_trusted =
      remote_static && (*pinned || is_pubkey_trusted_or_own_credential(ctx, *remote_static, own.network_name,
                                                                        deps_.unix_now()));
  bool proof_ok = false;
  if (msg2->role_hint == 1 && has_secret && msg2->secret_proof_32) {
    if (auto mac = secret_proof_mac(ctx, h1)) proof_ok = mac->verify(*msg2->secret_proof_32);
  }
  if (msg2->role_hint == 1 && has_secret && !proof_ok && !key_trusted) {
    co_return core_error(CoreError::wait_resp(std::string(kAuthFailed)));
  }

  // 5. Apply the server's answer, one initiator handshake per key at a time.
  const SessionKey key{server_id, own.network_name};
  auto lock = co_await store.lock_handshake(key, HandshakeRole::Initiator);
  std::optional<crypto::ByteSpan> root_span;
  if (root_key) root_span = root_key->span();
  if (auto r = apply_initiator_action(store, key, SessionAction(msg2->action), msg2->b_session_generation, root_span,
                                      msg2->initial_epoch, my_encrypt_algo_, msg2->server_encryption_algorithm,
                                      remote_static);
      !r) {
    co_return core_error(CoreError::anyhow(r.error().full_text()));
  }

  // 6. Message 3.
  const auto h2 = hs->handshake_hash();
  pr::PeerConnNoiseMsg3Pb msg3;
  msg3.a_conn_id_echo = a_conn_id;
  msg3.b_conn_id_echo = msg2->b_conn_id;
  msg3.secret_digest.assign(32, 0);
  if (has_secret) {
    if (auto mac = secret_proof_mac(ctx, h2)) {
      auto tag = mac->finish();
      msg3.secret_proof_32.emplace(tag.begin(), tag.end());
    }
    if (auto d = own.effective_digest()) msg3.secret_digest.assign(d->begin(), d->end());
  }
  // The server repeats message 2 while message 3 has not come: it gets
  // message 3 again (from the receive loop, once this handshake is done).
  if (auto r = co_await send_noise_msg(*this, *hs, msg3, tunnel::PacketType::NoiseHandshakeMsg3, get_my_peer_id(),
                                       server_id, own.network_name, {.answers = &*p2});
      !r) {
    co_return r;
  }

  // 7. Result.
  auto level = pr::SecureAuthLevel::EncryptedUnauthenticated;
  if (msg2->role_hint == 1) {
    if (proof_ok) {
      level = pr::SecureAuthLevel::NetworkSecretConfirmed;
    } else if (key_trusted) {
      level = pr::SecureAuthLevel::PeerVerified;
    }
  }
  NoiseHandshakeResult result;
  result.peer_id = server_id;
  result.session = store.get(key);
  result.secure_auth_level = level;
  result.peer_identity_type = classify_peer_identity(own.network_name, level, same_network,
                                                     msg2->secret_proof_32.has_value(),
                                                     !same_network || msg2->role_hint != 1);
  result.remote_network_name = msg2->b_network_name;
  result.secret_digest.assign(32, 0);
  if (level == pr::SecureAuthLevel::NetworkSecretConfirmed) result.secret_digest = msg3.secret_digest;
  result.remote_encrypt_algo = msg2->server_encryption_algorithm;
  result.remote_features = known_features(msg2->features);
  co_return HandshakeAccess::finish_noise(*this, std::move(result), *kp, *hs, true);
}

}  // namespace tessarin::peers
