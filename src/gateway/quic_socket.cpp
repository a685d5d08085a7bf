#include "gateway/quic_socket.h"

#include <cstring>

#include "base/log.h"
#include "node/drop_stats.h"

TESSARIN_LOGGER("tessarin::gateway::quic_proxy")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::gateway {

namespace asio = boost::asio;
using tunnel::SocketAddr;
using tunnel::quic::ReceivedDatagram;

std::string_view to_string(QuicSocketDrop d) {
  switch (d) {
    case QuicSocketDrop::IncomingFull: return "incoming_full";
    case QuicSocketDrop::TooSmall: return "too_small";
    case QuicSocketDrop::BadAddress: return "bad_address";
    case QuicSocketDrop::SendQueueFull: return "send_queue_full";
    case QuicSocketDrop::SendFailed: return "send_failed";
    case QuicSocketDrop::kCount: break;
  }
  return "";
}

void report_quic_socket_drops(QuicSocketDrops& drops, node::StatsManager* stats, const std::string& network) {
  node::report_drops(drops, stats, {.labels = {{"network_name", network}}, .prefix = "quic_"}, to_string);
}

SocketAddr quic_peer_addr(uint32_t peer_id, uint16_t port) {
  return SocketAddr{asio::ip::address(asio::ip::address_v4(peer_id)), port};
}

std::optional<QuicDestination> quic_destination(const SocketAddr& a) {
  if (!a.is_v4()) return std::nullopt;
  if (a.port != kQuicSrcPort && a.port != kQuicDstPort) return std::nullopt;
  return QuicDestination{a.ip.to_v4().to_uint(),
                         a.port == kQuicSrcPort ? tunnel::PacketType::QuicSrc : tunnel::PacketType::QuicDst};
}

tunnel::quic::TransportConfig quic_proxy_transport_config() {
  tunnel::quic::TransportConfig c;
  c.keep_alive = std::chrono::seconds(5);
  c.max_concurrent_bidi_streams = 255;
  c.max_concurrent_uni_streams = 0;
  c.max_udp_payload = 1200;
  c.pin_remote = true;
  return c;
}

QuicPeerSocket::QuicPeerSocket(asio::any_io_executor ex, uint32_t my_peer_id)
    : ex_(std::move(ex)), my_peer_id_(my_peer_id), addr_(quic_peer_addr(my_peer_id, 0)) {}

bool QuicPeerSocket::deliver(QuicPacket& p, std::span<uint8_t> buf, ReceivedDatagram& out) {
  const auto payload = p.packet.payload();
  if (payload.size() > buf.size()) {
    // A peer decides the size: counted, and logged only at trace.
    drops_->add(QuicSocketDrop::TooSmall);
    logger().trace("buffer too small for packet: {} < {}, dropped", buf.size(), payload.size());
    return false;
  }
  logger().trace("{} received {} bytes from {}", addr_, payload.size(), p.addr);
  std::memcpy(buf.data(), payload.data(), payload.size());
  out = ReceivedDatagram{p.addr, payload.size()};
  return true;
}

asio::awaitable<Result<ReceivedDatagram, std::error_code>> QuicPeerSocket::recv_from(std::span<uint8_t> buf) {
  for (;;) {
    auto r = co_await incoming_->recv();
    if (!r) co_return std::unexpected(std::make_error_code(std::errc::connection_aborted));
    ReceivedDatagram out;
    if (deliver(*r, buf, out)) co_return out;
  }
}

Result<ReceivedDatagram, std::error_code> QuicPeerSocket::try_recv_from(std::span<uint8_t> buf) {
  for (;;) {
    auto r = incoming_->try_recv();
    if (!r) {
      if (r.error().code == async::Errc::closed) return std::unexpected(std::make_error_code(std::errc::connection_aborted));
      return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    }
    ReceivedDatagram out;
    if (deliver(*r, buf, out)) return out;
  }
}

Result<void, std::error_code> QuicPeerSocket::try_send_to(const SocketAddr& to, std::span<const uint8_t> data) {
  if (to.is_v6()) return std::unexpected(std::make_error_code(std::errc::connection_refused));
  logger().trace("{} sending {} bytes to {}", addr_, data.size(), to);
  // The one copy of the send path: into a packet that already has room for
  // the peer header in front and the cipher's tail behind.
  auto r = outgoing_->try_send(QuicPacket{to, tunnel::ZCPacket::new_with_payload(data)});
  if (!r) {
    if (r.error().code == async::Errc::closed) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    return std::unexpected(std::make_error_code(std::errc::operation_would_block));
  }
  return {};
}

void QuicPeerSocket::close() {
  incoming_->close();
  outgoing_->close();
}

asio::awaitable<std::optional<tunnel::ZCPacket>> QuicPacketReceiver::try_process_packet_from_peer(
    tunnel::ZCPacket packet) {
  const auto hdr = packet.try_peer_manager_header();
  const uint8_t wanted = uint8_t(tunnel::PacketType::QuicDst) ^ uint8_t(role_);
  if (!hdr || hdr->packet_type() != wanted) co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  // The sender is the peer the packet came from, as the peer layer
  // authenticated it: nothing in the payload can name another one.
  const auto from = quic_peer_addr(hdr->from_peer_id(), uint16_t(kQuicSrcPort | uint8_t(role_)));
  auto r = incoming_->try_send(QuicPacket{from, std::move(packet)});
  if (!r) {
    // A flooding peer fills it: counted, and logged only at trace.
    drops_->add(QuicSocketDrop::IncomingFull);
    logger().trace("failed to send quic packet to endpoint: {}", r.error().text());
  }
  co_return std::nullopt;
}

asio::awaitable<void> run_quic_packet_sender(std::shared_ptr<QuicChannel> outgoing,
                                             std::shared_ptr<QuicSocketDrops> drops, uint32_t my_peer_id,
                                             QuicPeerSend send) {
  for (;;) {
    auto r = co_await outgoing->recv();
    if (!r) co_return;
    const auto dst = quic_destination(r->addr);
    if (!dst) {
      drops->add(QuicSocketDrop::BadAddress);
      logger().error("invalid quic packet addr: {}", r->addr);
      continue;
    }
    r->packet.fill_peer_manager_hdr(my_peer_id, dst->peer_id, dst->type);
    auto sent = co_await send(std::move(r->packet), dst->peer_id);
    if (!sent && sent.error() == peers::next_hop_full()) {
      // Congestion, not a fault: the flood of these under a bulk transfer
      // would drown the log.
      drops->add(QuicSocketDrop::SendQueueFull);
      logger().trace("failed to send QUIC packet to peer: {}", sent.error());
    } else if (!sent) {
      drops->add(QuicSocketDrop::SendFailed);
      logger().error("failed to send QUIC packet to peer: {}", sent.error());
    }
  }
}

}  // namespace tessarin::gateway
