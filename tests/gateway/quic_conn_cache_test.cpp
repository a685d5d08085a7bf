// The source side's connection cache: concurrent loads for one peer make
// one connection; a failed or cancelled load caches nothing and leaves no
// waiter hanging; entries go after their idle time and beyond capacity.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/task_set.h"
#include "gateway/quic_proxy_src.h"
#include "gateway/quic_socket.h"
#include "support/co_run.h"

namespace tessarin::gateway {
namespace {

namespace asio = boost::asio;
using tunnel::quic::Connection;
using tunnel::quic::Endpoint;

// Real connections to compare by identity: a client endpoint over a peer
// socket whose datagrams go nowhere (the handshake never completes).
struct QuicConnCacheTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<QuicPeerSocket> socket = std::make_shared<QuicPeerSocket>(io.get_executor(), 1);
  Endpoint ep = Endpoint::create(socket, quic_proxy_transport_config(), clock);
  ~QuicConnCacheTest() override {
    ep.close();
    socket->close();
    test::drain(io);
  }
  Connection make() { return *ep.connect(quic_peer_addr(2, kQuicSrcPort), ""); }
};

asio::awaitable<void> load_into(QuicConnCache& cache, uint32_t peer, QuicConnCache::Loader load,
                                std::optional<Result<Connection>>& out) {
  out = co_await cache.get_or_load(peer, std::move(load));
}

TEST_F(QuicConnCacheTest, ConcurrentLoadsOfOnePeerShareOneOutcome) {
  QuicConnCache cache(clock, 255, std::chrono::seconds(600));
  async::Notifier go;
  int loads = 0;
  auto load = [&]() -> asio::awaitable<Result<Connection>> {
    ++loads;
    co_await go.notified();
    co_return make();
  };
  std::vector<std::optional<Result<Connection>>> got(3);
  async::TaskSet tasks(io.get_executor());
  for (auto& g : got) tasks.spawn(load_into(cache, 7, load, g));
  test::drain(io);
  EXPECT_EQ(loads, 1);
  go.notify_one();
  test::drain(io);
  for (auto& g : got) ASSERT_TRUE(g && *g);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(loads, 1);
}

TEST_F(QuicConnCacheTest, AFailedOrCancelledLoadCachesNothingAndReleasesTheWaiters) {
  QuicConnCache cache(clock, 255, std::chrono::seconds(600));
  auto fails = []() -> asio::awaitable<Result<Connection>> { co_return make_error("no"); };
  auto r = test::run_until_done(io, cache.get_or_load(7, fails));
  ASSERT_FALSE(r);
  EXPECT_EQ(cache.size(), 0u);

  // The first loader is cancelled while a second caller waits: the second
  // takes over and loads itself.
  async::Notifier never;
  auto stuck = [&]() -> asio::awaitable<Result<Connection>> {
    co_await never.notified();
    co_return make();
  };
  auto ok = [&]() -> asio::awaitable<Result<Connection>> { co_return make(); };
  async::TaskSet first(io.get_executor());
  std::optional<Result<Connection>> never_got;
  first.spawn(load_into(cache, 7, stuck, never_got));
  test::drain(io);
  std::optional<Result<Connection>> second;
  async::TaskSet tasks(io.get_executor());
  tasks.spawn(load_into(cache, 7, ok, second));
  test::drain(io);
  EXPECT_FALSE(second);
  first.stop();
  test::drain(io);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(QuicConnCacheTest, EntriesExpireWhenIdleAndTheCapacityHolds) {
  QuicConnCache cache(clock, 2, std::chrono::seconds(600));
  auto ok = [&]() -> asio::awaitable<Result<Connection>> { co_return make(); };
  for (uint32_t peer : {1u, 2u}) ASSERT_TRUE(test::run_until_done(io, cache.get_or_load(peer, ok)));
  clock->advance(std::chrono::seconds(400));
  EXPECT_TRUE(cache.get(1));  // renewed; 2 is not
  clock->advance(std::chrono::seconds(300));
  EXPECT_TRUE(cache.get(1));
  EXPECT_FALSE(cache.get(2));
  for (uint32_t peer : {3u, 4u}) ASSERT_TRUE(test::run_until_done(io, cache.get_or_load(peer, ok)));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.get(4));
  cache.invalidate(4);
  EXPECT_FALSE(cache.get(4));
}

}  // namespace
}  // namespace tessarin::gateway
