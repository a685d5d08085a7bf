#include "gateway/quic_proxy_dst.h"

#include "tunnel/keep_alive.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/task_set.h"
#include "async/timeout.h"
#include "async/wall_clock.h"
#include "base/log.h"
#include "gateway/quic_proxy_stream.h"
#include "gateway/quic_stream_header.h"
#include "gateway/tcp_proxy.h"
#include "proto/convert.h"

TESSARIN_LOGGER("tessarin::gateway::quic_proxy")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::gateway {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tunnel::quic::BiStream;
using tunnel::quic::Connection;
using tunnel::quic::Endpoint;
using TransportType = pb::api::instance::TcpProxyEntryTransportType;

namespace {

uint32_t peer_of(const tunnel::SocketAddr& a) { return a.is_v4() ? a.ip.to_v4().to_uint() : 0; }

std::string close_text(const Connection& c) {
  auto info = c.close_info();
  if (!info) return "closed";
  return fmt::format("{} ({}{})", info->reason, info->application ? "application " : "", info->code);
}

asio::awaitable<Result<ip::tcp::socket>> connect_tcp(asio::any_io_executor ex, async::Clock& clock,
                                                     ip::tcp::endpoint to) {
  ip::tcp::socket s(ex);
  auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    s.open(to.protocol(), ec);
    if (!ec) s.bind(ip::tcp::endpoint(ip::address_v4::any(), 0), ec);
    if (!ec) co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  auto r = co_await async::with_timeout(clock, connect(), TcpProxy::kConnectTimeout);
  if (!r) co_return make_error(fmt::format("connect to {} timed out", to.address().to_string()));
  if (*r) co_return make_error(fmt::format("connect to {} failed: {}", to.address().to_string(), r->message()));
  if (auto k = tunnel::set_proxy_keep_alive(s.native_handle()); !k)
    co_return make_error(fmt::format("keep-alive on {} failed: {}", to.address().to_string(), k.error().message()));
  boost::system::error_code ec;
  s.set_option(ip::tcp::no_delay(true), ec);
  co_return std::move(s);
}

}  // namespace

// The stream's row of the listing, from the decoded header until the task
// ends (also when it is cancelled).
class QuicStreamReceiver::EntryGuard {
 public:
  EntryGuard(QuicStreamReceiver& owner, Key key) : owner_(owner), key_(key) {}
  ~EntryGuard() {
    if (!inserted_) return;
    std::lock_guard lock(owner_.mu_);
    owner_.entries_.erase(key_);
  }
  void insert(pb::api::instance::TcpProxyEntry e) {
    std::lock_guard lock(owner_.mu_);
    owner_.entries_[key_] = std::move(e);
    inserted_ = true;
  }
  void set_state(TcpState s) {
    std::lock_guard lock(owner_.mu_);
    if (auto it = owner_.entries_.find(key_); it != owner_.entries_.end()) it->second.state = int32_t(s);
  }

 private:
  QuicStreamReceiver& owner_;
  const Key key_;
  bool inserted_ = false;
};

QuicStreamReceiver::QuicStreamReceiver(asio::any_io_executor ex, std::shared_ptr<GatewayHost> host,
                                       std::shared_ptr<CidrSet> cidrs, std::shared_ptr<const WrappedPeerView> view,
                                       AclSource acl, QuicDstOptions options)
    : ex_(std::move(ex)), host_(std::move(host)), cidrs_(std::move(cidrs)), view_(std::move(view)),
      acl_(std::move(acl)), options_(std::move(options)), conn_limiter_(options_.connections),
      stream_limiter_(options_.streams) {}

asio::awaitable<void> QuicStreamReceiver::accept_loop(Endpoint endpoint) {
  auto self = shared_from_this();
  async::TaskSet conns(ex_);
  for (;;) {
    auto conn = co_await endpoint.accept();
    conns.reap();
    if (!conn) break;
    auto slot = conn_limiter_.acquire(peer_of(conn->remote_addr()));
    if (!slot) {
      logger().warn("failed to accept quic connection from {}: too many connections", conn->remote_addr());
      conn->close(1, "error");
      continue;
    }
    conns.spawn(run_connection(std::move(*conn), std::move(*slot)), "quic proxy connection");
  }
  // The endpoint is closed: its connections are closed with it.
  co_await conns.join();
  logger().info("quic stream receiver endpoint closed, exiting");
}

asio::awaitable<void> QuicStreamReceiver::run_connection(Connection conn, FlowLimiter::Slot /*slot*/) {
  auto self = shared_from_this();
  const auto remote = conn.remote_addr();
  if (auto up = co_await conn.established(); !up) {
    // A failed handshake ends only this connection; the loop goes on.
    logger().error("failed to accept quic connection from {}: {}", remote, up.error().full_text());
    conn.close(1, "error");
    co_return;
  }
  const uint64_t serial = next_conn_.fetch_add(1);
  async::TaskSet streams(ex_);
  for (;;) {
    auto s = co_await conn.accept_bi();
    streams.reap();
    if (!s) {
      if (conn.is_closed()) {
        logger().info("connection to {} closed: {}", remote, close_text(conn));
      } else {
        logger().warn("failed to accept bi stream from {}: {}", remote, s.error().full_text());
      }
      break;
    }
    const Key key{serial, s->id};
    streams.spawn(run_stream(std::move(*s), key, peer_of(remote), remote), "handle_one_in_stream");
  }
  conn.close(1, "error");
  streams.stop();
}

asio::awaitable<void> QuicStreamReceiver::run_stream(BiStream stream, Key key, uint32_t peer,
                                                     tunnel::SocketAddr remote) {
  auto self = shared_from_this();
  auto slot = stream_limiter_.acquire(peer);
  if (!slot) {
    logger().warn("failed to establish quic stream: too many streams from {}", remote);
    co_return;
  }
  EntryGuard entry(*this, key);
  bool relaying = false;
  auto r = co_await serve(stream, peer, entry, relaying);
  if (!r) {
    logger().warn("{}{}", relaying ? "quic stream transfer error: " : "failed to establish quic stream: ",
                  r.error().full_text());
  }
  logger().debug("quic stream task completed for {}: {}", remote, r ? "ok" : r.error().full_text());
}

asio::awaitable<Result<void>> QuicStreamReceiver::serve(BiStream& stream, uint32_t peer, EntryGuard& entry,
                                                        bool& relaying) {
  auto clock = host_->clock();
  auto header = co_await read_stream_header(*stream.recv, *clock);
  if (!header) co_return std::unexpected(std::move(header.error()));
  const auto& data = header->data;

  pb::api::instance::TcpProxyEntry e;
  e.src = data.src;
  e.dst = data.dst;
  e.start_time = uint64_t(async::unix_seconds(*clock));
  e.state = int32_t(TcpState::ConnectingDst);
  e.transport_type = int32_t(TransportType::Quic);
  entry.insert(std::move(e));

  // A destination without an address is refused, never taken as 0.0.0.0.
  if (!data.src || !data.dst || std::holds_alternative<std::monostate>(data.dst->ip)) drops_->add(GatewayDrop::Malformed);
  if (!data.src) co_return make_error("missing src addr in quic stream header");
  if (!data.dst) co_return make_error("missing dst addr in quic stream header");
  if (std::holds_alternative<std::monostate>(data.dst->ip)) co_return make_error("missing dst addr in quic stream header");
  const auto src_u = proto::socket_addr_from_pb(*data.src);
  const auto dst_u = proto::socket_addr_from_pb(*data.dst);
  const ip::tcp::endpoint src(src_u.address(), src_u.port());
  const ip::tcp::endpoint dst(dst_u.address(), dst_u.port());

  auto where = admit_wrapped_stream(*cidrs_, *host_, options_.own_ports, peer, src, dst, *drops_);
  if (!where) co_return std::unexpected(std::move(where.error()));
  auto acl = make_acl_handler(acl_ ? acl_() : nullptr, *view_, src, where->real, where->own);
  if (auto ok = acl.handle_packet(header->message_len); !ok) co_return std::unexpected(std::move(ok.error()));

  logger().debug("quic connect to dst socket: {}:{}", where->connect_to.address().to_string(),
                 where->connect_to.port());
  OwnClientLease lease;  // held until the relay ends
  Result<ip::tcp::socket> sock = make_error("no connection");
  if (where->as_client && options_.own_clients) {
    auto c = co_await options_.own_clients->connect(where->real.address().to_v4(), where->real.port(), src);
    if (!c) co_return std::unexpected(std::move(c.error()));
    lease = std::move(c->lease);
    sock = std::move(c->socket);
  } else {
    sock = co_await connect_tcp(ex_, *clock, where->connect_to);
  }
  if (!sock) co_return std::unexpected(std::move(sock.error()));
  entry.set_state(TcpState::Connected);

  relaying = true;
  QuicProxyStream carrier(std::move(stream));
  TcpSocketStream tcp(std::move(*sock));
  co_return co_await relay_stream_with_acl(carrier, tcp, acl);
}

std::vector<pb::api::instance::TcpProxyEntry> QuicStreamReceiver::list_entries() const {
  std::lock_guard lock(mu_);
  std::vector<pb::api::instance::TcpProxyEntry> out;
  out.reserve(entries_.size());
  for (const auto& [_, e] : entries_) out.push_back(e);
  return out;
}

size_t QuicStreamReceiver::streams() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tessarin::gateway
