#include "tunnel/udp_tunnel.h"

#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/timeout.h"
#include "base/log.h"
#include "tunnel/resolve.h"
#include "tunnel/ring_waker.h"
#include "tunnel/socket_setup.h"
#include "tunnel/stun_answer.h"

TESSARIN_LOGGER("tessarin::tunnel::udp")

namespace tessarin::tunnel {

using asio::ip::udp;

namespace {

constexpr size_t kRecvMinRoom = 2000;
constexpr size_t kRecvGrow = 8000;

auto tuple_awaitable() { return asio::as_tuple(asio::use_awaitable); }

uint64_t random_u64() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

TunnelError io_error(boost::system::error_code ec) { return TunnelError::io(ec); }

// Receives one datagram into the shared buffer and classifies it; malformed
// datagrams are skipped here.
asio::awaitable<TunnelResult<std::pair<ZCPacket, udp::endpoint>>> recv_packet(udp::socket& socket, BytesMut& buf,
                                                                              bool stun_allowed,
                                                                              std::atomic<uint64_t>* malformed) {
  for (;;) {
    if (buf.capacity() - buf.size() < kRecvMinRoom) buf.reserve(kRecvGrow);
    udp::endpoint from;
    auto room = buf.spare_capacity();
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(room.data(), room.size()), from,
                                                      tuple_awaitable());
    if (ec) {
      logger().error("udp recv from socket error, error: {}", ec.message());
      co_return tunnel_error(io_error(ec));
    }
    buf.commit(n);
    BytesMut bytes = buf.split_to(n);
    logger().trace("udp recv packet: {}, size: {}", SocketAddr::from(from), n);
    auto kind = classify_udp_datagram(bytes.span(), stun_allowed);
    if (auto* bad = std::get_if<UdpDatagramRejection>(&kind)) {
      logger().warn("udp get zc packet from buf error, error: {}", bad->text);
      if (malformed) ++*malformed;
      continue;
    }
    co_return std::pair{ZCPacket::new_from_buf(std::move(bytes), ZCPacketType::UDP), from};
  }
}

UDPTunnelHeader header_of(const ZCPacket& p) { return *UDPTunnelHeader::read(p.inner().span()); }

// Sends what the tunnel's user writes into the ring to the peer as Data.
asio::awaitable<TunnelResult<void>> forward_from_ring_to_udp(RingStream& ring, udp::socket& socket,
                                                             udp::endpoint addr, uint32_t conn_id) {
  logger().debug("udp forward from ring to udp");
  for (;;) {
    auto next = co_await ring.next();
    if (!next) co_return TunnelResult<void>{};
    if (!*next) co_return tunnel_error(next->error());
    ZCPacket p = std::move(**next).convert_type(ZCPacketType::UDP);
    UDPTunnelHeader h{conn_id, static_cast<uint8_t>(UdpPacketType::Data), 0,
                      static_cast<uint16_t>(p.size() - UDPTunnelHeader::kSize)};
    h.write(p.inner().span());
    logger().trace("udp forward from ring to udp, len: {}", p.size());
    auto [ec, n] = co_await socket.async_send_to(asio::buffer(p.inner().data(), p.size()), addr, tuple_awaitable());
    if (ec) co_return tunnel_error(io_error(ec));
  }
}

TunnelPtr make_tunnel(const std::shared_ptr<RingTunnel>& to_user, const std::shared_ptr<RingTunnel>& from_user,
                      TunnelInfo info) {
  return std::make_unique<TunnelWrapper>(std::make_unique<RingStream>(to_user),
                                         std::make_unique<RingSink>(from_user), std::move(info));
}

Url udp_url(const udp::endpoint& ep) { return build_url_from_socket_addr(SocketAddr::from(ep).to_string(), "udp"); }

}  // namespace

namespace detail {

struct UdpConnection {
  udp::endpoint remote;
  uint32_t conn_id = 0;
  std::unique_ptr<RingSink> to_user;  // what the peer sends
};

struct UdpListenerCore : std::enable_shared_from_this<UdpListenerCore> {
  explicit UdpListenerCore(Url url) : made_url(std::move(url)) {}
  Url made_url;
  UdpSocketPtr socket;
  UdpListenerDrops drops;
  std::atomic<size_t> stun_in_flight{0};

