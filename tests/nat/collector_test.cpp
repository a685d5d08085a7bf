#include "nat/collector.h"

#include <set>

#include <gtest/gtest.h>

#include "support/co_run.h"

namespace tessarin::nat {
namespace {

namespace asio = boost::asio;
using boost::asio::ip::make_address;
using namespace std::chrono_literals;
Endpoint ep(const char* ip, uint16_t port) { return {make_address(ip), port}; }

StunNatTypeDetectResult result(StunTransport t, std::vector<std::optional<Endpoint>> mapped) {
  StunNatTypeDetectResult r;
  r.transport = t;
  r.source_addr = ep("0.0.0.0", 1);
  uint16_t server_port = 3478;
  for (auto m : mapped) {
    BindRequestResponse b;
    b.stun_server_addr = b.recv_from_addr = ep("198.51.100.1", server_port++);
    b.real_port_changed = false;
    b.mapped_socket_addr = m;
    r.stun_resps.push_back(b);
  }
  return r;
}

TEST(StunInfo, ReportsStoredResults) {
  auto udp = result(StunTransport::Udp, {ep("203.0.113.5", 40000), ep("203.0.113.5", 40000)});
  auto tcp = result(StunTransport::Tcp, {ep("203.0.113.5", 50000), ep("198.51.100.7", 50001)});
  auto v6 = make_address("2001:db8::5").to_v6();

  auto none = make_stun_info(std::nullopt, std::nullopt, v6, 99);
  EXPECT_EQ(none.udp_nat_type, 0);
  EXPECT_EQ(none.last_update_time, 0);
  EXPECT_TRUE(none.public_ip.empty());
  EXPECT_EQ(none.max_port, 0u);

  auto both = make_stun_info(udp, tcp, v6, 1234);
  EXPECT_EQ(both.public_ip, (std::vector<std::string>{"198.51.100.7", "2001:db8::5", "203.0.113.5"}));
  EXPECT_EQ(both.udp_nat_type, static_cast<int32_t>(NatType::PortRestricted));
  EXPECT_EQ(both.tcp_nat_type, static_cast<int32_t>(NatType::Symmetric));
  EXPECT_EQ(both.last_update_time, 1234);
  EXPECT_EQ(both.min_port, 40000u);
  EXPECT_EQ(both.max_port, 40000u);

  auto tcp_only = make_stun_info(std::nullopt, tcp, std::nullopt, 5);
  EXPECT_EQ(tcp_only.udp_nat_type, 0);
  EXPECT_EQ(tcp_only.min_port, 50000u);
  EXPECT_EQ(tcp_only.max_port, 50001u);

  auto no_mapped = make_stun_info(result(StunTransport::Udp, {std::nullopt}), tcp, std::nullopt, 5);
  EXPECT_EQ(no_mapped.min_port, 0u);
  EXPECT_EQ(no_mapped.max_port, 65535u);
}

TEST(StunInfo, LoopWaits) {
  auto sym = result(StunTransport::Udp, {ep("203.0.113.5", 40000), ep("203.0.113.5", 40020)});
  auto sym_answered = sym;
  sym_answered.extra_bind_test = BindRequestResponse{};
  auto cone = result(StunTransport::Udp, {ep("203.0.113.5", 40000), ep("203.0.113.5", 40000)});
  struct Case {
    const char* name;
    Result<StunNatTypeDetectResult> outcome;
    std::chrono::seconds udp;
  };
  std::vector<Case> cases = {
      {"error", std::unexpected(Error("io error")), 10s},
      {"unknown", result(StunTransport::Udp, {}), 10s},
      {"symmetric without extra answer", sym, 10s},
      {"symmetric with extra answer", sym_answered, 600s},
      {"cone", cone, 600s},
  };
  for (const auto& c : cases) EXPECT_EQ(udp_loop_wait(c.outcome), c.udp) << c.name;
  EXPECT_EQ(tcp_loop_wait(std::unexpected(Error("Not found"))), 10s);
  EXPECT_EQ(tcp_loop_wait(cone), 600s);
}

void settle(asio::io_context& io) {
  for (int idle = 0; idle < 3;) idle = (io.restart(), io.poll()) == 0 ? idle + 1 : 0;
}

// What the detection loops and a TCP port mapping look up during half an
// hour, by configured lists; no name resolves, so nothing is sent.
TEST(NatInfoCollector, LooksUpOnlyTheConfiguredLists) {
  struct Case {
    const char* name;
    std::vector<std::string> v4, v6;
    std::set<std::string> looked_up;
  };
  const std::vector<Case> cases = {
      {"both empty: none at all", {}, {}, {}},
      {"IPv6 only", {}, {"v6.example", "txt:v6-list.example"}, {"v6.example", "txt v6-list.example"}},
      {"IPv4 only: UDP and TCP probes", {"v4.example"}, {}, {"v4.example", "tcp.example"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto clock = std::make_shared<async::FakeClock>();
    std::set<std::string> looked_up;
    NatInfoCollector::Options o;
    o.clock = clock;
    o.tcp_servers = {"tcp.example"};
    o.lookups.host = [&](std::string host) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
      looked_up.insert(host);
      co_return make_error("no such host");
    };
    o.lookups.txt = [&](std::string domain) -> asio::awaitable<Result<std::string>> {
      looked_up.insert("txt " + domain);
      co_return make_error("no txt");
    };
    auto collector = std::make_shared<NatInfoCollector>(io.get_executor(), std::move(o));
    collector->set_stun_servers(c.v4);
    collector->set_stun_servers_v6(c.v6);
    collector->start_detect_tasks();
    for (int i = 0; i < 180; ++i) {
      settle(io);
      clock->advance(std::chrono::seconds(10));
    }
    EXPECT_FALSE(test::run_until_done(io, collector->get_tcp_port_mapping(0))) << c.name;
    EXPECT_EQ(looked_up, c.looked_up) << c.name;
    collector->stop();
    settle(io);
  }
}

}  // namespace
}  // namespace tessarin::nat
