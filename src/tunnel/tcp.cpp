#include "tunnel/tcp.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/channel.h"
#include "async/task_set.h"
#include "base/log.h"
#include "tunnel/socket_setup.h"

TESSARIN_LOGGER("tessarin::tunnel::tcp")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadsPerTurn = 8;

// Both halves share the socket; it closes when the last half goes.
class TcpReadHalf : public ByteReadHalf {
 public:
  explicit TcpReadHalf(std::shared_ptr<tcp::socket> s) : s_(std::move(s)) {}
  asio::awaitable<Result<size_t, std::error_code>> read_some(std::span<uint8_t> buf) override {
    // What the socket holds is read at once: a busy stream's reads do not
    // each go through the runtime's queue (and from thread to thread). Every
    // kReadsPerTurn-th read does, so other work gets a turn.
    while (++reads_ < kReadsPerTurn) {
      const ssize_t got = ::recv(s_->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (got >= 0) co_return size_t(got);  // 0: the peer closed
      const int err = errno;
      if (err == EINTR) continue;
      // Reported once: a reset read here is not there for the next read.
      if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(std::error_code(err, std::system_category()));
      break;
    }
    reads_ = 0;
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return std::unexpected(std::error_code(ec));
    co_return n;
  }

 private:
  std::shared_ptr<tcp::socket> s_;
  size_t reads_ = 0;  // since the last read through the runtime
};

class TcpWriteHalf : public ByteWriteHalf {
 public:
  explicit TcpWriteHalf(std::shared_ptr<tcp::socket> s) : s_(std::move(s)) {}
  asio::awaitable<Result<size_t, std::error_code>> write_some(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await s_->async_write_some(bufs, kTuple);
    if (ec) co_return std::unexpected(std::error_code(ec));
    co_return n;
  }
  bool writes_without_wait() const override { return true; }
  Result<size_t, std::error_code> try_write_some(std::span<const asio::const_buffer> bufs) override {
    return send_now(s_->native_handle(), bufs);
  }
  Result<void, std::error_code> shutdown_write() override {
    // One set to reset on close (TcpControl) ends with the reset alone: a
    // shutdown would first push out what waits, then a FIN.
    ::linger l{};
    socklen_t len = sizeof(l);
    if (::getsockopt(s_->native_handle(), SOL_SOCKET, SO_LINGER, &l, &len) == 0 && l.l_onoff && l.l_linger == 0)
      return {};
    boost::system::error_code ec;
    s_->shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return std::unexpected(std::error_code(ec));
    return {};
  }