  std::mutex mu;
  // Keyed by address and conn_id, so a Syn (spoofed or not) never replaces
  // a live connection; each ends by its own close.
  std::map<std::pair<udp::endpoint, uint32_t>, std::shared_ptr<UdpConnection>> conns;  // guarded by mu
  std::deque<TunnelPtr> accept_queue;                                                // guarded by mu
  bool closed = false;                                                               // guarded by mu
  RingWaker accept_waker;
  std::optional<udp::socket> other_socket_v4, other_socket_v6;  // for CHANGE-REQUEST answers

  size_t conn_count() {
    std::lock_guard lock(mu);
    return conns.size();
  }

  void remove_conn(const std::shared_ptr<UdpConnection>& c) {
    std::lock_guard lock(mu);
    auto it = conns.find({c->remote, c->conn_id});
    if (it != conns.end() && it->second == c) conns.erase(it);
  }

  void handle_syn(ZCPacket p, udp::endpoint from);
  void handle_data(ZCPacket p, const udp::endpoint& from);
  void handle_hole_punch(const ZCPacket& p, const udp::endpoint& from, UdpPacketType type);
  void answer_stun(ZCPacket p, udp::endpoint from);
  asio::awaitable<void> receive_loop();
};

void UdpListenerCore::handle_syn(ZCPacket p, udp::endpoint from) {
  auto h = header_of(p);
  auto payload = p.inner().span().subspan(UDPTunnelHeader::kSize);
  if (payload.size() != kSynMagicSize) {
    logger().warn("udp syn packet payload len not match: {}, packet: {}", payload.size(), p.debug_string());
    return;
  }
  {
    std::lock_guard lock(mu);
    if (conns.contains({from, h.conn_id})) {
      ++drops.stale_syn;
      return;
    }
  }
  logger().info("udp connection accept handling, conn_id: {}, remote_addr: {}", h.conn_id, SocketAddr::from(from));
  auto sack = build_syn_or_sack(UdpPacketType::Sack, h.conn_id, payload.first<kSynMagicSize>());
  boost::system::error_code ec;
  socket->send_to(asio::buffer(sack), from, 0, ec);
  if (ec) {
    logger().error("udp send sack packet error, error: {}", ec.message());
    return;
  }
  auto from_user = RingTunnel::create();
  auto to_user = RingTunnel::create();
  logger().debug("udp build tunnel for listener, ring_a: {}, ring_b: {}", ring_id_text(from_user->id()),
                 ring_id_text(to_user->id()));
  auto conn = std::make_shared<UdpConnection>(UdpConnection{from, h.conn_id, std::make_unique<RingSink>(to_user)});
  auto remote = udp_url(from);
  TunnelPtr tunnel = make_tunnel(to_user, from_user, TunnelInfo{"udp", made_url, remote, remote});
  {
    std::lock_guard lock(mu);
    if (closed) return;
    if (accept_queue.size() >= kUdpAcceptQueueCapacity) {
      ++drops.accept_queue_full;
      logger().warn("udp send conn to accept channel error");
      return;
    }
    conns[{from, h.conn_id}] = conn;
    accept_queue.push_back(std::move(tunnel));
  }
  accept_waker.wake();
  logger().info("udp connection accept done, remote_addr: {}", SocketAddr::from(from));
  // The forward task holds the core weakly: the connection ends by its own
  // close, and removes only itself.
  asio::co_spawn(
      socket->get_executor(),
      [ring = std::make_shared<RingStream>(from_user), sock = socket, conn,
       weak = weak_from_this()]() -> asio::awaitable<void> {
        auto r = co_await forward_from_ring_to_udp(*ring, *sock, conn->remote, conn->conn_id);
        if (!r) logger().error("udp close event error, error: {}", r.error().to_string());
        if (auto core = weak.lock()) core->remove_conn(conn);
      },
      asio::detached);
}

void UdpListenerCore::handle_data(ZCPacket p, const udp::endpoint& from) {
  auto h = header_of(p);
  std::shared_ptr<UdpConnection> conn;
  {
    std::lock_guard lock(mu);
    auto it = conns.find({from, h.conn_id});
    if (it != conns.end()) conn = it->second;
  }
  if (!conn) {
    ++drops.no_connection;
    logger().trace("udp forward packet error, connection not found, header: {}", debug_string(h));
    return;
  }
  if (h.msg_type != static_cast<uint8_t>(UdpPacketType::Data)) {
    ++drops.not_data;
    logger().trace("udp forward packet error, error: invalid packet. msg: not data packet");
    return;
  }
  // Never wait here: one stalled tunnel must not stop the socket for all.
  auto r = conn->to_user->try_send(std::move(p));
  if (!r) {
    if (r.error().kind() == TunnelError::Kind::BufferFull) ++drops.ring_full;
    logger().trace("udp forward packet error, error: {}", r.error().to_string());
  }
}

void UdpListenerCore::handle_hole_punch(const ZCPacket& p, const udp::endpoint& from, UdpPacketType type) {
  bool want_v4 = type == UdpPacketType::V4HolePunch;
  const char* fam = want_v4 ? "v4" : "v6";
  auto ip = from.address();
  bool from_own_loopback = want_v4 ? (ip.is_v4() && ip.to_v4().to_bytes()[0] == 127)
                                   : (ip.is_v6() && ip.to_v6() == asio::ip::address_v6::loopback());
  if (!from_own_loopback) {
    bool other_loopback = want_v4 ? (ip.is_v6() && ip.to_v6() == asio::ip::address_v6::loopback())
                                  : (ip.is_v4() && ip.to_v4().to_bytes()[0] == 127);
    if (other_loopback) {
      logger().warn("{} hole punch packet should be sent from ip{}, from: {}", fam, fam, SocketAddr::from(from));
    } else {
      logger().warn("{} hole punch packet should be from loopback, from: {}", fam, SocketAddr::from(from));
    }
    return;
  }
  auto target = read_hole_punch_target(type, p.inner().span().subspan(UDPTunnelHeader::kSize));
  if (!target) {
    logger().warn("invalid {} hole punch packet", fam);
    return;
  }
  std::array<uint8_t, UDPTunnelHeader::kSize + 32> punch;
  UDPTunnelHeader{1, static_cast<uint8_t>(UdpPacketType::HolePunch), 0, 32}.write(punch);
  for (size_t i = UDPTunnelHeader::kSize; i < punch.size(); i += 8) {
    uint64_t r = random_u64();
    std::memcpy(&punch[i], &r, 8);
  }
  boost::system::error_code ec;
  socket->send_to(asio::buffer(punch), *target, 0, ec);
  if (ec) logger().error("udp send hole punch packet error, error: {}", ec.message());
  logger().debug("udp forward packet send hole punch packet, target: {}", SocketAddr::from(*target));
}

void UdpListenerCore::answer_stun(ZCPacket p, udp::endpoint from) {
  logger().debug("udp forward packet ignore stun packet");
  auto answer = stun::answer_binding_request(p.inner().span(), from);
  if (!answer) {
    ++drops.stun_refused;
    logger().error("udp respond stun packet error, error: {}", answer.error().full_text());
    return;
  }
  // Bounded: a flood of requests costs a counter, not unbounded sends.
  if (stun_in_flight.fetch_add(1) >= kMaxStunAnswersInFlight) {
    --stun_in_flight;
    ++drops.stun_busy;
    return;
  }
  udp::socket* out = socket.get();
  if (answer->from_other_socket) {
    // One extra socket per family, reused for every such answer.
    auto& other = from.address().is_v4() ? other_socket_v4 : other_socket_v6;
    if (!other) {
      boost::system::error_code ec;
      udp::socket s(socket->get_executor());
      s.open(from.address().is_v4() ? udp::v4() : udp::v6(), ec);
      if (!ec) s.bind(udp::endpoint(from.address().is_v4() ? udp::v4() : udp::v6(), 0), ec);
      if (ec) {
        --stun_in_flight;
        logger().error("udp respond stun packet error, error: send stun response error");
        return;
      }
      other.emplace(std::move(s));
    }
    out = &*other;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(answer->bytes));
  out->async_send_to(asio::buffer(*bytes), from,
                     [self = shared_from_this(), bytes, from](boost::system::error_code ec, size_t) {
                       --self->stun_in_flight;
                       if (ec) {
                         logger().error("udp respond stun packet error, error: send stun response error");
                       } else {
                         logger().debug("udp respond stun packet done, addr: {}", SocketAddr::from(from));
                       }
                     });
}

asio::awaitable<void> UdpListenerCore::receive_loop() {
  BytesMut buf = BytesMut::with_capacity(kRecvGrow);
  for (;;) {
    auto r = co_await recv_packet(*socket, buf, true, &drops.malformed);
    if (!r) {
      logger().error("udp recv packet error, error: {}", r.error().to_string());
      co_return;
    }
    auto& [packet, from] = *r;
    auto h = header_of(packet);
    if (h.msg_type == static_cast<uint8_t>(UdpPacketType::Syn)) {
      handle_syn(std::move(packet), from);
    } else if (stun::looks_like_stun(packet.inner().span())) {
      answer_stun(std::move(packet), from);
    } else if (h.msg_type == static_cast<uint8_t>(UdpPacketType::HolePunch)) {
      logger().trace("udp forward packet ignore hole punch packet");
    } else if (h.msg_type == static_cast<uint8_t>(UdpPacketType::V6HolePunch) ||
               h.msg_type == static_cast<uint8_t>(UdpPacketType::V4HolePunch)) {
      handle_hole_punch(packet, from, static_cast<UdpPacketType>(h.msg_type));
    } else {
      handle_data(std::move(packet), from);
    }
  }
}

}  // namespace detail

