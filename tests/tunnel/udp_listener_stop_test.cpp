// stop() of a UDP listener on a runtime of several threads, while its receive
// loops and forward tasks are busy with traffic. The loops must end, the port
// must come free, and no socket may be used by two threads at once: build
// with -fsanitize=thread to see the last.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async/task_set.h"
#include "tunnel/udp_tunnel.h"

namespace tessarin::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr int kRounds = 20;
constexpr int kConnections = 3;
constexpr int kThreads = 4;

template <class T>
T wait(asio::io_context& io, asio::awaitable<T> aw) {
  return asio::co_spawn(io, std::move(aw), asio::use_future).get();
}

// Sends back whatever arrives.
asio::awaitable<void> echo(TunnelPtr tunnel) {
  auto [stream, sink] = tunnel->split();
  for (;;) {
    auto got = co_await stream->next();
    if (!got || !*got) co_return;
    auto sent = co_await sink->send(std::move(**got));
    if (!sent) co_return;
  }
}

// One packet out, its echo back, over and over; `echoed` counts the round trips.
asio::awaitable<void> ping(TunnelPtr tunnel, std::shared_ptr<std::atomic<int>> echoed) {
  auto [stream, sink] = tunnel->split();
  const std::vector<uint8_t> payload(200, 0x5a);
  for (;;) {
    auto sent = co_await sink->send(ZCPacket::new_with_payload(payload));
    if (!sent) co_return;
    auto got = co_await stream->next();
    if (!got || !*got) co_return;
    echoed->fetch_add(1);
  }
}

bool port_is_free(asio::io_context& io, uint16_t port) {
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

TEST(UdpListenerStop, StopsWhileTrafficFlowsOnSeveralThreads) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&io] { io.run(); });

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    UdpListenerOptions options;
    options.receive_sockets = 2;
    auto listener = std::make_unique<UdpTunnelListener>(io.get_executor(), *Url::parse("udp://127.0.0.1:0"), options);
    ASSERT_TRUE(wait(io, listener->listen()));
    const uint16_t port = *listener->local_url().port();

    async::TaskSet traffic(io.get_executor());
    auto echoed = std::make_shared<std::atomic<int>>(0);
    for (int c = 0; c < kConnections; ++c) {
      UdpTunnelConnector connector(io.get_executor(), listener->local_url());
      auto dialled = wait(io, connector.connect());
      ASSERT_TRUE(dialled) << dialled.error().to_string();
      auto accepted = wait(io, listener->accept());
      ASSERT_TRUE(accepted);
      traffic.spawn(echo(std::move(*accepted)), "echo");
      traffic.spawn(ping(std::move(*dialled), echoed), "ping");
    }
    // Stop only once packets go round on every path.
    for (int i = 0; i < 5000 && echoed->load() < 100 * kConnections; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(echoed->load(), 100 * kConnections);

    listener->stop();
    listener.reset();
    traffic.stop();
    wait(io, traffic.join());

    bool free = false;
    for (int i = 0; i < 5000 && !(free = port_is_free(io, port)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(free) << "port " << port << " still bound after stop";
  }

  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tessarin::tunnel