 private:
  std::shared_ptr<tcp::socket> s_;
};

// Asks the kernel about the socket while a half still holds it; only
// system calls on its descriptor, so any thread may.
class TcpControl final : public TransportControl {
 public:
  explicit TcpControl(std::weak_ptr<tcp::socket> s) : s_(std::move(s)) {}
  bool stuck() const override {
    auto s = s_.lock();
    if (!s) return false;
    ::tcp_info ti{};
    socklen_t len = sizeof(ti);
    if (::getsockopt(s->native_handle(), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
    return ti.tcpi_backoff >= kTcpStuckBackoff;
  }
  // Set past Asio, which clears a linger set through it when it destroys
  // the socket.
  void reset_on_close() override {
    auto s = s_.lock();
    if (!s) return;
    const ::linger now{.l_onoff = 1, .l_linger = 0};
    if (::setsockopt(s->native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof(now)) != 0)
      logger().warn("tcp reset on close not set: {}", std::strerror(errno));
  }

 private:
  std::weak_ptr<tcp::socket> s_;
};

TunnelPtr make_tunnel(tcp::socket stream, TunnelInfo info) {
  auto s = std::make_shared<tcp::socket>(std::move(stream));
  return std::make_unique<TunnelWrapper>(std::make_unique<FramedReader>(std::make_unique<TcpReadHalf>(s),
                                                                        kTcpMaxSuperFrameBody),
                                         std::make_unique<FramedWriter>(std::make_shared<TcpWriteHalf>(s),
                                                                        kTcpMaxSuperFrameBody),
                                         std::move(info), nullptr, std::make_shared<TcpControl>(s));
}

Url tcp_url(const tcp::endpoint& ep) { return build_url_from_socket_addr(SocketAddr::from(ep).to_string(), "tcp"); }

std::string addrs_debug(const std::vector<SocketAddr>& addrs) {
  std::string s = "[";
  for (size_t i = 0; i < addrs.size(); ++i) s += (i ? ", " : "") + addrs[i].to_string();
  return s + "]";
}

bool is_retryable_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected;
}

}  // namespace

TunnelResult<TunnelPtr> get_tunnel_with_tcp_stream(tcp::socket stream, Url remote_url) {
  boost::system::error_code ec;
  stream.set_option(tcp::no_delay(true), ec);
  if (ec) logger().warn("set_nodelay fail in get_tunnel_with_tcp_stream e={}", ec.message());
  auto local = stream.local_endpoint(ec);
  if (ec) return tunnel_error(TunnelError::io(ec));
  auto peer = stream.remote_endpoint(ec);
  if (ec) return tunnel_error(TunnelError::io(ec));
  TunnelInfo info{"tcp", tcp_url(local), std::move(remote_url), tcp_url(peer)};
  return make_tunnel(std::move(stream), std::move(info));
}

asio::awaitable<TunnelResult<void>> TcpTunnelListener::listen() {
  listener_.reset();
  auto addr = co_await resolve_url_socket_addrs(addr_, IpVersion::Both, resolvers_);
  if (!addr) co_return std::unexpected(addr.error());
  auto ifname = get_interface_name_by_ip(addr->ip);
  tcp::acceptor acc(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  acc.open(addr->is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (ec) co_return tunnel_error(TunnelError::io(ec));
  if (auto r = setup_bind_socket(acc.native_handle(), *addr, ifname, true); !r) co_return r;
  setup_tcp_socket(acc.native_handle());
  acc.listen(1024, ec);
  if (ec) co_return tunnel_error(TunnelError::io(ec));
  auto local = acc.local_endpoint(ec);
  if (ec) co_return tunnel_error(TunnelError::io(ec));
  if (auto r = addr_.set_port(local.port()); !r)
    co_return tunnel_error(TunnelError::InvalidAddr{r.error().full_text()});
  listener_.emplace(std::move(acc));
  co_return TunnelResult<void>{};
}

asio::awaitable<TunnelResult<TunnelPtr>> TcpTunnelListener::accept() {
  if (!listener_) fatal("accept called before listen");
  for (;;) {
    auto [ec, sock] = co_await listener_->async_accept(kTuple);
    tcp::endpoint peer;
    if (!ec) {
      boost::system::error_code nd;
      sock.set_option(tcp::no_delay(true), nd);
      if (nd) logger().warn("set_nodelay fail in accept e={}", nd.message());
      peer = sock.remote_endpoint(ec);
    }
    if (ec) {
      if (is_retryable_accept_error(ec)) {
        // A connection that was reset before it was taken: anyone can cause it.
        logger().debug("accept fail with retryable error: {} e={}", ec.message(), ec.message());
        continue;
      }
      // Aborted: the listener is closing or its task was cancelled.
      if (ec != asio::error::operation_aborted) logger().warn("accept fail e={}", ec.message());
      co_return tunnel_error(TunnelError::io(ec));
    }
    TunnelInfo info{"tcp", addr_, tcp_url(peer), tcp_url(peer)};
    co_return make_tunnel(std::move(sock), std::move(info));
  }
}

asio::awaitable<TunnelResult<TunnelPtr>> TcpTunnelConnector::connect() {
  SocketAddr dst;
  if (resolved_addr_) {
    dst = *resolved_addr_;
  } else {
    auto r = co_await resolve_url_socket_addrs(addr_, ip_version_, resolvers_);
    if (!r) co_return std::unexpected(r.error());
    dst = *r;
  }
  logger().info("connect tcp start, bind addrs: {} url={} addr={}", addrs_debug(bind_addrs_), addr_.str(),
                dst.to_string());
  if (bind_addrs_.empty()) {
    tcp::socket sock(co_await asio::this_coro::executor);
    auto [ec] = co_await sock.async_connect(dst.tcp(), kTuple);
    if (ec) co_return tunnel_error(TunnelError::io(ec));
    logger().info("connect tcp succ url={} addr={}", addr_.str(), dst.to_string());
    co_return get_tunnel_with_tcp_stream(std::move(sock), addr_);
  }
  auto sock = co_await connect_with_bind_addrs(dst);
  if (!sock) co_return std::unexpected(sock.error());
  co_return get_tunnel_with_tcp_stream(std::move(*sock), addr_);
}

// All attempts run at once on one strand; the first to connect wins and the
// others are closed. The attempts belong to this call: returning ends them.
asio::awaitable<TunnelResult<tcp::socket>> TcpTunnelConnector::connect_with_bind_addrs(SocketAddr dst) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // (connect error, attempt index); room for every attempt, so none waits.
  using Attempt = std::pair<boost::system::error_code, size_t>;
  auto results = std::make_shared<async::Channel<Attempt>>(std::max<size_t>(bind_addrs_.size(), 1));
  async::TaskSet attempts(strand);
  std::vector<std::shared_ptr<tcp::socket>> socks;
  for (const auto& bind : bind_addrs_) {
    logger().info("bind addr bind_addr={} addr={}", bind.to_string(), dst.to_string());
    auto s = std::make_shared<tcp::socket>(strand);
    boost::system::error_code ec;
    s->open(bind.is_v4() ? tcp::v4() : tcp::v6(), ec);
    TunnelResult<void> set_up = ec ? tunnel_error(TunnelError::io(ec)) : TunnelResult<void>{};
    if (set_up) set_up = setup_bind_socket(s->native_handle(), bind, get_interface_name_by_ip(bind.ip), true);
    if (!set_up) {
      logger().error("bind addr fail bind_addr={} addr={} error={}", bind.to_string(), dst.to_string(),
                     set_up.error().to_string());
      s->close(ec);
      continue;
    }
    setup_tcp_socket(s->native_handle());
    const size_t idx = socks.size();
    socks.push_back(s);
    attempts.spawn(
        [](std::shared_ptr<tcp::socket> s, std::shared_ptr<async::Channel<Attempt>> results, size_t idx,
           tcp::endpoint ep) -> asio::awaitable<void> {
          auto [ec] = co_await s->async_connect(ep, kTuple);
          (void)results->try_send(Attempt{ec, idx});
        }(s, results, idx, dst.tcp()),
        "tcp connect attempt");
  }
  if (socks.empty()) co_return tunnel_error(TunnelError::Shutdown{});

  std::optional<TunnelError> last;
  for (size_t pending = socks.size(); pending > 0; --pending) {
    // The first value is the attempt's connect error.
    auto received = co_await results->recv();
    if (!received) break;  // not reached: the channel is never closed
    auto [ec, idx] = *received;
    if (ec) {
      last = TunnelError::io(ec);
      continue;
    }
    const size_t winner = idx;
    // Close the losers on the strand that owns their operations.
    co_await asio::co_spawn(
        strand,
        [&socks, idx = idx]() -> asio::awaitable<void> {
          for (size_t i = 0; i < socks.size(); ++i) {
            boost::system::error_code ignored;
            if (i != idx) socks[i]->close(ignored);
          }
          co_return;
        },
        asio::use_awaitable);
    co_return std::move(*socks[winner]);
  }
  co_return tunnel_error(last ? *last : TunnelError(TunnelError::Shutdown{}));
}

}  // namespace tessarin::tunnel