namespace {

class UdpConnCounter : public TunnelConnCounter {
 public:
  explicit UdpConnCounter(std::weak_ptr<detail::UdpListenerCore> core) : core_(std::move(core)) {}
  std::optional<uint32_t> get() const override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return static_cast<uint32_t>(core->conn_count());
  }
  std::string debug_string() const override {
    auto n = get();
    return fmt::format("UdpTunnelConnCounter {{ sock_map_len: {} }}", n ? std::to_string(*n) : "None");
  }

 private:
  std::weak_ptr<detail::UdpListenerCore> core_;
};

// Holds the core for as long as the loop runs.
asio::awaitable<void> run_receive_loop(std::shared_ptr<detail::UdpListenerCore> core) {
  co_await core->receive_loop();
}

std::optional<std::string> interface_from_path(const Url& url) {
  std::string_view path = url.path();
  if (path.empty() || path == "/") return std::nullopt;
  if (path.front() == '/') path.remove_prefix(1);
  return url_percent_decode(path);
}

}  // namespace

UdpTunnelListener::UdpTunnelListener(asio::any_io_executor ex, Url addr)
    : ex_(ex), addr_(addr), core_(std::make_shared<detail::UdpListenerCore>(addr)), tasks_(ex) {}

UdpTunnelListener::~UdpTunnelListener() {
  tasks_.stop();
  // Free the port now, not when the cancelled loop gets round to ending.
  if (core_->socket) {
    boost::system::error_code ignored;
    core_->socket->close(ignored);
  }
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    core_->accept_queue.clear();
  }
  core_->accept_waker.wake();
}

