// The UDP listener's receive path, one loop per socket on its port, a batch
// of datagrams per system call:
//   1. receive a batch, every datagram cut out of one shared buffer
//      (UdpBatchReceiver, udp_batch.cpp);
//   2. check the header and length, or let STUN through; count and skip the
//      malformed (accept_datagram);
//   3. dispatch each on its message type (dispatch):
//      a. Syn: when a connection slot is free, answer Sack and queue a new
//         connection for accept; a repeated Syn gets its Sack again
//         (handle_syn);
//      b. STUN Binding request: answer, bounded in flight (answer_stun);
//      c. HolePunch: ignore;
//      d. V4/V6HolePunch from our own loopback: punch the target
//         (handle_hole_punch);
//      e. anything else: hand Data to its connection's ring, never waiting
//         (handle_data); the ring wakes its reader once per batch.
// Every refusal bumps its DropReason counter; hostile input logs at trace.
// A dialled connection's own receive path (connector_receive) is at the end.
#include <boost/asio/co_spawn.hpp>
#include <boost/endian/conversion.hpp>

#include "async/yield.h"
#include "base/log.h"
#include "tunnel/stun_answer.h"
#include "tunnel/udp_internal.h"

TESSARIN_LOGGER("tessarin::tunnel::udp")

namespace tessarin::tunnel {

namespace udp_detail {

void log_recv_end(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    logger().debug("udp recv from socket error, error: {}", ec.message());
  else
    logger().error("udp recv from socket error, error: {}", ec.message());
}

std::optional<ZCPacket> accept_datagram(BytesMut bytes, const udp::endpoint& from, bool stun_allowed,
                                        UdpListenerDrops* drops) {
  logger().trace("udp recv packet: {}, size: {}", SocketAddr::from(from), bytes.size());
  auto kind = classify_udp_datagram(bytes.span(), stun_allowed);
  if (auto* bad = std::get_if<UdpDatagramRejection>(&kind)) {
    logger().trace("udp get zc packet from buf error, error: {}", bad->text);
    if (drops) drops->add(DropReason::Malformed);
    return std::nullopt;
  }
  return ZCPacket::new_from_buf(std::move(bytes), ZCPacketType::UDP);
}

asio::awaitable<void> connector_receive(UdpSocketPtr socket, std::shared_ptr<UdpSocketOffloads> offloads,
                                        std::shared_ptr<RingSink> to_user, uint32_t conn_id) {
  UdpBatchReceiver receiver(*socket, std::move(offloads));
  std::vector<ReceivedDatagram> batch;
  bool user_gone = false;
  for (;;) {
    batch.clear();
    if (auto ec = co_await receiver.receive(batch)) {
      log_recv_end(ec);
      logger().debug("connector udp forward task done");
      co_return;
    }
    for (auto& d : batch) {
      auto p = accept_datagram(std::move(d.bytes), d.from, false, nullptr);
      if (!p) continue;
      auto h = header_of(*p);
      if (h.msg_type != static_cast<uint8_t>(UdpPacketType::Data) || h.conn_id != conn_id) {
        logger().trace("udp forward packet error");
        continue;
      }
      // With the user's stream gone, what comes in is dropped; the user may
      // still send, so the socket stays drained until the sink closes.
      if (user_gone) continue;
      // A full ring leaves the packet here (try_send would drop it).
      auto written = to_user->try_write_in_run(*p);
      if (!written || *written == ZCPacketSink::TryWrite::Written) {
        user_gone = !written;
        continue;
      }
      // A full ring: wake the reader for what is queued, and wait for room.
      to_user->wake_reader();
      auto ready = co_await to_user->ready();
      if (!ready) {
        user_gone = true;
        continue;
      }
      (void)to_user->try_send(std::move(*p), RingSink::Wake::Later);
    }
    to_user->wake_reader();
  }
}

}  // namespace udp_detail

namespace detail {

using namespace udp_detail;

namespace {

// An accepted connection's tunnel, whose hook moves the connection out of
// the listener's pending share.
class AcceptedTunnel : public TunnelWrapper {
 public:
  AcceptedTunnel(StreamPtr stream, SinkPtr sink, TunnelInfo info, std::weak_ptr<UdpListenerCore> core,
                 std::weak_ptr<UdpConnection> conn)
      : TunnelWrapper(std::move(stream), std::move(sink), std::move(info)),
        core_(std::move(core)),
        conn_(std::move(conn)) {}
  std::function<void()> authenticated_hook() const override {
    return [core = core_, conn = conn_] {
      auto c = core.lock();
      auto k = conn.lock();
      if (c && k) c->mark_authenticated(k);
    };
  }

