#include "peers/handshake_common.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/errors.h"
#include "async/timeout.h"
#include "async/yield.h"
#include "base/log.h"
#include "crypto/base64.h"
#include "peers/conn_filter.h"
#include "proto/codec.h"

namespace tessarin::peers {

TESSARIN_LOGGER("tessarin::peers::peer_conn")

namespace pr = pb::peer_rpc;

Result<StaticKeypair> decode_static_keypair(const config::SecureModeConfig& config) {
  if (!config.local_private_key) return make_error("local private key is not set");
  auto priv = crypto::base64_decode(*config.local_private_key);
  if (!priv) return make_error("failed to decode private key: " + priv.error().full_text());
  if (priv->size() != 32) return make_error(fmt::format("invalid private key length: {}", priv->size()));
  StaticKeypair kp;
  kp.private_key.assign(*priv);
  kp.public_key = crypto::x25519_public(kp.private_key);
  if (config.local_public_key) {
    auto pub = crypto::base64_decode(*config.local_public_key);
    if (!pub || pub->size() != 32 || !std::equal(pub->begin(), pub->end(), kp.public_key.begin())) {
      return make_error("local public key does not match the private key");
    }
  }
  return kp;
}

bool HandshakeAccess::has_info(const PeerConn& c) {
  std::lock_guard lock(c.mu_);
  return c.info_.has_value();
}

void HandshakeAccess::finish(PeerConn& c, pr::HandshakeRequest info, std::optional<NoiseHandshakeResult> noise,
                             bool is_client) {
  const uint32_t peer_id = info.my_peer_id;
  std::shared_ptr<PeerSession> session = noise ? noise->session : nullptr;
  {
    std::lock_guard lock(c.mu_);
    c.info_ = std::move(info);
    c.noise_ = std::move(noise);
  }
  c.is_client_.store(is_client);
  {
    std::lock_guard lock(c.mu_);
    const auto& f = c.info_->features;
    c.super_packets_.store(c.classic_frame_limit_ && std::find(f.begin(), f.end(), kSuperPacketFeature) != f.end());
  }
  if (session) {
    // Healing closes the connections of a session that stopped working.
    session->dg().add_unusable_listener([weak = std::weak_ptr<CloseNotifier>(c.close_notifier_)] {
      if (auto n = weak.lock()) n->notify();
    });
    c.filter_->set_session(std::move(session));
  }
  c.filter_->set_peer_id(peer_id);
}

CoreResult<void> HandshakeAccess::finish_noise(PeerConn& c, NoiseHandshakeResult result, const StaticKeypair& keys,
                                               const crypto::NoiseHandshake& hs, bool is_client) {
  result.local_static_pubkey.assign(keys.public_key.begin(), keys.public_key.end());
  if (auto remote = hs.remote_static()) result.remote_static_pubkey.assign(remote->begin(), remote->end());
  const auto hash = hs.handshake_hash();
  result.handshake_hash.assign(hash.begin(), hash.end());
  result.my_encrypt_algo = c.my_encrypt_algo_;
  auto info = build_handshake_rsp(result);
  finish(c, std::move(info), std::move(result), is_client);
  return check_peer_id_conflict(c);
}

boost::asio::awaitable<CoreResult<tunnel::ZCPacket>> HandshakeAccess::wait_packet(PeerConn& c, uint8_t type) {
  auto& clock = *c.deps_.ctx->clock();
  const auto deadline = clock.now() + kHandshakeWaitTimeout;
  auto guard = co_await c.stream_mu_->lock();
  if (!c.stream_) co_return core_error(CoreError::wait_resp("conn closed during wait handshake response"));
  // Sends again what the exchange says to (a resend or a re-answer), on the
  // control lane.
  auto send_again = [&](tunnel::ZCPacket p) {
    const size_t len = p.size();
    if (c.sink_.try_send(std::move(p), tunnel::Lane::Control)) {
      count_control_tx(*c.deps_.ctx, c.resend_label_, len);
    }
  };
  for (;;) {
    // A packet that lands in the very instant of a resend may be lost to the
    // race (async/timeout.h): to the peer that is one more lost datagram,
    // which the next resend or re-answer makes up for.
    auto wake = deadline;
    if (auto at = c.resend_.resend_at()) wake = std::min(wake, *at);
    auto item = co_await async::with_deadline(clock, c.stream_->next(), wake);
    if (!item) {
      if (clock.now() >= deadline) co_return core_error(CoreError::timeout("deadline has elapsed"));
      if (auto again = c.resend_.take_resend(clock.now())) send_again(std::move(*again));
      continue;
    }
    if (!*item) co_return core_error(CoreError::wait_resp("conn closed during wait handshake response"));
    auto& r = **item;
    if (!r) {
      co_return core_error(
          CoreError::wait_resp("conn recv error during wait handshake response, err: " + r.error().to_string()));
    }
    auto h = r->try_peer_manager_header();
    if (!h) continue;
    if (type != kAnyPacketType && h->packet_type() != type) {
      if (auto again = c.resend_.reanswer(*r, clock.now())) {
        send_again(std::move(*again));
        continue;
      }
      // The peer's first packets after its handshake packet may overtake it.
      if (c.early_.size() < kMaxEarlyPackets) c.early_.push_back(std::move(*r));
      continue;
    }
    c.resend_.on_answered();
    co_return std::move(*r);
  }
}

boost::asio::awaitable<CoreResult<void>> HandshakeAccess::send(PeerConn& c, tunnel::ZCPacket packet, SentAs as,
                                                               const std::string& count_network) {
  {
    auto guard = co_await c.stream_mu_->lock();
    c.resend_.on_sent(packet, as.answers, as.awaits, c.deps_.ctx->clock()->now());
    c.resend_label_ = count_network;
  }
  auto r = co_await c.sink_.send(std::move(packet));
  if (!r) co_return core_error(CoreError::tunnel(r.error().to_string()));
  co_return CoreResult<void>{};
}

boost::asio::awaitable<CoreResult<tunnel::ZCPacket>> wait_handshake_packet(PeerConn& conn, uint8_t type) {
  return HandshakeAccess::wait_packet(conn, type);
}

std::optional<crypto::SecretProof> secret_proof_mac(const node::GlobalCtx& ctx, crypto::ByteSpan challenge) {
  return ctx.get_secret_proof(challenge);
}

CoreResult<StaticKeypair> local_static_keypair(const PeerConn& conn) {
  const auto& sm = HandshakeAccess::secure_mode(conn);
  if (!sm) return core_error(CoreError::wait_resp("secure mode config not set"));
  auto kp = decode_static_keypair(*sm);
  if (!kp) return core_error(CoreError::anyhow("base64 decode failed: " + kp.error().full_text()));
  return std::move(*kp);
}

CoreResult<void> assign_peer_id_for_network(ServerHandshakeHost& host, std::optional<std::string>& out_network,
                                            PeerConn& conn, const std::string& client_network) {
  if (HandshakeAccess::has_info(conn)) fatal("set_peer_id should only be called before handshake");
  const auto& ctx = *HandshakeAccess::deps(conn).ctx;
  if (client_network == ctx.get_network_identity().network_name) return {};
  auto foreign = host.foreign_network_my_peer_id(client_network);
  const uint32_t id = foreign ? *foreign : host.reserve_peer_id_for_network(client_network);
  HandshakeAccess::set_my_peer_id(conn, id);
  out_network = client_network;
  logger().debug("handshake as server with foreign network, new peer id: {}, peer id in foreign manager: {}", id,
                foreign ? fmt::format("Some({})", *foreign) : std::string("None"));
  return {};
}

bool is_pubkey_trusted_or_own_credential(const node::GlobalCtx& ctx, crypto::ByteSpan key,
                                         const std::string& network, int64_t now_unix) {
  if (auto table = ctx.trusted_keys().get(network)) {
    auto it = table->find(std::vector<uint8_t>(key.begin(), key.end()));
    if (it != table->end() && !it->second.expired(now_unix)) return true;
  }
  // Credentials this node generated admit their holders to its own network.
  if (network == ctx.get_network_identity().network_name) {
    if (auto credentials = ctx.get_credential_manager()) return credentials->has_valid_pubkey(crypto::base64_encode(key));
  }
  return false;
}

CoreResult<pr::SecureAuthLevel> verify_client_auth(const PeerConn& conn, const ClientAuthInput& in) {
  const auto& deps = HandshakeAccess::deps(conn);
  if (in.proof && in.has_secret) {
    if (auto mac = secret_proof_mac(*deps.ctx, in.challenge); mac && mac->verify(*in.proof)) {
      return pr::SecureAuthLevel::NetworkSecretConfirmed;
    }
  }
  if (in.remote_static) {
    if (in.pinned && *in.pinned == *in.remote_static) return pr::SecureAuthLevel::PeerVerified;
    if (is_pubkey_trusted_or_own_credential(*deps.ctx, *in.remote_static, in.network, deps.unix_now())) {
      return pr::SecureAuthLevel::PeerVerified;
    }
  }
  return core_error(CoreError::wait_resp("authentication failed: invalid proof and unknown credential"));
}

pr::PeerIdentityType classify_peer_identity(const std::string&, pr::SecureAuthLevel, bool, bool proof_present,
                                            bool shared_node) {
  if (shared_node) return pr::PeerIdentityType::SharedNode;
  return proof_present ? pr::PeerIdentityType::Admin : pr::PeerIdentityType::Credential;
}

boost::asio::awaitable<CoreResult<void>> send_handshake_request(PeerConn& conn, bool same_identity,
                                                                const std::string& count_network, SentAs as) {
  const auto& ctx = *HandshakeAccess::deps(conn).ctx;
  const auto identity = ctx.get_network_identity();
  pr::HandshakeRequest req;
  req.magic = kHandshakeMagic;
  req.my_peer_id = conn.get_my_peer_id();
  req.version = kHandshakeVersion;
  req.network_name = identity.network_name;
  req.features.emplace_back(kSuperPacketFeature);
  req.network_secret_digest.assign(32, 0);
  if (same_identity) {
    if (auto d = identity.effective_digest()) req.network_secret_digest.assign(d->begin(), d->end());
  }
  auto packet = tunnel::ZCPacket::new_with_payload(proto::encode_to_vec(req));
  packet.fill_peer_manager_hdr(req.my_peer_id, 0, tunnel::PacketType::HandShake);
  const size_t len = packet.size();
  if (auto r = co_await HandshakeAccess::send(conn, std::move(packet), as, count_network); !r) {
    // The other side hung up: a stranger's doing as often as not.
    logger().debug("send handshake request error: {}", r.error());
    co_return core_error(CoreError::wait_resp("send handshake request error"));
  }
  count_control_tx(ctx, count_network, len);
  co_await async::yield_now();
  co_return CoreResult<void>{};
}

std::vector<std::string> known_features(const std::vector<std::string>& announced) {
  std::vector<std::string> known;
  if (std::ranges::find(announced, kSuperPacketFeature) != announced.end()) known.emplace_back(kSuperPacketFeature);
  return known;
}

pr::HandshakeRequest build_handshake_rsp(const NoiseHandshakeResult& result) {
  logger().trace("build_handshake_rsp: {}", result.debug_string());
  pr::HandshakeRequest req;
  req.magic = kHandshakeMagic;
  req.my_peer_id = result.peer_id;
  req.version = kHandshakeVersion;
  req.network_name = result.remote_network_name;
  req.network_secret_digest = result.secret_digest;
  req.features = result.remote_features;
  return req;
}

CoreResult<void> check_peer_id_conflict(const PeerConn& conn) {
  if (conn.get_peer_id() == conn.get_my_peer_id()) return core_error(CoreError::wait_resp("peer id conflict"));
  return {};
}

namespace {
void count(const node::GlobalCtx& ctx, const char* bytes_name, const char* packets_name, std::string_view network,
           size_t bytes) {
  auto stats = ctx.get_stats_manager();
  const node::LabelSet labels{{"network_name", std::string(network)}};
  stats->get_counter(bytes_name, labels).add(bytes);
  stats->get_counter(packets_name, labels).add(1);
}
}  // namespace

void count_control_tx(const node::GlobalCtx& ctx, std::string_view network, size_t bytes) {
  count(ctx, "traffic_control_bytes_tx", "traffic_control_packets_tx", network, bytes);
}

void count_control_rx(const node::GlobalCtx& ctx, std::string_view network, size_t bytes) {
  count(ctx, "traffic_control_bytes_rx", "traffic_control_packets_rx", network, bytes);
}

bool has_network_secret(const config::NetworkIdentity& identity) {
  return identity.network_secret && !identity.network_secret->empty();
}

}  // namespace tessarin::peers
