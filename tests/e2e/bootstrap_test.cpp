// Peer URLs from bootstrap answers, in a node program: txt://, srv:// and
// http:// URLs of its configuration lead to relays through a dnsmasq and a
// small HTTP server in the relays' namespace, and answers that name the
// wrong kind of URL, a body over the cap or a redirect chain are refused
// round after round while the node goes on.

#include <filesystem>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>

#include "connector_net.h"
#include "support/process.h"

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kRelay = "10.83.1.1";
const std::string kRelayUrl = std::string("tcp://") + kRelay + ":11010";
const std::string kRelay2Url = std::string("tcp://") + kRelay + ":11011";
const std::string kBaitUrl = std::string("tcp://") + kRelay + ":11012";
const std::string kWeb = std::string("http://") + kRelay + ":8080";

// Answers GETs with the canned answer of their path (404 otherwise) and
// keeps the requests. Its socket is opened inside `ns`.
class HttpServer {
 public:
  struct Answer {
    int status;
    std::string headers;  // further header lines, each ending in CRLF
    std::string body;
  };

  HttpServer(const TestNetns& ns, const std::string& addr, std::map<std::string, Answer> answers)
      : answers_(std::move(answers)) {
    ns.run_inside([&] { acceptor_.emplace(io_, tcp::endpoint(asio::ip::make_address(addr), 8080)); });
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpServer() {
    io_.stop();
    thread_.join();
  }

  size_t hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    return hits_.contains(path) ? hits_.at(path) : 0;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    asio::streambuf buf(16 * 1024);
    auto [ec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string req(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + long(n));
    const auto sp = req.find(' ');
    const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    std::string resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (auto it = answers_.find(path); it != answers_.end()) {
      resp = "HTTP/1.1 " + std::to_string(it->second.status) +
             " X\r\nContent-Length: " + std::to_string(it->second.body.size()) + "\r\nConnection: close\r\n" +
             it->second.headers + "\r\n" + it->second.body;
    }
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      requests_.push_back(req);
    }
    // A client that stops reading (a body over its cap) ends the write.
    co_await asio::async_write(sock, asio::buffer(resp), asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  std::map<std::string, Answer> answers_;
  mutable std::mutex mu_;
  std::map<std::string, size_t> hits_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// dnsmasq with the given records, listening on `addr`:53 inside `ns`.
class Dnsmasq {
 public:
  Dnsmasq(const TestNetns& ns, const std::string& addr, const std::vector<std::string>& records) {
    std::vector<std::string> args = {"dnsmasq", "--keep-in-foreground"};
    for (const char* a : {"--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--no-poll", "--bind-interfaces",
                          "--user=root", "--pid-file=", "--port=53"})
      args.push_back(a);
    args.push_back("--listen-address=" + addr);
    args.insert(args.end(), records.begin(), records.end());
    proc_ = test::Process({.argv = std::move(args), .netns = ns.name(), .stop_signal = SIGTERM});
  }
  bool started() const { return proc_.spawned(); }

 private:
  test::Process proc_;
};

// The name server that programs in a namespace see: "ip netns exec" puts
// /etc/netns/NAME/resolv.conf in place of /etc/resolv.conf.
class NamespaceResolvConf {
 public:
  NamespaceResolvConf(const TestNetns& ns, const std::string& server) : dir_("/etc/netns/" + ns.name()) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "resolv.conf") << "nameserver " << server << "\n";
  }
  ~NamespaceResolvConf() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

struct Bootstrap : RelayStar {
  TestNetns client{ns_name("c")};
  void SetUp() override {
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps)";
    ASSERT_TRUE(relay.ok() && client.ok());
    link(client, 1);
  }
};

// Good answers lead to "hub" (txt, srv, a redirect) and "hub2" (a body
// list): a node keeps at most three connections to one peer. Every bad
// answer would lead, if it were followed, to "bait", which must stay alone.
TEST_F(Bootstrap, TxtSrvAndHttpUrlsReachTheRelaysAndBadAnswersAreRefused) {
  HttpServer web(
      relay, kRelay,
      {
          {"/list", {200, "", "\r\n  not a url\r\n" + kRelay2Url + "\r\n\r\n"}},
          {"/redirect", {302, "Location: " + kRelayUrl + "\r\n", ""}},
          // Bootstrap URLs are no answer: one level only.
          {"/to-txt", {302, "Location: txt://bait.cn.test\r\n", ""}},
          {"/schemes", {200, "", "txt://bait.cn.test\n" + kWeb + "/second\nring://x\nws://" + kRelay + ":80\n"}},
          {"/second", {200, "", kBaitUrl + "\n"}},
          // The cap, with a good line before it.
          {"/big", {200, "", kBaitUrl + "\n" + std::string(100 * 1024, '#') + "\n"}},
          {"/loop", {302, "Location: " + kWeb + "/loop-next?next=http%3A%2F%2F10.83.1.1%3A8080%2Floop\r\n", ""}},
          {"/loop-next", {200, "", kBaitUrl + "\n"}},
      });
  Dnsmasq dns(relay, kRelay,
              {"--txt-record=peers.cn.test," + kRelayUrl, "--host-record=relay.cn.test," + std::string(kRelay),
               "--srv-host=_tessarin._tcp.cn.test,relay.cn.test,11010,10,1", "--txt-record=bait.cn.test," + kBaitUrl,
               "--txt-record=bad.cn.test," + kWeb + "/second ring://x txt://bait.cn.test"});
  ASSERT_TRUE(dns.started());
  NamespaceResolvConf resolv(client, kRelay);
  ASSERT_TRUE(
      eventually([&] { return test::sh("ip netns exec " + client.name() + " getent hosts relay.cn.test") == 0; },
                 std::chrono::seconds(30)));

  const std::vector<std::string> good = {"txt://peers.cn.test", "srv://cn.test", kWeb + "/list", kWeb + "/redirect"};
  const std::vector<std::string> bad = {"txt://bad.cn.test", kWeb + "/to-txt", kWeb + "/schemes", kWeb + "/big",
                                        kWeb + "/loop"};
  std::vector<std::string> all = good;
  all.insert(all.end(), bad.begin(), bad.end());
  NodeProcess hub("hub", relay.name(), relay_toml("hub"));
  NodeProcess hub2("hub2", relay.name(),
                   fleet_node_toml("hub2", "10.144.0.4/24", "listeners = [\"tcp://0.0.0.0:11011\"]"));
  NodeProcess bait("bait", relay.name(),
                   fleet_node_toml("bait", "10.144.0.5/24", "listeners = [\"tcp://0.0.0.0:11012\"]"));
  NodeProcess node("vehicle", client.name(), dialler_toml("vehicle", "10.144.0.2/24", all));

  ASSERT_TRUE(eventually([&] {
    auto states = connector_states(node);
    return std::all_of(good.begin(), good.end(), [&](const std::string& u) { return states[u] == "Connected"; });
  })) << node.stderr_text();
  // Every bad URL has been refused in at least two rounds (or, wrongly,
  // connected, which the checks below report).
  ASSERT_TRUE(eventually([&] {
    const std::string text = node.stderr_text();
    auto states = connector_states(node);
    return std::all_of(bad.begin(), bad.end(), [&](const std::string& u) {
      return count_of(text, "reconnect: " + u + " done, ret: Err") >= 2 || states[u] == "Connected";
    });
  })) << node.stderr_text();

  auto states = connector_states(node);
  for (const auto& u : bad) EXPECT_NE(states[u], "Connected") << u;
  for (const auto& u : good) EXPECT_EQ(states[u], "Connected") << u;
  auto bait_info = bait.wait_running_info();
  ASSERT_FALSE(bait_info.is_null()) << bait.stderr_text();
  EXPECT_TRUE(bait_info["peers"].empty()) << bait_info["peers"].dump();
  EXPECT_EQ(web.hits("/second"), 0u);
  EXPECT_EQ(web.hits("/loop-next"), 0u);
  EXPECT_GE(web.hits("/big"), 2u);
  for (const auto& req : web.requests()) {
    EXPECT_NE(req.find("X-Network-Name: fleet\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("User-Agent: tessarin/"), std::string::npos) << req;
  }
  EXPECT_FALSE(node.has_exited());
  EXPECT_FALSE(wait_for_route(node, "10.144.0.1").is_null()) << node.stderr_text();
  EXPECT_FALSE(wait_for_route(node, "10.144.0.4").is_null()) << node.stderr_text();

  EXPECT_EQ(node.terminate(), 0) << node.stderr_text();
  for (auto* relay_node : {&hub, &hub2, &bait}) EXPECT_EQ(relay_node->terminate(), 0) << relay_node->stderr_text();
}

}  // namespace
}  // namespace tessarin::e2e