void UdpTunnelListener::set_socket(UdpSocketPtr socket) { core_->socket = std::move(socket); }

const UdpListenerDrops& UdpTunnelListener::drops() const { return core_->drops; }

std::shared_ptr<TunnelConnCounter> UdpTunnelListener::get_conn_counter() const {
  return std::make_shared<UdpConnCounter>(core_);
}

asio::awaitable<TunnelResult<void>> UdpTunnelListener::listen() {
  if (!core_->socket) {
    auto addr = co_await resolve_url_socket_addrs(addr_, IpVersion::Both);
    if (!addr) co_return tunnel_error(addr.error());
    BindDevice device = BindDeviceFromAddr{};
    if (auto name = interface_from_path(addr_)) device = BindDeviceNamed{*name};
    auto sock = bind_udp_socket(ex_, *addr, device, true);
    if (!sock) co_return tunnel_error(sock.error());
    core_->socket = std::make_shared<udp::socket>(std::move(*sock));
  }
  boost::system::error_code ec;
  auto local = core_->socket->local_endpoint(ec);
  if (ec) co_return tunnel_error(io_error(ec));
  (void)addr_.set_port(local.port());
  tasks_.spawn(run_receive_loop(core_), "UdpTunnelListener");
  co_return TunnelResult<void>{};
}

