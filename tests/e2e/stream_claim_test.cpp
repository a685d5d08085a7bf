// What a member may claim in a proxied stream's header, with node programs
// in namespaces. Gateway B proxies the LAN of host H, and its forward rules
// let only member A (10.149.0.5) reach H's port 7777 (port 7779 is open to
// every member). Member X is the hostile peer: a KCP or QUIC stream in which
// it names A's address as its client is refused and counted, while one in
// which it names its own address to the open port is answered. A stream to
// B's own address reaches no port of B that is not allow-listed (none is);
// with the port allow-listed (the node program's test hook) the service
// there sees X's own address as its client, as for X's plain TCP.
// Readiness is polled with bounds; nothing asserts on how long a step took.
#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "lab_services.h"
#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

constexpr uint16_t kOnlyA = 7777;   // H: the forward rules allow it only from A
constexpr uint16_t kOpen = 7779;    // H: allowed from every member
constexpr uint16_t kOwnPort = 7778; // B itself: a service on all its addresses

// Answers "hi" to each connection and closes it; counts the connections.
class Greeter {
 public:
  Greeter(const TestNetns& ns, std::vector<uint16_t> ports) : services_(ns, make(ports, counts_)) {}
  bool ok() const { return services_.ok(); }
  int accepted(size_t i) const { return counts_[i].load(); }

 private:
  static std::vector<NsServices::Service> make(const std::vector<uint16_t>& ports, std::atomic<int>* counts) {
    std::vector<NsServices::Service> out;
    for (size_t i = 0; i < ports.size(); ++i) {
      const uint16_t port = ports[i];
      out.push_back({[port] { return bound_socket(SOCK_STREAM, port); },
                     [c = &counts[i]](int fd) {
                       const int s = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                       if (s < 0) return;
                       ++*c;
                       ::send(s, "hi", 2, MSG_NOSIGNAL);
                       ::close(s);
                     }});
    }
    return out;
  }

  std::atomic<int> counts_[3]{};
  NsServices services_;
};

// The hostile peer's rounds so far, and how many of them had a stream
// answered ("round N NAME sent M").
struct Rounds {
  int total = 0, answered = 0;
};
Rounds rounds_of(const NodeProcess& attacker) {
  std::istringstream in(attacker.stdout_text());
  Rounds r;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("round ")) continue;
    ++r.total;
    if (line.find(" sent 0") == std::string::npos) ++r.answered;
  }
  return r;
}

struct StreamClaims : ::testing::Test {
  TestNetns a{"sc-a-" + std::to_string(::getpid())};
  TestNetns b{"sc-b-" + std::to_string(::getpid())};
  TestNetns h{"sc-h-" + std::to_string(::getpid())};
  TestNetns x{"sc-x-" + std::to_string(::getpid())};
  const std::string host = "192.168.86.2";

  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok() && h.ok() && x.ok());
    join_veth(b, a, "10.86.1.", "scb1", "sca1");
    join_veth(b, x, "10.86.2.", "scb2", "scx2");
    join_veth(b, h, "192.168.86.", "scb3", "sch3");
  }

  static std::string b_toml() {
    const std::string forward =
        "[acl.acl_v1]\n[[acl.acl_v1.chains]]\nname = \"forward\"\nchain_type = 3\nenabled = true\ndefault_action = 2\n"
        "[[acl.acl_v1.chains.rules]]\nname = \"only_a\"\npriority = 20\nenabled = true\nprotocol = 1\n"
        "ports = [\"7777\"]\nsource_ips = [\"10.149.0.5/32\"]\naction = 1\n"
        "[[acl.acl_v1.chains.rules]]\nname = \"open\"\npriority = 10\nenabled = true\nprotocol = 1\n"
        "ports = [\"7779\"]\naction = 1\n";
    return fleet_node_toml("sc-b", "10.149.0.1/24",
                           "listeners = [\"tcp://0.0.0.0:11010\"]\n"
                           "[[proxy_network]]\ncidr = \"192.168.86.0/24\"\n" +
                               forward);
  }
  static std::string member_toml(const std::string& name, const std::string& ip, const std::string& uri,
                                 const std::string& flags = "") {
    return fleet_node_toml(name, ip, "listeners = []\n[[peer]]\nuri = \"" + uri + "\"\n[flags]\n" + flags);
  }

  // X at `ip`, running the stream attack of one transport: `client` named
  // toward `targets`. Each X has an address of its own, so that no record
  // of an earlier one stands in its way.
  std::unique_ptr<NodeProcess> attacker(const std::string& ip, const std::string& attack,
                                        const std::string& targets, const std::string& client = "") {
    std::vector<std::string> extra = {"--attack", attack, "--target", targets};
    if (!client.empty()) extra.insert(extra.end(), {"--client-ip", client});
    const std::string flags = attack == "quic-stream" ? "enable_quic_proxy = true\n" : "";
    return std::make_unique<NodeProcess>("sc-x-" + ip, x.name(),
                                         member_toml("sc-x", ip + "/24", "tcp://10.86.2.1:11010", flags),
                                         TESSARIN_HOSTILE_BIN, extra);
  }
};

