// The connection as the driver of its handshake machines: it owns the
// tunnel, the waits and their deadlines, the resends (through
// wait_packet), the session store's handshake lock and what the
// connection keeps of the outcome.

#include "async/timeout.h"
#include "async/yield.h"
#include "base/log.h"
#include "base/log_span.h"
#include "crypto/base64.h"
#include "peers/conn/handshake_common.h"
#include "peers/machines/handshake_machine.h"

namespace tessarin::peers {

TESSARIN_LOGGER("tessarin::peers::peer_conn")

namespace {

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
  ClientHandshakeParams params{.node = HandshakeAccess::node_view(*this), .expected_peer_id = expected_peer_id_};
  if (params.node.noise()) params.pinned = pinned_server_key(*deps_.ctx, tunnel_info_);
  auto machine = make_client_handshake(std::move(params));
  co_return co_await run_handshake(*machine, nullptr, nullptr);
}

boost::asio::awaitable<CoreResult<void>> PeerConn::do_handshake_as_server_ext(
    ServerHandshakeHost& host, std::optional<std::string>& out_foreign_network) {
  const log::Span span(logger(), spdlog::level::trace, "do_handshake_as_server_ext",
                       [&] { return "self=" + debug_string(); });
  auto machine = make_server_handshake(HandshakeAccess::node_view(*this));
  co_return co_await run_handshake(*machine, &host, &out_foreign_network);
}

boost::asio::awaitable<CoreResult<void>> PeerConn::do_handshake_as_server(ServerHandshakeHost& host) {
  std::optional<std::string> ignored;
  co_return co_await do_handshake_as_server_ext(host, ignored);
}

boost::asio::awaitable<CoreResult<void>> PeerConn::run_handshake(HandshakeMachine& machine, ServerHandshakeHost* host,
                                                                 std::optional<std::string>* out_network) {
  auto& clock = *deps_.ctx->clock();
  std::optional<HandshakeLock> lock;  // held to the end of the handshake
  auto out = machine.start(clock.now());
  for (;;) {
    if (out.rx) count_control_rx(*deps_.ctx, out.rx->label, out.rx->bytes);
    if (out.needs_resume()) {
      if (out.choose_id_for) {
        if (auto r = assign_peer_id_for_network(*host, *out_network, *this, *out.choose_id_for); !r) {
          co_return std::unexpected(r.error());
        }
      }
      if (out.lock) lock = co_await take_handshake_lock(*out.lock);
      out = machine.resume(get_my_peer_id(), clock.now());
      continue;
    }
    if (out.verdict || !out.send.empty()) {
      if (auto r = co_await settle_step(out, host == nullptr); !r || out.verdict) co_return r;
    }
    if (!out.await || !out.deadline) fatal("handshake step without a verdict or a wait");
    auto packet = co_await HandshakeAccess::wait_packet(*this, *out.await, *out.deadline);
    if (!packet) co_return std::unexpected(packet.error());
    out = *packet ? machine.on_packet(**packet, clock.now()) : machine.on_deadline(clock.now());
  }
}

boost::asio::awaitable<CoreResult<void>> PeerConn::settle_step(HandshakeOut& out, bool is_client) {
  if (out.verdict && !*out.verdict) co_return std::unexpected(out.verdict->error());
  auto settle = [&] {
    auto& accepted = **out.verdict;
    HandshakeAccess::finish(*this, std::move(accepted.info), std::move(accepted.noise), is_client);
  };
  if (out.verdict && out.settle_first) settle();
  for (auto& sent : out.send) {
    if (auto r = co_await send_handshake(std::move(sent)); !r) co_return r;
  }
  if (!out.verdict) co_return CoreResult<void>{};
  if (!out.settle_first) settle();
  co_return check_peer_id_conflict(*this);
}

boost::asio::awaitable<CoreResult<void>> PeerConn::send_handshake(HandshakeSend sent) {
  const size_t len = sent.packet.size();
  const bool legacy = sent.legacy;
  const std::string label = sent.label;
  if (auto r = co_await HandshakeAccess::send(*this, std::move(sent)); !r) {
    if (!legacy) co_return r;
    // The other side hung up: a stranger's doing as often as not.
    logger().debug("send handshake request error: {}", r.error());
    co_return core_error(CoreError::wait_resp("send handshake request error"));
  }
  count_control_tx(*deps_.ctx, label, len);
  if (legacy) co_await async::yield_now();
  co_return CoreResult<void>{};
}

boost::asio::awaitable<std::optional<HandshakeLock>> PeerConn::take_handshake_lock(const HandshakeLockRequest& request) {
  auto& store = *deps_.sessions;
  if (!request.give_up_after) co_return co_await store.lock_handshake(request.key, request.role);
  auto& clock = *deps_.ctx->clock();
  auto got = co_await async::with_deadline(clock, store.lock_handshake(request.key, request.role),
                                           clock.now() + *request.give_up_after);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace tessarin::peers