asio::awaitable<TunnelResult<TunnelPtr>> UdpTunnelListener::accept() {
  logger().info("start udp accept: {}", addr_);
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      if (!core_->accept_queue.empty()) {
        TunnelPtr t = std::move(core_->accept_queue.front());
        core_->accept_queue.pop_front();
        co_return t;
      }
      if (core_->closed) co_return tunnel_error(TunnelError::InternalError{"udp accept error"});
    }
    bool woken = co_await core_->accept_waker.wait();
    if (!woken) co_return tunnel_error(TunnelError::InternalError{"udp accept error"});
  }
}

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
  if (!bind_addrs_.empty() && dst.is_v4()) {
    // Bind addresses are tried in order; the first that binds carries the handshake.
    std::optional<TunnelError> last;
    for (const auto& bind : bind_addrs_) {
      logger().info("bind addr, bind_addr: {}", bind);
      auto sock = bind_udp_socket(ex_, bind, BindDeviceFromAddr{}, true);
      if (!sock) {
        logger().error("bind addr fail, error: {}, bind_addr: {}", sock.error().to_string(), bind);
        continue;
      }
      auto t = co_await try_connect_with_socket(std::make_shared<udp::socket>(std::move(*sock)), dst);
      if (t) co_return t;
      last = t.error();
    }
    co_return tunnel_error(last ? *last : TunnelError(TunnelError::Shutdown{}));
  }
  auto sock = std::make_shared<udp::socket>(ex_);
  boost::system::error_code ec;
  sock->open(dst.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) sock->bind(udp::endpoint(dst.is_v4() ? udp::v4() : udp::v6(), 0), ec);
  if (ec) co_return tunnel_error(io_error(ec));
  co_return co_await try_connect_with_socket(std::move(sock), dst);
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

// Receives for one dialled connection until the socket fails or closes.
asio::awaitable<void> connector_receive(UdpSocketPtr socket, std::shared_ptr<RingSink> to_user, uint32_t conn_id) {
  BytesMut buf = BytesMut::with_capacity(kRecvGrow);
  for (;;) {
    auto r = co_await recv_packet(*socket, buf, false, nullptr);
    if (!r) {
      logger().debug("connector udp forward task done");
      co_return;
    }
    auto h = header_of(r->first);
    if (h.msg_type != static_cast<uint8_t>(UdpPacketType::Data) || h.conn_id != conn_id) {
      logger().trace("udp forward packet error");
      continue;
    }
    auto ready = co_await to_user->ready();
    if (!ready) co_return;  // the tunnel's user is gone
    (void)to_user->start_send(std::move(r->first));
  }
}

}  // namespace

asio::awaitable<TunnelResult<TunnelPtr>> UdpTunnelConnector::try_connect_with_socket(UdpSocketPtr socket,
                                                                                     SocketAddr dst_addr) {
  logger().warn("udp connect: {}", addr_);
  udp::endpoint dst = dst_addr.udp();
  uint32_t conn_id = static_cast<uint32_t>(random_u64());
  std::array<uint8_t, kSynMagicSize> magic;
  uint64_t m = random_u64();
  std::memcpy(magic.data(), &m, kSynMagicSize);
  auto syn = build_syn_or_sack(UdpPacketType::Syn, conn_id, magic);
  auto [ec, n] = co_await socket->async_send_to(asio::buffer(syn), dst, tuple_awaitable());
  if (ec) co_return tunnel_error(io_error(ec));
  logger().warn("udp send syn, len: {}", n);
  std::optional<udp::endpoint> sack_from;
  auto waited = co_await async::with_timeout(*clock_, wait_sack(*socket, dst, conn_id, magic, sack_from),
                                             kUdpSackTimeout);
  if (!waited || !sack_from) co_return tunnel_error(TunnelError::Timeout{});
  if (*sack_from != dst) {
    logger().debug("udp connect addr not match, from: {}, dst: {}", SocketAddr::from(*sack_from), dst_addr);
  }
  auto local = socket->local_endpoint(ec);
  if (ec) co_return tunnel_error(io_error(ec));
  auto from_user = RingTunnel::create();
  auto to_user = RingTunnel::create();
  logger().debug("udp build tunnel for connector, ring_a: {}, ring_b: {}", ring_id_text(from_user->id()),
                 ring_id_text(to_user->id()));
  auto sink = std::make_shared<RingSink>(to_user);
  // The forward task ends when the user's sink closes; closing the socket
  // then ends the receive task, which drops the writer of the user's stream.
  asio::co_spawn(
      socket->get_executor(),
      [ring = std::make_shared<RingStream>(from_user), socket, dst, conn_id]() -> asio::awaitable<void> {
        auto r = co_await forward_from_ring_to_udp(*ring, *socket, dst, conn_id);
        logger().debug("connector udp close event, ok: {}", r.has_value());
        boost::system::error_code ignored;
        socket->close(ignored);
      },
      asio::detached);
  asio::co_spawn(socket->get_executor(), connector_receive(socket, std::move(sink), conn_id), asio::detached);
  TunnelInfo info{"udp", udp_url(local), addr_, udp_url(dst)};
  co_return make_tunnel(to_user, from_user, std::move(info));
}

}  // namespace tessarin::tunnel
