#include "nat/stun_client.h"

#include <array>
#include <random>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/timeout.h"
#include "base/log.h"
#include "base/random.h"
#include "nat/bind_exchange.h"
#include "nat/errors.h"
#include "tunnel/stun_codec.h"

namespace tessarin::nat {

namespace asio = boost::asio;
namespace stun = tunnel::stun;
using tcp = asio::ip::tcp;

TESSARIN_LOGGER("tessarin::common::stun")

namespace {

uint32_t random_u32() { return static_cast<uint32_t>(stun_rng()()); }

asio::awaitable<void> stun_packet_listener(UdpSocketPtr socket, async::Broadcast<StunDatagram> channel) {
  logger().trace("start stun packet listener");
  std::vector<uint8_t> buf(kStunRecvBuffer);
  for (;;) {
    Endpoint from;
    boost::system::error_code ec;
    size_t n = co_await socket->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      logger().error("udp recv_from error: {}", ec.message());
      co_return;
    }
    logger().trace("recv udp stun packet addr={} len={}", from.address().to_string(), n);
    channel.send(StunDatagram{{buf.begin(), buf.begin() + n}, from});
  }
}

}  // namespace

std::mt19937_64& stun_rng() { return thread_rng(); }

UdpSocketPtr bind_udp_socket(const asio::any_io_executor& ex, Endpoint at, boost::system::error_code& ec) {
  auto sock = std::make_shared<asio::ip::udp::socket>(ex);
  sock->open(at.protocol(), ec);
  if (!ec && at.address().is_v6()) sock->set_option(asio::ip::v6_only(true), ec);
  if (!ec) sock->bind(at, ec);
  return sock;
}

StunResponseListener::StunResponseListener(UdpSocketPtr socket)
    : socket_(std::move(socket)), tasks_(socket_->get_executor()) {}

std::shared_ptr<StunResponseListener> StunResponseListener::start(UdpSocketPtr socket) {
  std::shared_ptr<StunResponseListener> l(new StunResponseListener(std::move(socket)));
  // The task holds the socket and a sending handle, never the listener.
  l->tasks_.spawn(stun_packet_listener(l->socket_, l->channel_), "stun_packet_listener");
  return l;
}

StunResponseListener::~StunResponseListener() {
  tasks_.stop();
  channel_.close();
}

asio::awaitable<void> StunResponseListener::stop_and_wait() {
  tasks_.stop();
  co_await tasks_.join();
}

asio::awaitable<Result<BindRequestResponse>> udp_bind_request(const StunResponseListener& listener, Endpoint server,
                                                              bool change_ip, bool change_port, async::Clock& clock) {
  auto rx = listener.subscribe();
  const auto& socket = listener.socket();
  BindExchange x(server, change_ip, change_port, {random_u32(), random_u32()});
  for (const auto& req : x.requests()) {
    boost::system::error_code ec;
    co_await socket->async_send_to(asio::buffer(req), server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
  }
  x.sent(clock.now());
  logger().trace("waiting stun response");
  for (;;) {
    auto item = co_await async::with_deadline(clock, rx.recv(), x.deadline());
    if (!item) {
      if (item.error().code == async::Errc::timed_out) co_return std::unexpected(x.on_deadline());
      co_return make_error("recv stun packet from broadcast channel error");
    }
    auto step = x.on_datagram(item->bytes, item->from, clock.now());
    if (auto* err = std::get_if<Error>(&step)) co_return std::unexpected(std::move(*err));
    if (auto* acc = std::get_if<BindExchange::Accepted>(&step)) {
      boost::system::error_code ec;
      auto local = socket->local_endpoint(ec);
      if (ec) co_return std::unexpected(io_error(ec));
      auto r = x.response(*acc, local, clock.now());
      logger().trace("finish stun bind request stun_host={} recv_addr={}", server.address().to_string(),
                      acc->from.address().to_string());
      co_return r;
    }
  }
}

asio::awaitable<Result<BindRequestResponse>> tcp_bind_request(TcpStunClient c, async::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  boost::system::error_code ec;
  const bool v6 = c.stun_server.address().is_v6();
  sock.open(v6 ? tcp::v6() : tcp::v4(), ec);
  if (!ec && v6) sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec) sock.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) sock.bind(tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), c.source_port), ec);
  if (ec) co_return std::unexpected(io_error(ec));

  const tcp::endpoint server(c.stun_server.address(), c.stun_server.port());
  auto connected = co_await async::with_timeout(
      clock, sock.async_connect(server, asio::redirect_error(asio::use_awaitable, ec)), c.conn_timeout);
  if (!connected) co_return std::unexpected(timeout_error("deadline has elapsed"));
  if (ec) co_return std::unexpected(io_error(ec));
  // A reset on close: the port is free again at once for the next request.
  sock.set_option(asio::socket_base::linger(true, 0), ec);
  auto local = sock.local_endpoint(ec);
  if (ec) co_return std::unexpected(io_error(ec));

  const uint32_t value = random_u32();
  auto req = stun::encode_binding_request(stun::transaction_id_from_u32(value), std::nullopt);
  auto io = [&](auto op) -> asio::awaitable<Result<void>> {
    auto done = co_await async::with_timeout(clock, std::move(op), c.io_timeout);
    if (!done) co_return std::unexpected(timeout_error("deadline has elapsed"));
    if (ec) co_return std::unexpected(io_error(ec));
    co_return Result<void>{};
  };
  if (auto w = co_await io(asio::async_write(sock, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec))); !w) {
    co_return std::unexpected(w.error());
  }
  const auto start = clock.now();
  std::vector<uint8_t> buf(stun::kHeaderSize);
  if (auto h = co_await io(asio::async_read(sock, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec))); !h) {
    co_return std::unexpected(h.error());
  }
  auto body = stun::stream_body_length(std::span<const uint8_t, stun::kHeaderSize>(buf.data(), stun::kHeaderSize));
  if (!body) co_return std::unexpected(message_decode_error(body.error().text()));
  if (*body) {
    buf.resize(stun::kHeaderSize + *body);
    auto rest = asio::buffer(buf.data() + stun::kHeaderSize, *body);
    if (auto b = co_await io(asio::async_read(sock, rest, asio::redirect_error(asio::use_awaitable, ec))); !b) {
      co_return std::unexpected(b.error());
    }
  }
  auto d = stun::decode_message(buf);
  if (d.status == stun::DecodeStatus::NotStun) co_return std::unexpected(d.error.context("decode tcp stun message"));
  if (d.status == stun::DecodeStatus::Broken) co_return std::unexpected(message_decode_error("invalid stun message"));
  if (!stun::is_binding_success_for(d.msg, value)) {
    co_return std::unexpected(message_decode_error("unexpected stun response"));
  }
  BindRequestResponse r;
  r.local_addr = Endpoint(local.address(), local.port());
  r.stun_server_addr = c.stun_server;
  r.recv_from_addr = c.stun_server;
  r.mapped_socket_addr = stun::extract_mapped_addr(d.msg);
  r.latency_us = latency_us(clock.now() - start);
  co_return r;
}

}  // namespace tessarin::nat
