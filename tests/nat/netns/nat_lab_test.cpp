// The NAT lab: three hosts behind nftables routers (full cone, port
// restricted, symmetric) on a public segment with a STUN server (coturn) on
// two public addresses. Each host's detected NAT type must match its router.
// Needs root, network namespaces, nftables and coturn; builds everything it
// uses and removes it afterwards.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "nat/collector.h"
#include "nat/nat_detect.h"
#include "support/co_run.h"

namespace tessarin::nat {
namespace {

namespace asio = boost::asio;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct RouterKind {
  const char* name;
  NatType expected;
};
// Router k: WAN 198.51.100.1k, LAN 10.k.0.0/24, host 10.k.0.2.
const RouterKind kRouters[] = {
    {"full-cone", NatType::FullCone},
    {"port-restricted", NatType::PortRestricted},
    {"symmetric", NatType::Symmetric},
};
constexpr uint16_t kHostPort = 5000;
constexpr uint16_t kConePort = 6000;

std::string nft_rules(int k) {
  const std::string wan = fmt::format("w{}", k);
  std::string post, pre;
  switch (k) {
    case 1:  // one fixed external port for the host's port, open to anyone
      post = fmt::format("oifname \"{}\" udp sport {} snat to 198.51.100.1{}:{}; oifname \"{}\" masquerade", wan,
                         kHostPort, k, kConePort, wan);
      pre = fmt::format("iifname \"{}\" udp dport {} dnat to 10.{}.0.2:{}", wan, kConePort, k, kHostPort);
      break;
    case 2:  // the kernel's own NAT: the mapping is kept, answers only from where we sent
      post = fmt::format("oifname \"{}\" masquerade", wan);
      break;
    default:  // a fresh random port for every destination
      post = fmt::format("oifname \"{}\" masquerade random", wan);
      break;
  }
  return fmt::format(
      "table ip nat {{ chain post {{ type nat hook postrouting priority 100; {}; }}; "
      "chain pre {{ type nat hook prerouting priority -100; {}{} }}; }}",
      post, pre, pre.empty() ? "" : ";");
}

class NatLab : public ::testing::Test {
 protected:
  std::string tag = fmt::format("{}", getpid() % 100000);
  std::string pub = "tsn-pub-" + tag;
  std::string router(int k) { return fmt::format("tsn-r{}-{}", k, tag); }
  std::string host(int k) { return fmt::format("tsn-h{}-{}", k, tag); }
  pid_t stun_pid = 0;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (sh("command -v turnserver") != 0 || sh("command -v nft") != 0) GTEST_SKIP() << "needs coturn and nftables";
    TearDown();
    std::vector<std::string> steps = {
        "ip netns add " + pub,
        "ip -n " + pub + " link set lo up",
        "ip -n " + pub + " link add br0 type bridge",
        "ip -n " + pub + " addr add 198.51.100.1/24 dev br0",
        "ip -n " + pub + " addr add 198.51.100.2/24 dev br0",
        "ip -n " + pub + " link set br0 up",
    };
    for (int k = 1; k <= 3; ++k) {
      const auto r = router(k), h = host(k);
      const std::vector<std::string> more = {
          "ip netns add " + r,
          "ip netns add " + h,
          "ip -n " + r + " link set lo up",
          "ip -n " + h + " link set lo up",
          fmt::format("ip -n {} link add w{} type veth peer name p{} netns {}", r, k, k, pub),
          fmt::format("ip -n {} link set p{} master br0 up", pub, k),
          fmt::format("ip -n {} addr add 198.51.100.1{}/24 dev w{}", r, k, k),
          fmt::format("ip -n {} link set w{} up", r, k),
          fmt::format("ip -n {} link add l{} type veth peer name e{} netns {}", r, k, k, h),
          fmt::format("ip -n {} addr add 10.{}.0.1/24 dev l{}", r, k, k),
          fmt::format("ip -n {} link set l{} up", r, k),
          fmt::format("ip -n {} addr add 10.{}.0.2/24 dev e{}", h, k, k),
          fmt::format("ip -n {} link set e{} up", h, k),
          fmt::format("ip -n {} route add default via 10.{}.0.1", h, k),
          fmt::format("ip netns exec {} sysctl -w net.ipv4.ip_forward=1", r),
          fmt::format("ip netns exec {} nft '{}'", r, nft_rules(k)),
      };
      steps.insert(steps.end(), more.begin(), more.end());
    }
    for (const auto& s : steps) ASSERT_EQ(sh(s), 0) << s;
    stun_pid = fork();
    if (stun_pid == 0) {
      int fd = open(("/var/run/netns/" + pub).c_str(), O_RDONLY);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(127);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("turnserver", "turnserver", "-n", "--listening-ip", "198.51.100.1", "--listening-ip", "198.51.100.2",
             "--listening-port", "3478", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--log-file", "stdout",
             nullptr);
      _exit(127);
    }
    // Ready once every address and port it answers from is bound.
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
      ready = true;
      for (const char* a : {"198.51.100.1:3478", "198.51.100.2:3478", "198.51.100.1:3479", "198.51.100.2:3479"}) {
        if (sh(fmt::format("ip netns exec {} ss -lun | grep -q ' {} '", pub, a)) != 0) ready = false;
      }
      if (!ready) usleep(20000);
    }
    ASSERT_TRUE(ready) << "stun server did not come up";
  }

