// Bootstrap from DNS: the TXT and SRV choices, and whole connects against a
// dnsmasq that the test runs on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>
#include <unistd.h>

#include "connector/dns_connector.h"
#include "connector/fixture.h"
#include "support/process.h"

// GCC 12 with the sanitizers misreads Asio's recycled coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace {
using namespace testing;
namespace ip = boost::asio::ip;

TEST(TxtUrls, OnlySocketAddressUrlsInOrder) {
  struct Case {
    const char* txt;
    std::vector<std::string> urls;
  } cases[] = {
      {"tcp://10.0.0.1:11010 udp://10.0.0.2:11010", {"tcp://10.0.0.1:11010", "udp://10.0.0.2:11010"}},
      {"tcp://10.0.0.1:11010  word", {"tcp://10.0.0.1:11010"}},
      {"ring://x txt://other.test http://h/ srv://s quic://10.0.0.3:1", {"quic://10.0.0.3:1"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.txt);
    std::vector<std::string> got;
    for (auto& u : txt_urls(c.txt)) got.push_back(u.str());
    EXPECT_EQ(got, c.urls);
  }
}

TEST(ChooseSrv, LowestPriorityThenByWeight) {
  auto url = [](int i) { return *Url::parse(fmt::format("tcp://h{}.test:1", i)); };
  std::mt19937_64 rng(42);
  auto counts = [&](const std::vector<SrvCandidate>& c) {
    std::vector<int> n(c.size());
    for (int i = 0; i < 4000; ++i) ++n[*choose_srv(c, rng)];
    return n;
  };
  auto by_priority = counts({{url(0), 30, 100}, {url(1), 10, 1}, {url(2), 20, 100}});
  EXPECT_EQ(by_priority, (std::vector<int>{0, 4000, 0}));
  auto by_weight = counts({{url(0), 10, 1}, {url(1), 10, 3}});
  EXPECT_NEAR(by_weight[1] / 4000.0, 0.75, 0.05);
  auto zero_beside_others = counts({{url(0), 10, 0}, {url(1), 10, 60000}});
  EXPECT_EQ(zero_beside_others[0], 0);
  auto all_zero = counts({{url(0), 10, 0}, {url(1), 10, 0}});
  EXPECT_NEAR(all_zero[0] / 4000.0, 0.5, 0.05);
  EXPECT_FALSE(choose_srv({}, rng));
}

// dnsmasq on 127.0.0.1 with the records of one test; killed at the end.
class Dnsmasq {
 public:
  Dnsmasq(uint16_t port, const std::vector<std::string>& records) {
    std::vector<std::string> args = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                     "--no-hosts", "--no-poll", "--listen-address=127.0.0.1", "--bind-interfaces",
                                     "--user=root", "--pid-file=", fmt::format("--port={}", port)};
    args.insert(args.end(), records.begin(), records.end());
    proc_ = test::Process({.argv = std::move(args), .stop_signal = SIGTERM});
  }
  bool started() const { return proc_.spawned(); }

 private:
  test::Process proc_;
};

uint16_t free_udp_port() {
  asio::io_context io;
  ip::udp::socket s(io, {ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

class DnsConnectorTest : public ConnectorFixture {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps)";
    const uint16_t port = free_udp_port();
    server = std::make_unique<Dnsmasq>(
        port, std::vector<std::string>{
                  fmt::format("--txt-record=peers.test,tcp://127.0.0.1:{}  word ring://abc", sink.port()),
                  fmt::format("--txt-record=split.test,tcp://127.0.0.1:,{}", sink.port()),
                  "--txt-record=bad.test,ring://x http://y/ txt://z",
                  "--host-record=peer1.test,127.0.0.1",
                  fmt::format("--srv-host=_tessarin._tcp.srv.test,peer1.test,{},10,5", sink.port()),
                  "--srv-host=_tessarin._udp.srv.test,peer1.test,1,20,5",
              });
    ASSERT_TRUE(server->started());
    node::ResolverConfig cfg;
    cfg.name_servers = {{{ip::make_address("127.0.0.1"), port}, node::DnsTransport::Udp, true}};
    cfg.options.use_hosts_file = false;
    cfg.options.timeout = std::chrono::milliseconds(500);
    cfg.options.attempts = 2;
    dns = std::make_shared<node::DnsResolver>(cfg);
    // Wait until the server answers (it binds right after start).
    for (int i = 0; i < 100; ++i) {
      if (run(dns->lookup_txt("peers.test"))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "dnsmasq did not answer";
  }
  void TearDown() override {
    dns.reset();
    server.reset();
    ConnectorFixture::TearDown();
  }
  tunnel::TunnelResult<tunnel::TunnelPtr> connect(std::string_view url) {
    ConnectorEnv env = env_for(std::make_shared<NodeDnsHostResolver>(dns));
    env.dns = dns;
    auto c = run(create_connector_by_url(url, env, tunnel::IpVersion::Both));
    if (!c) return tunnel::tunnel_error(tunnel::TunnelError::general(Error(c.error().to_string())));
    return run((*c)->connect());
  }

  TcpSink sink{io};
  std::unique_ptr<Dnsmasq> server;
  std::shared_ptr<node::DnsResolver> dns;
};

TEST_F(DnsConnectorTest, TxtRecordGivesTheTcpPeerAndTheTunnelShowsTheTxtUrl) {
  for (const char* url : {"txt://peers.test", "txt://split.test"}) {
    SCOPED_TRACE(url);
    auto t = connect(url);
    ASSERT_TRUE(t) << t.error().to_string();
    auto info = (*t)->info();
    ASSERT_TRUE(info && info->remote_addr);
    EXPECT_EQ(info->tunnel_type, "txt-tcp");
    EXPECT_EQ(info->remote_addr->str(), url);
  }
}

TEST_F(DnsConnectorTest, TxtRecordWithoutPeerUrlIsRefused) {
  auto t = connect("txt://bad.test");
  ASSERT_FALSE(t);
  const auto* g = t.error().get_if<tunnel::TunnelError::General>();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->error.full_text(),
            "get txt record url failed: no valid url found, txt_data: ring://x http://y/ txt://z, expecting an url "
            "list splitted by space");
  auto missing = connect("txt://missing.test");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().get_if<tunnel::TunnelError::General>()->error.full_text().find(
                "resolve txt record failed, domain_name: missing.test"),
            std::string::npos);
}

TEST_F(DnsConnectorTest, SrvPicksTheLowestPriorityAndIgnoresFailedNames) {
  // The udp record (priority 20) points at a closed port; quic has no record.
  for (int i = 0; i < 5; ++i) {
    auto t = connect("srv://srv.test");
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ((*t)->info()->tunnel_type, "srv-tcp");
    EXPECT_EQ((*t)->info()->remote_addr->str(), "srv://srv.test");
  }
  auto none = connect("srv://nothing.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().get_if<tunnel::TunnelError::General>()->error.full_text(),
            "get srv record url failed: no srv record found");
}

}  // namespace
}  // namespace tessarin::connector
