// The NAT lab: three hosts behind nftables routers (full cone, port
// restricted, symmetric) on a public segment with a STUN server (coturn) on
// two public addresses. Each host's detected NAT type must match its router.
// Needs root, network namespaces, nftables and coturn; builds everything it
// uses and removes it afterwards. The "public" segment uses 11.51.100.0/24:
// miniupnpd refuses documentation ranges as external addresses, and nothing
// of the lab is routed outside its namespaces.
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
#include "nat/port_mapping.h"
#include "support/co_run.h"
#include "support/nat_lab.h"
#include "support/upnp_gateway.h"

namespace tessarin::nat {
namespace {

namespace asio = boost::asio;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct RouterKind {
  const char* name;
  NatType expected;
};
// Router k: WAN 11.51.100.1k, LAN 10.k.0.0/24, host 10.k.0.2.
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
      post = fmt::format("oifname \"{}\" udp sport {} snat to 11.51.100.1{}:{}; oifname \"{}\" masquerade", wan,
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
  test::Process stun;
  // miniupnpd on the port-restricted router, for the cases that start it.
  test::UpnpGateway gateway{router(2), 2, tag};

  std::vector<test::NatLabRouter> routers() {
    std::vector<test::NatLabRouter> out;
    for (int k = 1; k <= 3; ++k) out.push_back({router(k), host(k), nft_rules(k)});
    return out;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (sh("command -v turnserver") != 0 || sh("command -v nft") != 0) GTEST_SKIP() << "needs coturn and nftables";
    TearDown();
    const auto steps = test::nat_lab_setup(pub, routers());
    for (const auto& s : steps) ASSERT_EQ(sh(s), 0) << s;
    stun = test::spawn_in_netns(pub, {"turnserver", "-n", "--listening-ip", "11.51.100.1", "--listening-ip",
                              "11.51.100.2", "--listening-port", "3478", "--stun-only", "--no-cli", "--no-tls",
                              "--no-dtls", "--log-file", "stdout"});
    // Ready once every address and port it answers from is bound.
    ASSERT_TRUE(test::wait_bound(stun.pid(), {"udp 11.51.100.1:3478", "udp 11.51.100.2:3478", "udp 11.51.100.1:3479",
                                 "udp 11.51.100.2:3479", "tcp 11.51.100.1:3478", "tcp 11.51.100.2:3478"}))
        << "stun server did not come up";
  }

  void TearDown() override {
    if (geteuid() != 0) return;
    gateway.stop();
    stun = test::Process();
    for (const auto& s : test::nat_lab_teardown(pub, routers())) sh(s);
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
          NatDetector d{{"11.51.100.1:3478", "11.51.100.2:3478"}, 1};
          auto r = co_await detect_nat_type_with_socket(d, sock, system_stun_lookups(), *async::system_clock());
          if (!r) co_return std::nullopt;
          if (r->nat_type() == NatType::Symmetric) co_await run_extra_bind_test(*r, *async::system_clock());
          co_return *r;
        });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->nat_type(), kRouters[k - 1].expected) << debug_text(*result);
    for (const auto& ip : result->public_ips()) EXPECT_EQ(ip.to_string(), fmt::format("11.51.100.1{}", k));
  }
}

// Over TCP the kernel's NAT keeps the source port; the random one does not.
TEST_F(NatLab, TcpDetection) {
  const std::pair<int, NatType> cases[] = {{2, NatType::NoPat}, {3, NatType::Symmetric}};
  for (auto [k, want] : cases) {
    SCOPED_TRACE(kRouters[k - 1].name);
    auto result = in_host<std::optional<StunNatTypeDetectResult>>(
        k, [&]() -> asio::awaitable<std::optional<StunNatTypeDetectResult>> {
          NatDetector d{{"11.51.100.1:3478", "11.51.100.2:3478"}, 1};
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
    c.set_stun_servers({"11.51.100.1:3478"});
    c.set_stun_servers_v6({});
    auto sock = std::make_shared<asio::ip::udp::socket>(
        ex, asio::ip::udp::endpoint(asio::ip::address_v4::any(), kHostPort));
    auto r = co_await c.get_udp_port_mapping_with_socket(sock);
    c.stop();
    if (!r) co_return std::nullopt;
    co_return *r;
  });
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, Endpoint(asio::ip::make_address("11.51.100.11"), kConePort));
}

// A mapping through each backend is created, renewed and deleted on the
// gateway.
TEST_F(NatLab, PortMappingOnMiniupnpd) {
  ASSERT_EQ(gateway.start(), "");
  const auto listener = *Url::parse("udp://0.0.0.0:7000");
  struct Seen {
    std::string error;
    uint16_t igd_port = 0, pmp_port = 0;
    bool igd_live = false, igd_renewed = false, igd_gone = false;
    bool pmp_live = false, pmp_renewed = false, pmp_gone = false;
  };
  auto seen = in_host<Seen>(2, [&]() -> asio::awaitable<Seen> {
    Seen s;
    auto& clock = *async::system_clock();
    auto found = co_await igd_search_gateway(listener);
    if (!found) {
      s.error = found.error().full_text();
      co_return s;
    }
    auto igd = co_await igd_add_udp_port_mapping(found->first, found->second, listener);
    if (!igd) {
      s.error = igd.error().full_text();
      co_return s;
    }
    s.igd_port = igd->gateway_external_port;
    s.igd_live = gateway.maps(s.igd_port);
    s.igd_renewed = bool(co_await igd_renew_udp_port_mapping(*igd)) && gateway.maps(s.igd_port);
    s.igd_gone = bool(co_await igd_remove_udp_port_mapping(*igd)) && !gateway.maps(s.igd_port);

    auto gw = nat_pmp_discover_gateway(listener);
    if (!gw) {
      s.error = gw.error().full_text();
      co_return s;
    }
    auto pmp = co_await nat_pmp_add_udp_port_mapping(gw->local_addr, listener, gw->gateway, clock);
    if (!pmp) {
      s.error = pmp.error().full_text();
      co_return s;
    }
    s.pmp_port = pmp->gateway_external_port;
    s.pmp_live = gateway.maps(s.pmp_port);
    auto renewed = co_await nat_pmp_request_udp_mapping(gw->gateway, kMappingLeaseSeconds, 7000, s.pmp_port, clock);
    s.pmp_renewed = renewed && *renewed == s.pmp_port && gateway.maps(s.pmp_port);
    auto removed = co_await nat_pmp_request_udp_mapping(gw->gateway, 0, 7000, 0, clock);
    s.pmp_gone = removed.has_value() && !gateway.maps(s.pmp_port);
    co_return s;
  });
  ASSERT_EQ(seen.error, "");
  EXPECT_TRUE(seen.igd_live);
  EXPECT_TRUE(seen.igd_renewed);
  EXPECT_TRUE(seen.igd_gone);
  EXPECT_TRUE(seen.pmp_live);
  EXPECT_TRUE(seen.pmp_renewed);
  EXPECT_TRUE(seen.pmp_gone);
}

}  // namespace
}  // namespace tessarin::nat