  void TearDown() override {
    if (geteuid() != 0) return;
    if (stun_pid > 0) {
      kill(stun_pid, SIGTERM);
      waitpid(stun_pid, nullptr, 0);
      stun_pid = 0;
    }
    for (int k = 1; k <= 3; ++k) {
      sh("ip netns del " + host(k));
      sh("ip netns del " + router(k));
    }
    sh("ip netns del " + pub);
  }

  // Runs `f` on a thread inside the host's namespace, with a runtime there.
  template <class T>
  T in_host(int k, std::function<asio::awaitable<T>()> f) {
    return std::async(std::launch::async, [&] {
             int fd = open(("/var/run/netns/" + host(k)).c_str(), O_RDONLY);
             if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns");
             close(fd);
             return test::co_run(f());
           })
        .get();
  }
};

TEST_F(NatLab, DetectedTypeMatchesEachRouter) {
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(kRouters[k - 1].name);
    auto result = in_host<std::optional<StunNatTypeDetectResult>>(
        k, [&]() -> asio::awaitable<std::optional<StunNatTypeDetectResult>> {
          auto ex = co_await asio::this_coro::executor;
          auto sock = std::make_shared<asio::ip::udp::socket>(
              ex, asio::ip::udp::endpoint(asio::ip::address_v4::any(), kHostPort));
          NatDetector d{{"198.51.100.1:3478", "198.51.100.2:3478"}, 1};
          auto r = co_await detect_nat_type_with_socket(d, sock, system_stun_lookups(), *async::system_clock());
          if (!r) co_return std::nullopt;
          if (r->nat_type() == NatType::Symmetric) co_await run_extra_bind_test(*r, *async::system_clock());
          co_return *r;
        });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->nat_type(), kRouters[k - 1].expected) << debug_text(*result);
    for (const auto& ip : result->public_ips()) EXPECT_EQ(ip.to_string(), fmt::format("198.51.100.1{}", k));
  }
}

// Over TCP the kernel's NAT keeps the source port; the random one does not.
TEST_F(NatLab, TcpDetection) {
  const std::pair<int, NatType> cases[] = {{2, NatType::NoPat}, {3, NatType::Symmetric}};
  for (auto [k, want] : cases) {
    SCOPED_TRACE(kRouters[k - 1].name);
    auto result = in_host<std::optional<StunNatTypeDetectResult>>(
        k, [&]() -> asio::awaitable<std::optional<StunNatTypeDetectResult>> {
          NatDetector d{{"198.51.100.1:3478", "198.51.100.2:3478"}, 1};
          auto r = co_await detect_nat_type_tcp(d, 0, system_stun_lookups(), *async::system_clock());
          if (!r) co_return std::nullopt;
          co_return *r;
        });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stun_resps.size(), 2u);
    EXPECT_EQ(result->stun_resps[0].local_addr.port(), result->stun_resps[1].local_addr.port());
    EXPECT_EQ(result->nat_type(), want) << debug_text(*result);
  }
}

// The collector reports the address a socket of the host is mapped to.
TEST_F(NatLab, CollectorReportsMappedAddress) {
  auto mapped = in_host<std::optional<Endpoint>>(1, [&]() -> asio::awaitable<std::optional<Endpoint>> {
    auto ex = co_await asio::this_coro::executor;
    // Never a public server: no TCP list, the lab's server for UDP.
    NatInfoCollector::Options options;
    options.tcp_servers = {};
    NatInfoCollector c(ex, std::move(options));
    c.set_stun_servers({"198.51.100.1:3478"});
    c.set_stun_servers_v6({});
    auto sock = std::make_shared<asio::ip::udp::socket>(
        ex, asio::ip::udp::endpoint(asio::ip::address_v4::any(), kHostPort));
    auto r = co_await c.get_udp_port_mapping_with_socket(sock);
    c.stop();
    if (!r) co_return std::nullopt;
    co_return *r;
  });
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, Endpoint(asio::ip::make_address("198.51.100.11"), kConePort));
}

}  // namespace
}  // namespace tessarin::nat