TEST_F(StreamClaims, AClientThatIsAnotherMembersAddressIsRefusedAndCounted) {
  Greeter lan(h, {kOnlyA, kOpen});
  ASSERT_TRUE(lan.ok());
  NodeProcess nb("sc-b", b.name(), b_toml());
  NodeProcess na("sc-a", a.name(), member_toml("sc-a", "10.149.0.5/24", "tcp://10.86.1.1:11010"));
  ASSERT_FALSE(wait_for_route(nb, "10.149.0.5").is_null()) << na.stderr_text();

  int next_x = 9;
  for (const std::string transport : {"kcp", "quic"}) {
    SCOPED_TRACE(transport);
    // X's own address to the open port: its streams get through, so the
    // attack below is not refused for some other reason.
    {
      auto own = attacker("10.149.0." + std::to_string(next_x++), transport + "-stream",
                          host + ":" + std::to_string(kOpen));
      EXPECT_TRUE(eventually([&] { return rounds_of(*own).answered >= 1 || own->has_exited(); }))
          << own->stdout_text() << error_lines(own->stderr_text());
      ASSERT_FALSE(own->has_exited()) << own->stderr_text();
      own->terminate();
    }
    // A's address to the port only A may reach: never answered, and B
    // counts each refusal.
    const int before = lan.accepted(0);
    const auto spoof = attacker("10.149.0." + std::to_string(next_x++), transport + "-stream",
                                host + ":" + std::to_string(kOnlyA), "10.149.0.5");
    const std::vector<std::pair<std::string, std::string>> labels = {{"transport", transport},
                                                                     {"reason", "foreign_source"}};
    EXPECT_TRUE(eventually([&] { return stat_of(nb, "proxy_streams_refused", labels) >= 3 || spoof->has_exited(); }))
        << spoof->stdout_text() << nb.call("get_stats").out;
    ASSERT_FALSE(spoof->has_exited()) << spoof->stderr_text();
    EXPECT_GE(rounds_of(*spoof).total, 3) << spoof->stdout_text();
    EXPECT_EQ(rounds_of(*spoof).answered, 0) << spoof->stdout_text();
    EXPECT_EQ(lan.accepted(0), before);
    spoof->terminate();
  }
}

TEST_F(StreamClaims, AStreamToTheNodesOwnAddressReachesNoPortThatIsNotAllowed) {
  Greeter own(b, {kOwnPort});
  ASSERT_TRUE(own.ok());
  NodeProcess nb("sc-b", b.name(), b_toml());
  int next_x = 9;
  for (const std::string transport : {"kcp", "quic"}) {
    SCOPED_TRACE(transport);
    const auto x_node = attacker("10.149.0." + std::to_string(next_x++), transport + "-stream",
                                 "10.149.0.1:" + std::to_string(kOwnPort));
    const std::vector<std::pair<std::string, std::string>> labels = {{"transport", transport},
                                                                     {"reason", "own_address"}};
    EXPECT_TRUE(eventually([&] { return stat_of(nb, "proxy_streams_refused", labels) >= 3 || x_node->has_exited(); }))
        << x_node->stdout_text() << nb.call("get_stats").out;
    ASSERT_FALSE(x_node->has_exited()) << x_node->stderr_text();
    EXPECT_EQ(rounds_of(*x_node).answered, 0) << x_node->stdout_text();
    x_node->terminate();
  }
  EXPECT_EQ(own.accepted(0), 0);
}

// Answers "hi" to each connection and keeps the client addresses it saw.
class ClientRecorder {
 public:
  ClientRecorder(const TestNetns& ns, uint16_t port)
      : services_(ns, {{[port] { return bound_socket(SOCK_STREAM, port); },
                        [this](int fd) {
                          sockaddr_in peer{};
                          socklen_t len = sizeof peer;
                          const int s = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
                          if (s < 0) return;
                          char text[INET_ADDRSTRLEN] = {};
                          ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
                          {
                            std::lock_guard lock(mu_);
                            seen_.insert(text);
                          }
                          ::send(s, "hi", 2, MSG_NOSIGNAL);
                          ::close(s);
                        }}}) {}
  bool ok() const { return services_.ok(); }
  std::set<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> seen_;
  NsServices services_;
};

struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  const char* name_;
};

TEST_F(StreamClaims, AServiceOnAnAllowedOwnPortSeesTheStreamsSender) {
  ClientRecorder own(b, kOwnPort);
  ASSERT_TRUE(own.ok());
  std::unique_ptr<NodeProcess> nb;
  {
    ScopedEnv allow("TESSARIN_TEST_OWN_TCP_PORTS", std::to_string(kOwnPort));
    nb = std::make_unique<NodeProcess>("sc-b", b.name(), b_toml());
  }
  int next_x = 9;
  for (const std::string transport : {"kcp", "quic"}) {
    SCOPED_TRACE(transport);
    const std::string x_ip = "10.149.0." + std::to_string(next_x++);
    const auto x_node = attacker(x_ip, transport + "-stream", "10.149.0.1:" + std::to_string(kOwnPort));
    EXPECT_TRUE(eventually([&] { return rounds_of(*x_node).answered >= 1 || x_node->has_exited(); }))
        << x_node->stdout_text() << error_lines(nb->stderr_text());
    ASSERT_FALSE(x_node->has_exited()) << x_node->stderr_text();
    // The sender's address, never B's own.
    EXPECT_TRUE(own.seen().contains(x_ip)) << x_node->stdout_text();
    EXPECT_FALSE(own.seen().contains("10.149.0.1"));
    EXPECT_FALSE(own.seen().contains("127.0.0.1"));
    x_node->terminate();
  }
}

}  // namespace
}  // namespace tessarin::e2e
