// The adapter device inside a namespace that the test creates: it comes up
// under its name, hands over what the host routes into it and delivers what
// is written to it. Needs root.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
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

// One reader per queue of `dev`: `seen(queue, packet)` for each IPv4 UDP
// packet the host sends out (neighbour traffic is skipped).
void read_udp_from_queues(asio::io_context& io, TunDevice& dev,
                          std::function<void(size_t, std::span<const uint8_t>)> seen) {
  for (size_t q = 0; q < dev.read_queues(); ++q) {
    asio::co_spawn(
        io,
        [&dev, seen, q]() -> asio::awaitable<void> {
          std::vector<uint8_t> window(kMaxTunFrame);
          for (;;) {
            auto n = co_await dev.read_queue_frame(q, window);
            if (!n || *n == 0) co_return;
            const auto ip4 = std::span(window).subspan(kVnetHdrSize, *n - kVnetHdrSize);
            if (ip4.size() < 28 || (ip4[0] >> 4) != 4 || ip4[9] != IPPROTO_UDP) continue;
            seen(q, ip4);
          }
        },
        asio::detached);
  }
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
    read_udp_from_queues(io, **dev, [&](size_t q, std::span<const uint8_t> ip4) {
      seen[uint16_t(ip4[20] << 8 | ip4[21])].insert(q);
      if (++got == 2 * kFlows) io.stop();
    });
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

// An IPv4 UDP datagram from 10.67.0.2:`port` to 10.67.0.1:4000 (no UDP
// checksum), as the mesh would write it.
std::vector<uint8_t> inbound_datagram(uint16_t port) {
  std::vector<uint8_t> p(29, 0);
  p[0] = 0x45;
  p[3] = 29;
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  const uint8_t src[4] = {10, 67, 0, 2}, dst[4] = {10, 67, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8);
  p[11] = uint8_t(~sum);
  p[20] = uint8_t(port >> 8);
  p[21] = uint8_t(port);
  p[22] = 4000 >> 8;
  p[23] = 4000 & 0xff;
  p[25] = 9;
  p[28] = 'x';
  return p;
}

// The host answers each flow through the queue that flow's last packet was
// written to: a writer that keeps flows on queues keeps their answers on the
// same queues' readers.
TEST(TunDeviceNetns, AnswersLeaveThroughTheQueueTheirFlowCameIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TestNetns ns(fmt::format("tsn-tunw-{}", getpid()));
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.run_inside([&] {
    asio::io_context io;
    auto dev = open_tun_device(io.get_executor(), {.name = "tsw0", .offload = true, .queues = 2});
    ASSERT_TRUE(dev) << dev.error().text();
    ASSERT_EQ((*dev)->write_queues(), 2u);
    auto cfg = make_if_configurer();
    ASSERT_TRUE(cfg->set_interface_status("tsw0", true));
    ASSERT_TRUE(cfg->add_ip_address("tsw0", ip::make_address_v4("10.67.0.1"), 24));
    Fd host{::socket(AF_INET, SOCK_DGRAM, 0)};
    auto local = sin("10.67.0.1", 4000);
    ASSERT_EQ(::bind(host.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    const timeval bound{.tv_sec = 10, .tv_usec = 0};  // reached only when packets are lost
    ASSERT_EQ(::setsockopt(host.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)), 0);

    // Flow i comes in through queue i % 2; its answer must leave through it.
    constexpr uint16_t kFlows = 32, kFirstPort = 7000;
    for (uint16_t i = 0; i < kFlows; ++i) {
      const auto p = inbound_datagram(uint16_t(kFirstPort + i));
      const std::span<const uint8_t> one[] = {p};
      const auto w = (*dev)->try_write_packets_to(i % 2, one);
      ASSERT_EQ(w.taken, 1u);
      ASSERT_TRUE(w.error) << w.error.error().text();
    }
    for (uint16_t i = 0; i < kFlows; ++i) {
      char b[16];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ASSERT_EQ(::recvfrom(host.fd, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
      ASSERT_EQ(::sendto(host.fd, "y", 1, 0, reinterpret_cast<sockaddr*>(&from), len), 1);
    }
    std::map<uint16_t, size_t> out_of;  // flow's port -> the queue its answer left through
    read_udp_from_queues(io, **dev, [&](size_t q, std::span<const uint8_t> ip4) {
      out_of[uint16_t(ip4[22] << 8 | ip4[23])] = q;
      if (out_of.size() == kFlows) io.stop();
    });
    io.run_for(std::chrono::seconds(10));  // a bound, reached only when packets are lost
    ASSERT_EQ(out_of.size(), size_t(kFlows));
    for (const auto& [port, q] : out_of) EXPECT_EQ(q, size_t(port - kFirstPort) % 2) << "flow from port " << port;
    (*dev)->shutdown();
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }));
}

}  // namespace
}  // namespace tessarin::platform
