// The UDP connector: the Syn/Sack handshake on a fresh or given socket, then
// a task for each direction of the dialled connection.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/endian/conversion.hpp>

#include "async/channel.h"
#include "async/notifier.h"
#include "async/runtime_tasks.h"
#include "async/task_set.h"
#include "async/timeout.h"
#include "base/log.h"
#include "tunnel/resolve.h"
#include "tunnel/socket_setup.h"
#include "tunnel/udp_internal.h"

TESSARIN_LOGGER("tessarin::tunnel::udp")

namespace tessarin::tunnel {

using namespace udp_detail;

namespace udp_detail {

asio::awaitable<TunnelResult<void>> forward_from_ring_to_udp(RingStream& ring, udp::socket& socket,
                                                             std::shared_ptr<UdpSocketOffloads> offloads,
                                                             udp::endpoint addr, uint32_t conn_id) {
  logger().debug("udp forward from ring to udp");
  UdpBatchSender sender(socket, std::move(offloads));
  std::vector<ZCPacket> batch;
  batch.reserve(kUdpSendPackets);
  auto add = [&](ZCPacket&& packet) {
    ZCPacket p = std::move(packet).convert_type(ZCPacketType::UDP);
    UDPTunnelHeader h{conn_id, static_cast<uint8_t>(UdpPacketType::Data), 0,
                      static_cast<uint16_t>(p.size() - UDPTunnelHeader::kSize)};
    h.write(p.inner().span());
    logger().trace("udp forward from ring to udp, len: {}", p.size());
    batch.push_back(std::move(p));
  };
  for (;;) {
    // Wait for one packet, then take whatever else is queued behind it.
    auto next = co_await ring.next();
    if (!next) co_return TunnelResult<void>{};
    if (!*next) co_return tunnel_error(next->error());
    add(std::move(**next));
    while (batch.size() < kUdpSendPackets) {
      auto more = ring.try_next();
      if (!more) break;
      add(std::move(*more));
    }
    auto ec = co_await sender.send(batch, addr);
    release_packets(batch);
    if (ec) co_return tunnel_error(io_error(ec));
  }
}

}  // namespace udp_detail

UdpTunnelConnector::UdpTunnelConnector(asio::any_io_executor ex, Url addr, std::shared_ptr<async::Clock> clock)
    : ex_(std::move(ex)), addr_(std::move(addr)), clock_(std::move(clock)) {}

asio::awaitable<TunnelResult<TunnelPtr>> UdpTunnelConnector::connect() {
  SocketAddr dst;
  if (resolved_addr_) {
    dst = *resolved_addr_;
  } else {
    auto r = co_await resolve_url_socket_addrs(addr_, ip_version_);
    if (!r) co_return tunnel_error(r.error());
    dst = *r;
  }
  if (!bind_addrs_.empty() && dst.is_v4()) co_return co_await race_bind_addrs(dst);
  auto sock = std::make_shared<udp::socket>(ex_);
  boost::system::error_code ec;
  sock->open(dst.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) sock->bind(udp::endpoint(dst.is_v4() ? udp::v4() : udp::v6(), 0), ec);
  if (ec) co_return tunnel_error(io_error(ec));
  co_return co_await try_connect_with_socket(std::move(sock), dst);
}

// One handshake per bind address, all at once: an address whose interface
// does not reach the destination must not hold up one that does. The first
// tunnel wins; the other attempts are cancelled.
asio::awaitable<TunnelResult<TunnelPtr>> UdpTunnelConnector::race_bind_addrs(SocketAddr dst) {
  using Outcome = TunnelResult<TunnelPtr>;
  // Room for every attempt, so none waits to report.
  auto results = std::make_shared<async::Channel<Outcome>>(bind_addrs_.size());
  // The attempts share a copy of this connector: a cancelled caller may go,
  // and the connector with it, before they have seen their cancellation.
  auto self = std::make_shared<UdpTunnelConnector>(*this);
  async::TaskSet attempts(co_await asio::this_coro::executor);
  size_t started = 0;
  for (const auto& bind : bind_addrs_) {
    logger().info("bind addr, bind_addr: {}", bind);
    auto sock = bind_udp_socket(ex_, bind, BindDeviceFromAddr{}, true);
    if (!sock) {
      logger().error("bind addr fail, error: {}, bind_addr: {}", sock.error().to_string(), bind);
      continue;
    }
    attempts.spawn(
        [](std::shared_ptr<UdpTunnelConnector> self, UdpSocketPtr s, SocketAddr dst,
           std::shared_ptr<async::Channel<Outcome>> results) -> asio::awaitable<void> {
          (void)results->try_send(co_await self->try_connect_with_socket(std::move(s), dst));
        }(self, std::make_shared<udp::socket>(std::move(*sock)), dst, results),
        "udp connect attempt");
    ++started;
  }
  std::optional<Outcome> won;
  std::optional<TunnelError> last;
  for (size_t pending = started; pending > 0 && !won; --pending) {
    auto r = co_await results->recv();
    if (!r) break;  // not reached: the channel is never closed
    if (*r) {
      won = std::move(*r);
    } else {
      last = r->error();
    }
  }
  // The losers end, their sockets closed, before the winner is handed over.
  attempts.stop();
  co_await attempts.join();
  if (won) co_return std::move(*won);
  co_return tunnel_error(last ? *last : TunnelError(TunnelError::Shutdown{}));
}

namespace {

// Passes until a Sack with our conn_id and magic arrives; wrong datagrams are skipped.
asio::awaitable<void> wait_sack(udp::socket& socket, udp::endpoint dst, uint32_t conn_id,
                                std::array<uint8_t, kSynMagicSize> magic, std::optional<udp::endpoint>& from_out) {
  std::array<uint8_t, 2000> buf;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, tuple_awaitable());
    if (ec) {
      logger().debug("udp wait sack error, error: {}", ec.message());
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    std::span<const uint8_t> d(buf.data(), n);
    if (std::holds_alternative<UdpDatagramRejection>(classify_udp_datagram(d, false))) continue;
    if (from != dst) logger().warn("udp wait sack addr not match, from: {}, dst: {}", SocketAddr::from(from), SocketAddr::from(dst));
    auto h = *UDPTunnelHeader::read(d);
    auto payload = d.subspan(UDPTunnelHeader::kSize);
    if (h.conn_id != conn_id || h.msg_type != static_cast<uint8_t>(UdpPacketType::Sack) ||
        payload.size() != kSynMagicSize || !std::equal(magic.begin(), magic.end(), payload.begin())) {
      logger().debug("udp wait sack error");
      continue;
    }
    from_out = from;
    co_return;
  }
}

// Sends the Syn again every kUdpSynRepeat until cancelled.
asio::awaitable<void> repeat_syn(udp::socket& socket, async::Clock& clock, std::array<uint8_t, 16> syn,
                                 udp::endpoint dst) {
  for (;;) {
    co_await clock.sleep_for(kUdpSynRepeat);
    auto [ec, n] = co_await socket.async_send_to(asio::buffer(syn), dst, tuple_awaitable());
    if (ec) logger().debug("udp resend syn error: {}", ec.message());
  }
}

asio::awaitable<void> wait_sack_repeating_syn(udp::socket& socket, async::Clock& clock, std::array<uint8_t, 16> syn,
                                              udp::endpoint dst, uint32_t conn_id,
                                              std::array<uint8_t, kSynMagicSize> magic,
                                              std::optional<udp::endpoint>& from_out) {
  using namespace asio::experimental::awaitable_operators;
  co_await (wait_sack(socket, dst, conn_id, magic, from_out) || repeat_syn(socket, clock, syn, dst));
}

// The two directions of a dialled connection run as two tasks, each on its
// own strand, so that a busy sending side and the traffic coming back do not
// wait for each other. Whichever ends first ends the other (the forward ends
// when the user's sink closes, the receive when the socket fails); the one
// that ends last closes the socket, when neither is inside a call on it.
struct DialledConnection {
  explicit DialledConnection(UdpSocketPtr s) : socket(std::move(s)) {}

