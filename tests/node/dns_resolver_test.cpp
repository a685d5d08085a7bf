// The resolver's configuration and its order of asking, against small DNS
// servers on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio.hpp>

#include "node/dns_resolver.h"
#include "support/co_run.h"

// GCC 12 with the sanitizers misreads Asio's recycled coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::node {
namespace {
namespace asio = boost::asio;
using asio::ip::make_address;

constexpr uint16_t kA = 1, kTxt = 16, kAaaa = 28, kSrv = 33;

// Answers from a fixed zone: records for known (name, type); NOERROR with no
// records for a known name of another type; NXDOMAIN for anything else.
class TinyDnsServer {
 public:
  explicit TinyDnsServer(asio::io_context& io) : sock_(io, {make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  ~TinyDnsServer() {
    boost::system::error_code ec;
    sock_.close(ec);
  }
  void add(const std::string& name, uint16_t type, std::vector<uint8_t> rdata) {
    zone_[{name, type}].push_back(std::move(rdata));
  }
  asio::ip::udp::endpoint endpoint() const { return sock_.local_endpoint(); }
  std::vector<std::string> asked;  // query names in arrival order

 private:
  asio::awaitable<void> serve() {
    std::array<uint8_t, 1500> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (n < 12) continue;
      size_t pos = 12;
      std::string name;
      while (pos < n && buf[pos] != 0) {
        size_t len = buf[pos++];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(&buf[pos]), len);
        pos += len;
      }
      pos += 1;
      uint16_t qtype = uint16_t(buf[pos] << 8 | buf[pos + 1]);
      size_t qend = pos + 4;
      asked.push_back(name);
      bool known = false;
      for (auto& [k, _] : zone_) known |= k.first == name;
      auto it = zone_.find({name, qtype});
      std::vector<uint8_t> out(buf.begin(), buf.begin() + qend);
      out[2] = 0x81;                    // response, recursion desired
      out[3] = known ? 0x80 : 0x83;     // recursion available; NXDOMAIN when unknown
      out[6] = 0;
      out[7] = it == zone_.end() ? 0 : uint8_t(it->second.size());
      out[8] = out[9] = out[10] = out[11] = 0;
      if (it != zone_.end()) {
        for (auto& rd : it->second) {
          uint8_t rr[] = {0xc0, 0x0c, uint8_t(qtype >> 8), uint8_t(qtype), 0, 1, 0, 0, 0, 60,
                          uint8_t(rd.size() >> 8), uint8_t(rd.size())};
          out.insert(out.end(), std::begin(rr), std::end(rr));
          out.insert(out.end(), rd.begin(), rd.end());
        }
      }
      co_await sock_.async_send_to(asio::buffer(out), from, asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::ip::udp::socket sock_;
  std::map<std::pair<std::string, uint16_t>, std::vector<std::vector<uint8_t>>> zone_;
};

std::vector<uint8_t> v4(const char* s) {
  auto b = make_address(s).to_v4().to_bytes();
  return {b.begin(), b.end()};
}
std::vector<uint8_t> v6(const char* s) {
  auto b = make_address(s).to_v6().to_bytes();
  return {b.begin(), b.end()};
}
std::vector<uint8_t> txt(const std::string& s) {
  std::vector<uint8_t> r{uint8_t(s.size())};
  r.insert(r.end(), s.begin(), s.end());
  return r;
}
std::vector<uint8_t> srv(uint16_t prio, uint16_t weight, uint16_t port, const std::string& target) {
  std::vector<uint8_t> r{uint8_t(prio >> 8), uint8_t(prio), uint8_t(weight >> 8), uint8_t(weight),
                         uint8_t(port >> 8), uint8_t(port)};
  size_t start = 0;
  while (start <= target.size()) {
    size_t dot = target.find('.', start);
    if (dot == std::string::npos) dot = target.size();
    r.push_back(uint8_t(dot - start));
    r.insert(r.end(), target.begin() + long(start), target.begin() + long(dot));
    start = dot + 1;
  }
  r.push_back(0);
  return r;
}

TEST(ResolverConfig, SystemServersFirstThenTheFixedTwo) {
  auto none = make_resolver_config(std::vector<asio::ip::address>{});
  ASSERT_EQ(none.name_servers.size(), 2u);
  EXPECT_EQ(none.name_servers[0].addr.address(), make_address("1.1.1.1"));
  EXPECT_EQ(none.name_servers[1].addr.address(), make_address("8.8.8.8"));
  for (auto& s : none.name_servers) {
    EXPECT_EQ(s.transport, DnsTransport::Udp);
    EXPECT_TRUE(s.trust_negative);
    EXPECT_EQ(s.addr.port(), 53);
  }
  EXPECT_EQ(make_resolver_config(make_error("unreadable")).name_servers, none.name_servers);

  auto one = make_resolver_config(std::vector{make_address("192.0.2.53")});
  ASSERT_EQ(one.name_servers.size(), 4u);
  const asio::ip::udp::endpoint sys{make_address("192.0.2.53"), 53};
  EXPECT_EQ(one.name_servers[0], (NameServer{sys, DnsTransport::Udp, false}));
  EXPECT_EQ(one.name_servers[1], (NameServer{sys, DnsTransport::Tcp, false}));
  EXPECT_EQ(one.name_servers[2], none.name_servers[0]);
  EXPECT_EQ(one.name_servers[3], none.name_servers[1]);
  EXPECT_EQ(one.options.timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(one.options.attempts, 2);
}

TEST(ResolverConfig, ReadsServersFromResolvConf) {
  std::string path = ::testing::TempDir() + "/tessarin_resolv.conf";
  std::ofstream(path) << "search example.test\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n";
  auto got = read_system_name_servers(path);
  std::remove(path.c_str());
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(*got, (std::vector{make_address("192.0.2.53"), make_address("2001:db8::53")}));
}

class ResolverOrder : public ::testing::Test {
 protected:
  asio::io_context io;
  TinyDnsServer system{io};
  TinyDnsServer pub{io};
  std::unique_ptr<DnsResolver> resolver;

  void SetUp() override {
    system.add("sys.test", kA, v4("10.1.1.1"));
    system.add("sys.test", kAaaa, v6("fd00::1"));
    system.add("single", kA, v4("10.1.1.2"));
    system.add("txt.test", kTxt, txt("hello"));
    system.add("_stun._udp.sys.test", kSrv, srv(10, 5, 3478, "stun.sys.test"));
    pub.add("pub.test", kA, v4("10.2.2.2"));
    ResolverConfig cfg;
    cfg.name_servers = {{system.endpoint(), DnsTransport::Udp, false}, {pub.endpoint(), DnsTransport::Udp, true}};
    cfg.options.use_hosts_file = false;
    cfg.options.attempts = 1;
    resolver = std::make_unique<DnsResolver>(cfg);
  }

  // Runs one lookup to completion on the test's io_context (the servers
  // answer there too).
  template <class T>
  T run(asio::awaitable<T> op) {
    return test::run_until_done(io, std::move(op));
  }
};

TEST_F(ResolverOrder, SystemServerAnswersWithoutAskingThePublicOne) {
  auto got = run(resolver->lookup_ip("sys.test"));
  ASSERT_TRUE(got) << got.error().full_text();
  std::sort(got->begin(), got->end());
  EXPECT_EQ(*got, (std::vector{make_address("10.1.1.1"), make_address("fd00::1")}));
  EXPECT_TRUE(pub.asked.empty());
}

TEST_F(ResolverOrder, SystemNoSuchNameIsNotTheLastWord) {
  auto got = run(resolver->lookup_ip("pub.test"));
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(*got, std::vector{make_address("10.2.2.2")});  // A only: IPv4 only
  EXPECT_FALSE(system.asked.empty());
}

TEST_F(ResolverOrder, PublicNoSuchNameEndsTheLookup) {
  auto got = run(resolver->lookup_ip("nowhere.test"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("nowhere.test"), std::string::npos);
  EXPECT_FALSE(system.asked.empty());
  EXPECT_FALSE(pub.asked.empty());
}

TEST_F(ResolverOrder, SingleLabelAskedUnchanged) {
  auto got = run(resolver->lookup_ip("single"));
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(*got, std::vector{make_address("10.1.1.2")});
  for (auto& n : system.asked) EXPECT_EQ(n, "single");
}

TEST_F(ResolverOrder, TxtAndSrvLookups) {
  auto t = run(resolver->lookup_txt("txt.test"));
  ASSERT_TRUE(t) << t.error().full_text();
  EXPECT_EQ(*t, std::vector<std::string>{"hello"});
  auto s = run(resolver->lookup_srv("_stun._udp.sys.test"));
  ASSERT_TRUE(s) << s.error().full_text();
  EXPECT_EQ(*s, (std::vector<SrvRecord>{{10, 5, 3478, "stun.sys.test"}}));
}

TEST(DnsResolver, DestroyingTheResolverFailsAPendingLookup) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, {make_address("127.0.0.1"), 0});  // never answers
  ResolverConfig cfg;
  cfg.name_servers = {{silent.local_endpoint(), DnsTransport::Udp, true}};
  cfg.options.use_hosts_file = false;
  auto resolver = std::make_unique<DnsResolver>(cfg);
  std::optional<Result<std::vector<asio::ip::address>>> got;
  asio::co_spawn(io, resolver->lookup_ip("slow.test"), [&](std::exception_ptr, auto r) { got = std::move(r); });
  io.poll();
  while (silent.available() == 0) std::this_thread::yield();  // the query is out
  resolver.reset();
  while (!got) io.run_one();
  ASSERT_FALSE(*got);
  EXPECT_NE(got->error().text().find("slow.test"), std::string::npos);
}

TEST(DnsResolver, SystemDnsFirstIsOn) { EXPECT_TRUE(system_dns_first()); }

}  // namespace
}  // namespace tessarin::node