 private:
  std::weak_ptr<UdpListenerCore> core_;
  std::weak_ptr<UdpConnection> conn_;
};

}  // namespace

asio::awaitable<void> UdpListenerCore::receive_loop(UdpSocketPtr socket) {
  UdpBatchReceiver receiver(*socket, offloads);
  Receiving r{socket, {}, {}};
  std::vector<ReceivedDatagram> batch;
  for (;;) {
    batch.clear();
    if (auto ec = co_await receiver.receive(batch)) {
      log_recv_end(ec);
      logger().debug("udp recv packet error, error: {}", TunnelError(io_error(ec)).to_string());
      co_return;
    }
    for (auto& d : batch) {
      if (auto p = accept_datagram(std::move(d.bytes), d.from, true, &drops)) dispatch(r, std::move(*p), d.from);
    }
    r.wake_reader();
    // The next read after a full batch does not wait: let the readers just
    // woken drain their rings first, or a burst fills them on this thread.
    co_await async::yield_now();
  }
}

void UdpListenerCore::dispatch(Receiving& r, ZCPacket packet, const udp::endpoint& from) {
  auto h = header_of(packet);
  if (h.msg_type == static_cast<uint8_t>(UdpPacketType::Syn)) {
    handle_syn(r, std::move(packet), from);
  } else if (stun::looks_like_stun(packet.inner().span())) {
    answer_stun(r, std::move(packet), from);
  } else if (h.msg_type == static_cast<uint8_t>(UdpPacketType::HolePunch)) {
    logger().trace("udp forward packet ignore hole punch packet");
  } else if (h.msg_type == static_cast<uint8_t>(UdpPacketType::V6HolePunch) ||
             h.msg_type == static_cast<uint8_t>(UdpPacketType::V4HolePunch)) {
    handle_hole_punch(r, packet, from, static_cast<UdpPacketType>(h.msg_type));
  } else {
    handle_data(r, std::move(packet), from);
  }
}

void UdpListenerCore::handle_syn(Receiving& r, ZCPacket p, udp::endpoint from) {
  auto h = header_of(p);
  auto payload = p.inner().span().subspan(UDPTunnelHeader::kSize);
  if (payload.size() != kSynMagicSize) {
    drops.add(DropReason::BadSynLength);
    logger().trace("udp syn packet payload len not match: {}, packet: {}", payload.size(), p.debug_string());
    return;
  }
  auto set = tasks.lock();
  if (!set) return;  // stopped
  std::shared_ptr<RingTunnel> from_user;
  std::shared_ptr<UdpConnection> conn;
  {
    // Held from the checks to the insert: every receive loop adds
    // connections, and the caps must hold for all of them together.
    std::lock_guard lock(mu);
    conn = accept_locked(r, h.conn_id, payload.first<kSynMagicSize>(), from, from_user);
    if (!conn) return;
  }
  logger().debug("udp connection accept done, remote_addr: {}", SocketAddr::from(from));
  // The forward task holds the core weakly: the connection ends by its own
  // close, and removes only itself.
  set->reap();  // forward tasks of connections that have ended
  set->spawn(
      [](std::shared_ptr<RingStream> ring, UdpSocketPtr sock, std::shared_ptr<UdpSocketOffloads> offloads,
         std::shared_ptr<UdpConnection> conn,
         std::weak_ptr<UdpListenerCore> weak) -> asio::awaitable<void> {
        auto r = co_await forward_from_ring_to_udp(*ring, *sock, offloads, conn->remote, conn->conn_id);
        if (!r) logger().debug("udp close event error, error: {}", r.error().to_string());
        if (auto core = weak.lock()) core->remove_conn(conn);
      }(std::make_shared<RingStream>(from_user), r.socket, offloads, conn, weak_from_this()),
      "udp forward");
}

std::shared_ptr<UdpConnection> UdpListenerCore::accept_locked(Receiving& r, uint32_t conn_id,
                                                              std::span<const uint8_t, kSynMagicSize> magic,
                                                              const udp::endpoint& from,
                                                              std::shared_ptr<RingTunnel>& from_user) {
  if (conns.contains({from, conn_id})) {
    // A repeated Syn: the dialler has not seen our Sack, which may have
    // been lost. The Sack again, but no second connection.
    drops.add(DropReason::StaleSyn);
    send_now(*r.socket, build_syn_or_sack(UdpPacketType::Sack, conn_id, magic), from, "sack");
    return nullptr;
  }
  if (auto refused = refusal_locked(from.address())) {
    drops.add(*refused);
    logger().trace("{}, remote_addr: {}", to_string(*refused), SocketAddr::from(from));
    return nullptr;
  }
  logger().debug("udp connection accept handling, conn_id: {}, remote_addr: {}", conn_id, SocketAddr::from(from));
  auto sack = build_syn_or_sack(UdpPacketType::Sack, conn_id, magic);
  if (!send_now(*r.socket, sack, from, "sack")) return nullptr;
  from_user = RingTunnel::create();
  auto to_user = RingTunnel::create(udp_detail::kUdpRingCapacity);
  logger().debug("udp build tunnel for listener, ring_a: {}, ring_b: {}", ring_id_text(from_user->id()),
                 ring_id_text(to_user->id()));
  auto conn = std::make_shared<UdpConnection>();
  conn->remote = from;
  conn->conn_id = conn_id;
  conn->to_user = std::make_unique<RingSink>(to_user);
  auto remote = udp_url(from);
  TunnelPtr tunnel = std::make_unique<AcceptedTunnel>(std::make_unique<RingStream>(to_user),
                                                      std::make_unique<RingSink>(from_user),
                                                      TunnelInfo{"udp", made_url, remote, remote}, weak_from_this(), conn);
  auto queued = accepted.try_send(std::move(tunnel));
  if (!queued) {
    if (queued.error().code == async::Errc::closed) return nullptr;
    drops.add(DropReason::AcceptQueueFull);
    logger().trace("udp send conn to accept channel error");
    return nullptr;
  }
  insert_locked(conn);
  return conn;
}

void UdpListenerCore::handle_data(Receiving& r, ZCPacket p, const udp::endpoint& from) {
  auto h = header_of(p);
  std::shared_ptr<UdpConnection> conn = r.last_conn.lock();
  if (!conn || conn->conn_id != h.conn_id || conn->remote != from || conn->removed.load(std::memory_order_acquire)) {
    conn.reset();
    std::lock_guard lock(mu);
    auto it = conns.find({from, h.conn_id});
    if (it != conns.end()) conn = it->second;
  }
  r.last_conn = conn;
  if (!conn) {
    drops.add(DropReason::NoConnection);
    logger().trace("udp forward packet error, connection not found, header: {}", debug_string(h));
    return;
  }
  if (h.msg_type != static_cast<uint8_t>(UdpPacketType::Data)) {
    drops.add(DropReason::NotData);
    logger().trace("udp forward packet error, error: invalid packet. msg: not data packet");
    return;
  }
  // Never wait here: one stalled tunnel must not stop the socket for all.
  // The reader is woken once per batch (or when the next datagram is for
  // another connection), not per datagram.
  if (r.unwoken != conn) {
    r.wake_reader();
    r.unwoken = conn;
  }
  auto sent = conn->to_user->try_send(std::move(p), RingSink::Wake::Later);
  if (!sent) {
    if (sent.error().kind() == TunnelError::Kind::BufferFull) drops.add(DropReason::RingFull);
    logger().trace("udp forward packet error, error: {}", sent.error().to_string());
  }
}

void UdpListenerCore::handle_hole_punch(Receiving& r, const ZCPacket& p, const udp::endpoint& from, UdpPacketType type) {
  bool want_v4 = type == UdpPacketType::V4HolePunch;
  const char* fam = want_v4 ? "v4" : "v6";
  auto ip = from.address();
  bool from_own_loopback = want_v4 ? (ip.is_v4() && ip.to_v4().is_loopback())
                                   : (ip.is_v6() && ip.to_v6() == asio::ip::address_v6::loopback());
  if (!from_own_loopback) {
    drops.add(DropReason::HolePunchNotLoopback);
    bool other_loopback = want_v4 ? (ip.is_v6() && ip.to_v6() == asio::ip::address_v6::loopback())
                                  : (ip.is_v4() && ip.to_v4().is_loopback());
    if (other_loopback) {
      logger().trace("{} hole punch packet should be sent from ip{}, from: {}", fam, fam, SocketAddr::from(from));
    } else {
      logger().trace("{} hole punch packet should be from loopback, from: {}", fam, SocketAddr::from(from));
    }
    return;
  }
  auto target = read_hole_punch_target(type, p.inner().span().subspan(UDPTunnelHeader::kSize));
  if (!target) {
    drops.add(DropReason::HolePunchInvalid);
    logger().trace("invalid {} hole punch packet", fam);
    return;
  }
  std::array<uint8_t, UDPTunnelHeader::kSize + 32> punch;
  UDPTunnelHeader{1, static_cast<uint8_t>(UdpPacketType::HolePunch), 0, 32}.write(punch);
  for (size_t i = UDPTunnelHeader::kSize; i < punch.size(); i += 8) {
    boost::endian::endian_store<uint64_t, 8, boost::endian::order::little>(&punch[i], random_u64());
  }
  send_now(*r.socket, punch, *target, "hole punch");
  logger().debug("udp forward packet send hole punch packet, target: {}", SocketAddr::from(*target));
}

bool UdpListenerCore::send_now(udp::socket& socket, std::span<const uint8_t> bytes, const udp::endpoint& to,
                               const char* what) {
  boost::system::error_code ec;
  socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  if (!ec) return true;
  if (ec == asio::error::would_block || ec == asio::error::try_again) drops.add(DropReason::SendBufferFull);
  logger().debug("udp send {} packet error, error: {}", what, ec.message());
  return false;
}

void UdpListenerCore::answer_stun(Receiving& r, ZCPacket p, udp::endpoint from) {
  logger().debug("udp forward packet ignore stun packet");
  auto answer = stun::answer_binding_request(p.inner().span(), from);
  if (!answer) {
    drops.add(DropReason::StunRefused);
    logger().trace("udp respond stun packet error, error: {}", answer.error().full_text());
    return;
  }
  // Bounded: a flood of requests costs a counter, not unbounded sends.
  if (stun_in_flight.fetch_add(1) >= kMaxStunAnswersInFlight) {
    --stun_in_flight;
    drops.add(DropReason::StunBusy);
    return;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(answer->bytes));
  auto done = [self = shared_from_this(), bytes, from](boost::system::error_code ec, size_t) {
    --self->stun_in_flight;
    if (ec) {
      logger().error("udp respond stun packet error, error: send stun response error");
    } else {
      logger().debug("udp respond stun packet done, addr: {}", SocketAddr::from(from));
    }
  };
  if (!answer->from_other_socket) {
    r.socket->async_send_to(asio::buffer(*bytes), from, std::move(done));
    return;
  }
  // One extra socket per family, reused for every such answer.
  std::lock_guard lock(stun_mu);
  auto& other = from.address().is_v4() ? other_socket_v4 : other_socket_v6;
  if (!other) {
    boost::system::error_code ec;
    udp::socket s(r.socket->get_executor());
    s.open(from.address().is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) s.bind(udp::endpoint(from.address().is_v4() ? udp::v4() : udp::v6(), 0), ec);
    if (ec) {
      --stun_in_flight;
      logger().error("udp respond stun packet error, error: send stun response error");
      return;
    }
    other.emplace(std::move(s));
  }
  other->async_send_to(asio::buffer(*bytes), from, std::move(done));
}

}  // namespace detail

}  // namespace tessarin::tunnel
