#include "nat/stun_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/co_run.h"
#include "tunnel/stun_answer.h"

namespace tessarin::nat {
namespace {

namespace asio = boost::asio;
namespace stun = tunnel::stun;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

UdpSocketPtr loopback_udp(asio::io_context& io) {
  return std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// Answers the first request it gets: strays first, then the real answer
// from a second socket, as a server answering from its other port does.
asio::awaitable<void> noisy_server(UdpSocketPtr main, UdpSocketPtr other) {
  std::vector<uint8_t> buf(1500);
  udp::endpoint from;
  size_t n = co_await main->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
  buf.resize(n);
  auto wrong_tid = stun::encode_binding_success(stun::transaction_id_from_u32(0xFFFFFFFF), from);
  std::vector<std::vector<uint8_t>> strays = {std::vector<uint8_t>(24, 0xFF), std::vector<uint8_t>(19, 0x01),
                                              wrong_tid};
  for (const auto& s : strays) co_await main->async_send_to(asio::buffer(s), from, asio::use_awaitable);
  auto answer = stun::answer_binding_request(buf, from);
  co_await other->async_send_to(asio::buffer(answer->bytes), from, asio::use_awaitable);
}

TEST(UdpStunClient, SkipsStraysAndReportsWhatTheServerSaw) {
  asio::io_context io;
  auto client = loopback_udp(io);
  auto server = loopback_udp(io), server_other = loopback_udp(io);
  asio::co_spawn(io, noisy_server(server, server_other), asio::detached);
  auto listener = StunResponseListener::start(client);
  auto server_ep = server->local_endpoint();
  auto r = test::run_until_done(io, udp_bind_request(*listener, server_ep, false, true, *async::system_clock()));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->mapped_socket_addr, client->local_endpoint());
  EXPECT_EQ(r->local_addr, client->local_endpoint());
  EXPECT_EQ(r->recv_from_addr, server_other->local_endpoint());
  EXPECT_FALSE(r->real_ip_changed);
  EXPECT_TRUE(r->real_port_changed);
  EXPECT_TRUE(r->change_port);
}

TEST(UdpStunClient, TimesOutOnTheClock) {
  asio::io_context io;
  async::FakeClock clock;
  auto client = loopback_udp(io);
  auto silent = loopback_udp(io);
  auto listener = StunResponseListener::start(client);
  std::optional<Result<BindRequestResponse>> out;
  asio::co_spawn(io, udp_bind_request(*listener, silent->local_endpoint(), false, false, clock),
                 [&](std::exception_ptr, Result<BindRequestResponse> r) { out = std::move(r); });
  while (clock.sleepers() == 0) io.run_one();
  clock.advance(3s);
  while (!out) io.run_one();
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().text(), "Timeout error: deadline has elapsed");
}

// Serves one connection: reads the request, replies with what `reply` makes
// of its transaction id and the peer's address, then closes.
asio::awaitable<void> tcp_server(std::shared_ptr<tcp::acceptor> acc,
                                 std::function<std::vector<uint8_t>(stun::TransactionId, stun::Endpoint)> reply) {
  auto sock = co_await acc->async_accept(asio::use_awaitable);
  std::array<uint8_t, 20> req{};
  co_await asio::async_read(sock, asio::buffer(req), asio::use_awaitable);
  stun::TransactionId tid;
  std::copy(req.begin() + 8, req.end(), tid.begin());
  auto peer = sock.remote_endpoint();
  auto bytes = reply(tid, stun::Endpoint(peer.address(), peer.port()));
  co_await asio::async_write(sock, asio::buffer(bytes), asio::use_awaitable);
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

TEST(TcpStunClient, ReadsOneResponseAndRefusesBadOnes) {
  using Reply = std::function<std::vector<uint8_t>(stun::TransactionId, stun::Endpoint)>;
  auto good = [](stun::TransactionId tid, stun::Endpoint peer) { return stun::encode_binding_success(tid, peer); };
  auto patched = [good](size_t at, uint8_t value) -> Reply {
    return [=](stun::TransactionId tid, stun::Endpoint peer) {
      auto b = good(tid, peer);
      b[at] = value;
      return b;
    };
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty: success
  };
  std::vector<Case> cases = {
      {"good", good, ""},
      {"wrong cookie", patched(4, 0), "decode tcp stun message"},
      {"top bit", patched(0, 0x41), "message decode error: invalid stun message type"},
      {"length 6", patched(3, 6), "message decode error: invalid stun message length"},
      {"too large", [](auto, auto) { return std::vector<uint8_t>{0x01, 0x01, 0x0F, 0xF0, 0x21, 0x12, 0xA4, 0x42,
                                                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; },
       "message decode error: stun message too large"},
      {"other transaction",
       [good](stun::TransactionId tid, stun::Endpoint peer) {
         tid[8] ^= 1;
         return good(tid, peer);
       },
       "message decode error: unexpected stun response"},
      {"broken attribute", patched(25, 9), "message decode error: invalid stun message"},
      {"early close", [](auto, auto) { return std::vector<uint8_t>{0x01, 0x01}; }, "io error"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto acc = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io, tcp_server(acc, c.reply), asio::detached);
    auto port = acc->local_endpoint().port();
    auto r = test::run_until_done(
        io, tcp_bind_request(TcpStunClient{stun::Endpoint(asio::ip::make_address("127.0.0.1"), port)},
                             *async::system_clock()));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().full_text();
      EXPECT_EQ(r->mapped_socket_addr, r->local_addr) << c.name;
      EXPECT_EQ(r->recv_from_addr, r->stun_server_addr);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name << ": " << r.error().full_text();
    }
  }
}

}  // namespace
}  // namespace tessarin::nat
