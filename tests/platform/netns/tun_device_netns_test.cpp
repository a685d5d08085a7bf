// The adapter device inside a namespace that the test creates: it comes up
// under its name, hands over what the host routes into it and delivers what
// is written to it. Needs root.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/if_config.h"
#include "platform/tun_device.h"
#include "platform/tun_offload.h"
#include "support/co_run.h"
#include "support/netns.h"

namespace tessarin::platform {
namespace {

namespace ip = boost::asio::ip;
namespace asio = boost::asio;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in sin(const char* a, uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  ::inet_pton(AF_INET, a, &s.sin_addr);
  return s;
}

TEST(TunDeviceNetns, CarriesPacketsBothWays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TestNetns ns(fmt::format("tsn-tun-{}", getpid()));
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(*verify_driver_signature(), "trusted kernel driver");
  ASSERT_TRUE(ns.run_inside([&] {
    asio::io_context io;
    auto dev = open_tun_device(io.get_executor(), {"tsn0"});
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_EQ((*dev)->name(), "tsn0");
    auto cfg = make_if_configurer();
    ASSERT_TRUE(cfg->set_interface_status("tsn0", true));
    ASSERT_TRUE(cfg->add_ip_address("tsn0", ip::make_address_v4("10.66.0.1"), 24));

    // Host -> adapter: a datagram to a peer address comes out as one packet.
    Fd tx{::socket(AF_INET, SOCK_DGRAM, 0)};
    auto peer = sin("10.66.0.2", 4000);
    ASSERT_EQ(::sendto(tx.fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 4);
    std::vector<uint8_t> window(2500);
    Result<size_t> n;
    do {  // IPv6 neighbour traffic of the new link may come first
      n = test::run_until_done(io, (*dev)->read_packet(window));
      ASSERT_TRUE(n);
      ASSERT_GT(*n, 0u);
    } while ((window[0] >> 4) != 4);
    ASSERT_EQ(*n, 20u + 8u + 4u);
    EXPECT_EQ(window[0] >> 4, 4);
    EXPECT_EQ(ip::address_v4({window[16], window[17], window[18], window[19]}).to_string(), "10.66.0.2");

    // Adapter -> host: swap the addresses and ports and write it back.
    Fd rx{::socket(AF_INET, SOCK_DGRAM, 0)};
    auto local = sin("10.66.0.1", 4001);
    ASSERT_EQ(::bind(rx.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    timeval limit{5, 0};  // a lost packet fails the test instead of hanging it
    ::setsockopt(rx.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::vector<uint8_t> back(window.begin(), window.begin() + static_cast<long>(*n));
    std::swap_ranges(back.begin() + 12, back.begin() + 16, back.begin() + 16);
    back[22] = 0x0F, back[23] = 0xA1;  // destination port 4001
    back[26] = back[27] = 0;          // no UDP checksum
    back[10] = back[11] = 0;          // the IP header checksum is unchanged by the swap; recompute anyway
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += back[i] << 8 | back[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    back[10] = static_cast<uint8_t>(~sum >> 8), back[11] = static_cast<uint8_t>(~sum);
    ASSERT_TRUE(test::run_until_done(io, (*dev)->write_packet(back)));
    char got[16] = {};
    ASSERT_EQ(::recv(rx.fd, got, sizeof(got), 0), 4);
    EXPECT_EQ(std::string(got, 4), "ping");

    // The same three times over with writes that never wait: an idle
    // adapter takes them all.
    ASSERT_TRUE((*dev)->writes_without_wait());
    const std::span<const uint8_t> one(back);
    const std::array<std::span<const uint8_t>, 3> three{one, one, one};
    const auto direct = (*dev)->try_write_packets(three);
    EXPECT_TRUE(direct.error);
    EXPECT_EQ(direct.taken, 3u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::recv(rx.fd, got, sizeof(got), 0), 4) << i;

    // After shutdown a read is end of stream.
    (*dev)->shutdown();
    auto end = test::run_until_done(io, (*dev)->read_packet(window));
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
  }));
}

// Each flow leaves the host through one queue, and the flows are spread over
// both; every packet is read exactly once.
TEST(TunDeviceNetns, MultiQueueAdapterSpreadsFlowsOverItsQueues) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TestNetns ns(fmt::format("tsn-tunq-{}", getpid()));
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.run_inside([&] {
    asio::io_context io;
    auto single = open_tun_device(io.get_executor(), {.name = "tsq1", .offload = false, .queues = 2});
    ASSERT_TRUE(single) << single.error().text();
    EXPECT_EQ((*single)->read_queues(), 1u);  // one reader without offloads

    auto dev = open_tun_device(io.get_executor(), {.name = "tsq0", .offload = true, .queues = 2});
    ASSERT_TRUE(dev) << dev.error().text();
    ASSERT_TRUE((*dev)->reads_frames());
    ASSERT_EQ((*dev)->read_queues(), 2u);
    auto cfg = make_if_configurer();
    ASSERT_TRUE(cfg->set_interface_status("tsq0", true));
    ASSERT_TRUE(cfg->add_ip_address("tsq0", ip::make_address_v4("10.67.0.1"), 24));

    // Source port -> the queues its datagrams came out of, and how many.
    std::map<uint16_t, std::set<size_t>> seen;
    size_t got = 0;
    constexpr uint16_t kFlows = 32, kFirstPort = 5000;
    for (size_t q = 0; q < 2; ++q) {
      asio::co_spawn(
          io,
          [&, q]() -> asio::awaitable<void> {
            std::vector<uint8_t> window(kMaxTunFrame);
            for (;;) {
              auto n = co_await (*dev)->read_queue_frame(q, window);
              if (!n || *n == 0) co_return;
              const auto ip4 = std::span(window).subspan(kVnetHdrSize, *n - kVnetHdrSize);
              if (ip4.size() < 28 || (ip4[0] >> 4) != 4 || ip4[9] != IPPROTO_UDP) continue;  // neighbour traffic
              seen[uint16_t(ip4[20] << 8 | ip4[21])].insert(q);
              if (++got == 2 * kFlows) io.stop();
            }
          },
          asio::detached);
    }
    std::vector<Fd> senders(kFlows);
    auto peer = sin("10.67.0.2", 4000);
    for (uint16_t i = 0; i < kFlows; ++i) {
      senders[i].fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      auto local = sin("10.67.0.1", uint16_t(kFirstPort + i));
      ASSERT_EQ(::bind(senders[i].fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
      for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(::sendto(senders[i].fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 1);
      }
    }
    io.run_for(std::chrono::seconds(10));  // a bound, reached only when packets are lost
    EXPECT_EQ(got, 2u * kFlows);
    ASSERT_EQ(seen.size(), size_t(kFlows));
    std::set<size_t> used;
    for (const auto& [port, queues] : seen) {
      EXPECT_EQ(queues.size(), 1u) << "flow from port " << port << " came out of both queues";
      used.insert(queues.begin(), queues.end());
    }
    EXPECT_EQ(used.size(), 2u);  // 32 flows on one queue alone: about 1 in 2^31
    (*dev)->shutdown();
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }));
}

}  // namespace
}  // namespace tessarin::platform
