#include "peers/conn/handshake_common.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/errors.h"
#include "async/timeout.h"
#include "base/log.h"
#include "crypto/base64.h"
#include "peers/conn/conn_filter.h"
#include "proto/codec.h"

namespace tessarin::peers {

TESSARIN_LOGGER("tessarin::peers::peer_conn")

namespace pr = pb::peer_rpc;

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

boost::asio::awaitable<CoreResult<std::optional<tunnel::ZCPacket>>> HandshakeAccess::wait_packet(
    PeerConn& c, uint8_t type, async::TimePoint deadline) {
  auto& clock = *c.deps_.ctx->clock();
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
      if (clock.now() >= deadline) co_return std::nullopt;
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
    co_return std::optional<tunnel::ZCPacket>(std::move(*r));
  }
}

boost::asio::awaitable<CoreResult<void>> HandshakeAccess::send(PeerConn& c, HandshakeSend sent) {
  {
    auto guard = co_await c.stream_mu_->lock();
    c.resend_.on_sent(sent.packet, sent.answers ? &*sent.answers : nullptr, sent.awaits, c.deps_.ctx->clock()->now());
    c.resend_label_ = sent.label;
  }
  auto r = co_await c.sink_.send(std::move(sent.packet));
  if (!r) co_return core_error(CoreError::tunnel(r.error().to_string()));
  co_return CoreResult<void>{};
}

HandshakeNode HandshakeAccess::node_view(const PeerConn& c) {
  const auto ctx = c.deps_.ctx;
  return HandshakeNode{
      .own = ctx->get_network_identity(),
      .secure_mode = c.secure_mode_,
      .my_peer_id = c.get_my_peer_id(),
      .my_algo = c.my_encrypt_algo_,
      .server_algo = ctx->get_flags().encryption_algorithm,
      .sessions = c.deps_.sessions.get(),
      .secret_proof = [ctx](crypto::ByteSpan challenge) { return secret_proof_mac(*ctx, challenge); },
      .trusted = [ctx](crypto::ByteSpan key, const std::string& network) {
        return is_pubkey_trusted_or_own_credential(*ctx, key, network, async::unix_seconds(*ctx->clock()));
      }};
}

std::optional<crypto::SecretProof> secret_proof_mac(const node::GlobalCtx& ctx, crypto::ByteSpan challenge) {
  return ctx.get_secret_proof(challenge);
}

CoreResult<void> assign_peer_id_for_network(ServerHandshakeHost& host, std::optional<std::string>& out_network,
                                            PeerConn& conn, const std::string& client_network) {
  if (HandshakeAccess::has_info(conn)) fatal("set_peer_id should only be called before handshake");
  const auto& ctx = *conn.global_ctx();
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

}  // namespace tessarin::peers
