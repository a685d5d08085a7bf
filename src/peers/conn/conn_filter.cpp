#include "peers/conn/conn_filter.h"

#include <algorithm>
#include <array>

#include "base/byte_order.h"
#include "base/log.h"
#include "node/drop_stats.h"
#include "node/global_ctx.h"
#include "peers/session/secure_codec.h"

namespace tessarin::peers {

TESSARIN_LOGGER("tessarin::peers::peer_conn")

namespace {

// The session to use for a packet between this connection's endpoints, or
// null when the packet is not one the session covers.
std::shared_ptr<PeerSession> session_for(ConnFilterState& state, const tunnel::PeerManagerHeaderView& h,
                                         uint32_t from, uint32_t to) {
  if (!state.peer_id() || !hop_seals(h, from, to)) return nullptr;
  return state.session();
}

// A foreign-network carrier goes on only where the connection's owner lets
// it; without a gate, only carriers passing through to someone else do.
bool carrier_admitted(const ConnFilterState& state, const tunnel::ZCPacket& packet, uint32_t peer, uint32_t me) {
  if (auto gate = state.carrier_gate()) return (*gate)(peer, packet);
  return packet.try_peer_manager_header()->to_peer_id() != me;
}

// A packet that has not been relayed (forward counter 0 or 1) must come from
// the connection's own peer; none may claim to come from this node.
// Keep-alives never travel further than the connection: a Ping comes from
// the peer, a Pong is this node's own Ping sent back. Foreign-network
// carriers, whose sender id lives in another network, are not checked.
bool sender_plausible(const tunnel::PeerManagerHeaderView& h, uint32_t peer, uint32_t me) {
  using tunnel::PacketType;
  const uint8_t t = h.packet_type();
  if (t == uint8_t(PacketType::ForeignNetworkPacket)) return true;
  if (t == uint8_t(PacketType::Ping)) return h.from_peer_id() == peer;
  if (t == uint8_t(PacketType::Pong)) return h.from_peer_id() == me;
  if (h.from_peer_id() == me) return false;
  return h.forward_counter() > 1 || h.from_peer_id() == peer;
}

// Whether a relayed packet may come from its named sender over this
// connection, as the owner's route says. Keep-alives and carriers passed
// sender_plausible on their own terms; a connection without a gate (tests,
// an owner without a route) takes the sender's word.
bool relayed_from_path(const ConnFilterState& state, const tunnel::PeerManagerHeaderView& h, uint32_t peer) {
  using tunnel::PacketType;
  const uint8_t t = h.packet_type();
  if (h.from_peer_id() == peer || t == uint8_t(PacketType::ForeignNetworkPacket) ||
      t == uint8_t(PacketType::Ping) || t == uint8_t(PacketType::Pong)) {
    return true;
  }
  const auto gate = state.relayed_gate();
  return !gate || (*gate)(peer, h.from_peer_id());
}

class FilteredStream final : public tunnel::ZCPacketStream {
 public:
  FilteredStream(tunnel::StreamPtr inner, std::shared_ptr<ConnFilterState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  boost::asio::awaitable<std::optional<tunnel::TunnelResult<tunnel::ZCPacket>>> next() override {
    if (said_goodbye_) co_return std::nullopt;
    for (;;) {
      auto item = co_await inner_->next();
      if (!item || !*item) co_return item;
      if (!admit(**item)) continue;
      if (said_goodbye_) co_return std::nullopt;
      co_return item;
    }
  }

  std::optional<tunnel::ZCPacket> try_next() override {
    while (!said_goodbye_) {
      auto p = inner_->try_next();
      if (!p) break;
      if (admit(*p) && !said_goodbye_) return p;
    }
    return std::nullopt;
  }

 private:
  // False: dropped. A goodbye ends the stream (said_goodbye_).
  bool admit(tunnel::ZCPacket& packet) {
    if (!filter_incoming(*state_, packet)) return false;
    if (is_goodbye(packet)) {
      logger().info("peer {} said goodbye, closing the connection", state_->peer_id().value_or(0));
      said_goodbye_ = true;
    }
    return true;
  }

  tunnel::StreamPtr inner_;
  std::shared_ptr<ConnFilterState> state_;
  bool said_goodbye_ = false;
};

class FilteredSink final : public tunnel::ZCPacketSink {
 public:
  FilteredSink(tunnel::SinkPtr inner, std::shared_ptr<ConnFilterState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  boost::asio::awaitable<tunnel::TunnelResult<void>> ready() override { return inner_->ready(); }
  tunnel::TunnelResult<void> start_send(tunnel::ZCPacket packet) override {
    const bool goodbye = is_goodbye(packet);  // before sealing
    const bool reply = is_reply(packet);
    if (auto r = filter_outgoing(*state_, packet); !r) {
      return tunnel::tunnel_error(tunnel::TunnelError::general(r.error()));
    }
    state_->throughput->record_tx(packet.size(), reply);
    if (goodbye) state_->goodbye_written.store(true);
    return inner_->start_send(std::move(packet));
  }
  boost::asio::awaitable<tunnel::TunnelResult<void>> flush() override {
    const bool after_goodbye = state_->goodbye_written.load();
    auto r = co_await inner_->flush();
    if (after_goodbye) state_->goodbye_flushed.store(true);
    co_return r;
  }
  boost::asio::awaitable<tunnel::TunnelResult<void>> close() override { return inner_->close(); }

  // Direct writes pass the same filter: sealed first, so a packet the
  // transport has no room for leaves sealed, and start_send later passes it
  // on as it is (a sealed packet is not sealed again).
  bool writes_without_wait() const override { return inner_->writes_without_wait(); }
  tunnel::TunnelResult<TryWrite> try_write(tunnel::ZCPacket& packet) override { return write(packet, false); }
  tunnel::TunnelResult<TryWrite> try_write_in_run(tunnel::ZCPacket& packet) override { return write(packet, true); }
  tunnel::TunnelResult<TryWrite> end_run() override { return inner_->end_run(); }

 private:
  tunnel::TunnelResult<TryWrite> write(tunnel::ZCPacket& packet, bool in_run) {
    // A farewell goes through the queue, where start_send marks it.
    if (is_goodbye(packet)) return TryWrite::WouldBlock;
    const bool reply = is_reply(packet);
    if (auto r = filter_outgoing(*state_, packet); !r) {
      return tunnel::tunnel_error(tunnel::TunnelError::general(r.error()));
    }
    const size_t size = packet.size();
    auto w = in_run ? inner_->try_write_in_run(packet) : inner_->try_write(packet);
    if (w && *w != TryWrite::WouldBlock) state_->throughput->record_tx(size, reply);
    return w;
  }

  tunnel::SinkPtr inner_;
  std::shared_ptr<ConnFilterState> state_;
};

}  // namespace

namespace {
constexpr uint32_t kGoodbyeSeq = 0xffffffffu;
constexpr std::array<uint8_t, 4> kGoodbyeMark = {'b', 'y', 'e', '!'};
}  // namespace

tunnel::ZCPacket goodbye_packet(uint32_t my_peer_id, uint32_t peer_id) {
  std::array<uint8_t, 8> payload{};
  store_u32_le(payload.data(), kGoodbyeSeq);
  std::copy(kGoodbyeMark.begin(), kGoodbyeMark.end(), payload.begin() + 4);
  auto packet = tunnel::ZCPacket::new_with_payload(payload);
  packet.fill_peer_manager_hdr(peer_id, my_peer_id, tunnel::PacketType::Pong);
  return packet;
}

bool is_reply(const tunnel::ZCPacket& packet) {
  const auto h = packet.try_peer_manager_header();
  return h && h->packet_type() == uint8_t(tunnel::PacketType::RpcResp);
}

bool is_goodbye(const tunnel::ZCPacket& packet) {
  const auto h = packet.try_peer_manager_header();
  if (!h || h->packet_type() != uint8_t(tunnel::PacketType::Pong) || h->is_encrypted()) return false;
  const auto body = packet.payload();
  return body.size() == 8 && load_u32_le(body.data()) == kGoodbyeSeq &&
         std::equal(kGoodbyeMark.begin(), kGoodbyeMark.end(), body.begin() + 4);
}

Result<void> filter_outgoing(ConnFilterState& state, tunnel::ZCPacket& packet) {
  auto h = packet.try_peer_manager_header();
  if (!h || h->is_encrypted()) return {};
  auto peer = state.peer_id();
  if (!peer) return {};
  const uint32_t me = state.my_peer_id->load();
  auto session = session_for(state, *h, me, *peer);
  if (!session) return {};
  // A session that healed itself must not turn into a plaintext path.
  if (!session->dg().usable()) return make_error("peer session is not usable");
  return secure_encrypt(session->dg(), me, *peer, packet, SealLayer::Hop);
}

namespace {
bool checked_carrier(ConnFilterState& state, const tunnel::ZCPacket& packet, uint32_t peer, uint32_t me) {
  if (packet.try_peer_manager_header()->packet_type() != uint8_t(tunnel::PacketType::ForeignNetworkPacket)) return true;
  if (carrier_admitted(state, packet, peer, me)) return true;
  state.drops.add(DropReason::CarrierRefused);
  logger().trace("drop foreign network packet handed over by {}", peer);
  return false;
}
}  // namespace

bool filter_incoming(ConnFilterState& state, tunnel::ZCPacket& packet) {
  state.throughput->record_rx(packet.size());
  auto h = packet.try_peer_manager_header();
  if (!h) return true;  // the receive loop ends the connection on it
  auto peer = state.peer_id();
  if (!peer) return true;
  const uint32_t me = state.my_peer_id->load();
  if (!sender_plausible(*h, *peer, me)) {
    state.drops.add(DropReason::SpoofedSender);
    logger().trace("drop packet from {} on the connection of {}", h->from_peer_id(), *peer);
    return false;
  }
  if (!relayed_from_path(state, *h, *peer)) {
    state.drops.add(DropReason::OffPathSender);
    logger().trace("drop relayed packet from {} on the connection of {}", h->from_peer_id(), *peer);
    return false;
  }
  // The session is taken under the state's lock, so only for packets it
  // covers.
  auto session = hop_seals(*h, *peer, me) ? state.session() : nullptr;
  if (!session) {
    if (!checked_carrier(state, packet, *peer, me)) return false;
    // On a connection with a session only what opens proves the peer.
    if (!state.has_session()) PeerEvidence::add(state.evidence->proven);
    return true;
  }
  if (!h->is_encrypted()) {
    state.drops.add(DropReason::Unsealed);
    PeerEvidence::add(state.evidence->unopened);
    logger().trace("drop unsealed packet from {}, type {}", h->from_peer_id(), h->packet_type());
    return false;
  }
  if (auto r = secure_decrypt(session->dg(), *peer, me, packet); !r) {
    // Counted in the session's drops; a log line per hostile packet would
    // let a neighbour flood the log. It changes nothing but the pinger's
    // pace: the next ping tells whether the session still works.
    PeerEvidence::add(state.evidence->unopened);
    logger().trace("peer session decrypt failed: {}", r.error());
    return false;
  }
  PeerEvidence::add(state.evidence->proven);
  return checked_carrier(state, packet, *peer, me);
}

std::pair<tunnel::StreamPtr, tunnel::SinkPtr> make_session_filter(tunnel::StreamPtr stream, tunnel::SinkPtr sink,
                                                                  std::shared_ptr<ConnFilterState> state) {
  return {std::make_unique<FilteredStream>(std::move(stream), state),
          std::make_unique<FilteredSink>(std::move(sink), state)};
}

void report_filter_drops(ConnFilterState& state, const node::GlobalCtx& ctx) {
  node::report_drops(state.drops, ctx.get_stats_manager().get(),
                     {.labels = {{"network_name", ctx.get_network_identity().network_name}}, .prefix = "conn_"},
                     metric_name);
}

}  // namespace tessarin::peers