  UdpSocketPtr socket;
  async::Notifier end_forward, end_receive;
  std::atomic<int> running{2};
};

// Counts a direction's task out however it ends: also cancelled by a
// stopping runtime, which cancels the other one as well.
struct DirectionEnded {
  std::shared_ptr<DialledConnection> c;
  ~DirectionEnded() {
    if (c->running.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    boost::system::error_code ignored;
    c->socket->close(ignored);
  }
};

asio::awaitable<void> connector_forward(std::shared_ptr<DialledConnection> c, std::shared_ptr<RingStream> ring,
                                        std::shared_ptr<UdpSocketOffloads> offloads, udp::endpoint dst,
                                        uint32_t conn_id) {
  using namespace asio::experimental::awaitable_operators;
  DirectionEnded ended{c};
  auto r = co_await (forward_from_ring_to_udp(*ring, *c->socket, std::move(offloads), dst, conn_id) ||
                     c->end_forward.notified());
  if (r.index() == 0) logger().debug("connector udp close event, ok: {}", std::get<0>(r).has_value());
  c->end_receive.notify_one();
}

asio::awaitable<void> connector_receive_until_ended(std::shared_ptr<DialledConnection> c,
                                                    std::shared_ptr<UdpSocketOffloads> offloads,
                                                    std::shared_ptr<RingSink> to_user, uint32_t conn_id) {
  using namespace asio::experimental::awaitable_operators;
  DirectionEnded ended{c};
  co_await (connector_receive(c->socket, std::move(offloads), std::move(to_user), conn_id) ||
            c->end_receive.notified());
  c->end_forward.notify_one();
}

}  // namespace

asio::awaitable<TunnelResult<TunnelPtr>> UdpTunnelConnector::try_connect_with_socket(UdpSocketPtr socket,
                                                                                     SocketAddr dst_addr) {
  logger().warn("udp connect: {}", addr_);
  grow_datagram_buffers(socket->native_handle(), kDatagramSocketBuffer);
  udp::endpoint dst = dst_addr.udp();
  uint32_t conn_id = static_cast<uint32_t>(random_u64());
  std::array<uint8_t, kSynMagicSize> magic;
  boost::endian::endian_store<uint64_t, kSynMagicSize, boost::endian::order::little>(magic.data(), random_u64());
  auto syn = build_syn_or_sack(UdpPacketType::Syn, conn_id, magic);
  auto [ec, n] = co_await socket->async_send_to(asio::buffer(syn), dst, tuple_awaitable());
  if (ec) co_return tunnel_error(io_error(ec));
  logger().warn("udp send syn, len: {}", n);
  std::optional<udp::endpoint> sack_from;
  auto waited = co_await async::with_timeout(
      *clock_, wait_sack_repeating_syn(*socket, *clock_, syn, dst, conn_id, magic, sack_from), kUdpSackTimeout);
  if (!waited || !sack_from) co_return tunnel_error(TunnelError::Timeout{});
  if (*sack_from != dst) {
    logger().debug("udp connect addr not match, from: {}, dst: {}", SocketAddr::from(*sack_from), dst_addr);
  }
  auto local = socket->local_endpoint(ec);
  if (ec) co_return tunnel_error(io_error(ec));
  // The batched calls go to the socket directly and must never block.
  socket->non_blocking(true, ec);
  if (ec) co_return tunnel_error(io_error(ec));
  auto offloads = std::make_shared<UdpSocketOffloads>(offloads_);
  auto from_user = RingTunnel::create();
  auto to_user = RingTunnel::create(udp_detail::kUdpRingCapacity);
  logger().debug("udp build tunnel for connector, ring_a: {}, ring_b: {}", ring_id_text(from_user->id()),
                 ring_id_text(to_user->id()));
  auto sink = std::make_shared<RingSink>(to_user);
  // The runtime owns these tasks: a connector is a factory that callers drop
  // once connect returns, and the tunnel's halves are plain rings, so the
  // tasks end on their own when the user's sink closes (see above).
  auto ex = socket->get_executor();
  auto conn = std::make_shared<DialledConnection>(socket);
  async::spawn_in_runtime(ex, connector_forward(conn, std::make_shared<RingStream>(from_user), offloads, dst, conn_id),
                          "udp connector send");
  async::spawn_in_runtime(ex, connector_receive_until_ended(conn, offloads, std::move(sink), conn_id),
                          "udp connector receive");
  TunnelInfo info{"udp", udp_url(local), addr_, udp_url(dst)};
  co_return make_tunnel(to_user, from_user, std::move(info));
}

}  // namespace tessarin::tunnel
