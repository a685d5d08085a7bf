// The QUIC proxy's datagram transport made of peer packets: the node's one
// proxy endpoint sends and receives QUIC datagrams as the payload of QuicSrc
// and QuicDst packets through the peer manager.
//
// Addressing: a peer is the IPv4 address whose octets are its peer id (big
// endian) and the port names the packet type of the direction: 16 = QuicSrc
// (toward the node that accepted the connection), 17 = QuicDst (back toward
// the node that opened it). The socket's own address is (own id, port 0).
// The sender of a received datagram is the authenticated from-peer id of its
// peer packet, so the endpoint can pin each connection to its peer.
//
//   endpoint --try_send_to--> outgoing channel --QuicPacketSender--> peers
//   peers --QuicPacketReceiver (per role)--> incoming channel --> endpoint
//
// Thread-safety: every member may be called from any thread.
// Lifetime: the socket is shared by the endpoint and its owner; the sender
// task ends once the outgoing channel is closed and drained.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "base/error.h"
#include "base/reason_counters.h"
#include "node/stats_manager.h"
#include "peers/core/core_error.h"
#include "peers/hub/packet_pipeline.h"
#include "tunnel/packet/packet.h"
#include "tunnel/quic/datagram.h"
#include "tunnel/quic/endpoint.h"

namespace tessarin::gateway {

// Which side a receiver serves. A role takes packets of type 17 ^ role and
// presents their sender at port 16 | role (the type that role sends).
enum class QuicProxyRole : uint8_t { Src = 0, Dst = 1 };

inline constexpr uint16_t kQuicSrcPort = 16;
inline constexpr uint16_t kQuicDstPort = 17;
inline constexpr size_t kQuicChannelCapacity = 1024;

tunnel::SocketAddr quic_peer_addr(uint32_t peer_id, uint16_t port);
// The peer id and packet type of an outgoing address; none for IPv6 or a
// port other than 16 and 17.
struct QuicDestination {
  uint32_t peer_id;
  tunnel::PacketType type;
};
std::optional<QuicDestination> quic_destination(const tunnel::SocketAddr& a);

// One datagram between the socket and the peer side. Outgoing ones are
// already laid out as a NIC packet (head room for the headers, tail room
// for the cipher); incoming ones are the peer packet as received.
struct QuicPacket {
  tunnel::SocketAddr addr;
  tunnel::ZCPacket packet;
};
using QuicChannel = async::Channel<QuicPacket>;

enum class QuicSocketDrop : uint8_t {
  IncomingFull,   // endpoint behind: incoming channel full
  TooSmall,       // datagram longer than the receive buffer
  BadAddress,     // outgoing to an address that names no peer
  SendQueueFull,  // the next hop's queue was full (a loss QUIC recovers)
  SendFailed,     // the peer manager could not send it otherwise
  kCount,
};
// The reason's name in the statistics ("incoming_full").
std::string_view to_string(QuicSocketDrop d);

// The named fields are the counters of their reasons.
struct QuicSocketDrops : ReasonCounters<QuicSocketDrop, size_t(QuicSocketDrop::kCount)> {
  const std::atomic<uint64_t>& incoming_full = at(QuicSocketDrop::IncomingFull);
  const std::atomic<uint64_t>& too_small = at(QuicSocketDrop::TooSmall);
  const std::atomic<uint64_t>& bad_address = at(QuicSocketDrop::BadAddress);
  const std::atomic<uint64_t>& send_queue_full = at(QuicSocketDrop::SendQueueFull);
  const std::atomic<uint64_t>& send_failed = at(QuicSocketDrop::SendFailed);
};
// Its drops in `stats` as "traffic_packets_dropped" {network_name, reason
// "quic_<reason>"}; before the socket carries anything.
void report_quic_socket_drops(QuicSocketDrops& drops, node::StatsManager* stats, const std::string& network);

class QuicPeerSocket final : public tunnel::quic::DatagramTransport {
 public:
  QuicPeerSocket(boost::asio::any_io_executor ex, uint32_t my_peer_id);

  boost::asio::awaitable<Result<tunnel::quic::ReceivedDatagram, std::error_code>> recv_from(
      std::span<uint8_t> buf) override;
  Result<tunnel::quic::ReceivedDatagram, std::error_code> try_recv_from(std::span<uint8_t> buf) override;
  // IPv6: connection_refused; full: would_block; closed: broken_pipe.
  Result<void, std::error_code> try_send_to(const tunnel::SocketAddr& to, std::span<const uint8_t> data) override;
  Result<tunnel::SocketAddr, std::error_code> local_addr() const override { return addr_; }
  void close() override;
  boost::asio::any_io_executor get_executor() override { return ex_; }

  uint32_t my_peer_id() const { return my_peer_id_; }
  const std::shared_ptr<QuicChannel>& incoming() const { return incoming_; }
  const std::shared_ptr<QuicChannel>& outgoing() const { return outgoing_; }
  QuicSocketDrops& drops() { return *drops_; }
  const std::shared_ptr<QuicSocketDrops>& drops_handle() const { return drops_; }

 private:
  using SocketAddr = tunnel::SocketAddr;
  // Copies one taken datagram into `buf`; false when it does not fit.
  bool deliver(QuicPacket& p, std::span<uint8_t> buf, tunnel::quic::ReceivedDatagram& out);

  const boost::asio::any_io_executor ex_;
  const uint32_t my_peer_id_;
  const SocketAddr addr_;
  const std::shared_ptr<QuicChannel> incoming_ = std::make_shared<QuicChannel>(kQuicChannelCapacity);
  const std::shared_ptr<QuicChannel> outgoing_ = std::make_shared<QuicChannel>(kQuicChannelCapacity);
  const std::shared_ptr<QuicSocketDrops> drops_ = std::make_shared<QuicSocketDrops>();
};

// Peer-side filter of one role: takes the packet type that role receives and
// queues it for the endpoint without waiting; a full queue drops and counts.
class QuicPacketReceiver final : public peers::PeerPacketFilter {
 public:
  QuicPacketReceiver(std::shared_ptr<QuicChannel> incoming, std::shared_ptr<QuicSocketDrops> drops,
                     QuicProxyRole role)
      : incoming_(std::move(incoming)), drops_(std::move(drops)), role_(role) {}
  boost::asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(
      tunnel::ZCPacket packet) override;
  bool may_take(const tunnel::PeerManagerHeaderView& hdr) const override {
    return hdr.packet_type() == (uint8_t(tunnel::PacketType::QuicDst) ^ uint8_t(role_));
  }

 private:
  std::shared_ptr<QuicChannel> incoming_;
  std::shared_ptr<QuicSocketDrops> drops_;
  QuicProxyRole role_;
};

// Transport settings of every proxy connection: 255 streams both ways
// at most, no unidirectional ones, 5 s keep-alive, datagrams of 1200 bytes
// (peer packets must not grow past the tunnels' path), and each connection
// pinned to the peer its datagrams come from.
tunnel::quic::TransportConfig quic_proxy_transport_config();

// Hands one filled peer packet to the peer manager toward `peer`.
using QuicPeerSend =
    std::function<boost::asio::awaitable<peers::CoreResult<void>>(tunnel::ZCPacket, uint32_t)>;

// The sender task: drains the outgoing channel in order into peer packets.
// Holds only the channel, so it ends when the socket is closed.
boost::asio::awaitable<void> run_quic_packet_sender(std::shared_ptr<QuicChannel> outgoing,
                                                    std::shared_ptr<QuicSocketDrops> drops, uint32_t my_peer_id,
                                                    QuicPeerSend send);

}  // namespace tessarin::gateway
