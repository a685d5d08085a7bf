// The QUIC proxy with node programs in namespaces: A (QUIC proxy on) reaches
// a host H in a LAN behind node B. A's TCP flows to H travel as streams of
// one QUIC connection between the nodes and show in both nodes' listings
// with transport Quic; data arrives intact both ways, the flow ends cleanly
// whichever side closes first, and new flows work again after B restarts.
// When B takes no QUIC input, the same flows take the kernel path through
// B's subnet proxy.
// Readiness is polled; nothing asserts on how long a step took.
#include <thread>

#include <gtest/gtest.h>

#include "lab_services.h"
#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

constexpr uint16_t kEcho = 7777;
constexpr uint16_t kSpeaker = 7779;  // sends kSpoken bytes, then closes first
constexpr size_t kSpoken = 512 * 1024;
const std::string kHost = "192.168.84.2";

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed) >> 3);
  return s;
}

// H's services, served from a thread inside its namespace: an echo that
// closes after its client did, and a speaker that closes first.
class HostServices {
 public:
  explicit HostServices(const TestNetns& ns)
      : services_(ns, {{[] { return bound_socket(SOCK_STREAM, kEcho); }, echo},
                       {[] { return bound_socket(SOCK_STREAM, kSpeaker); }, speak}}) {}
  bool ok() const { return services_.ok(); }

 private:
  static void echo(int fd) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    set_timeout(c, 10);
    char buf[16384];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
      if (::send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(c);
  }
  static void speak(int fd) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    set_timeout(c, 10);
    const auto msg = pattern(kSpoken, 7);
    for (size_t off = 0; off < msg.size();) {
      const ssize_t n = ::send(c, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(c);
  }

  NsServices services_;
};

// A TCP connection opened from inside a namespace (the socket stays there).
int connect_from(const TestNetns& ns, const std::string& addr, uint16_t port) {
  int fd = -1;
  ns.run_inside([&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_timeout(fd, 10);
    auto to = sa(addr, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

// Sends `msg` while reading what comes back, half-closes after the last
// byte and reads until the far end closes. What came back; `clean` tells
// whether the stream ended with an orderly close rather than an error.
std::string exchange(int fd, const std::string& msg, bool& clean) {
  std::string got;
  size_t sent = 0;
  bool shut = false;
  clean = false;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (int idle = 0; idle < 100;) {  // 100 quiet polls of 100 ms: the flow is stuck
    if (sent == msg.size() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, short(POLLIN | (sent < msg.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) {
      ++idle;
      continue;
    }
    idle = 0;
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, msg.data() + sent, std::min<size_t>(msg.size() - sent, 65536), MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) {
        clean = true;
        break;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (n > 0) got.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return got;
}

// Entries of one node's proxy listings with the given transport.
size_t listed(NodeProcess& n, int transport) {
  auto o = n.call("list_tcp_proxy_entry", "{}");
  if (o.status != 0) return 0;
  auto j = nlohmann::ordered_json::parse(o.out, nullptr, false);
  if (j.is_discarded() || !j.contains("entries")) return 0;
  size_t k = 0;
  for (const auto& e : j["entries"]) k += e.value("transport_type", 0) == transport ? 1 : 0;
  return k;
}

constexpr int kTcp = 0, kQuic = 2;

struct QuicProxyLab : ::testing::Test {
  TestNetns a{"qp-a-" + std::to_string(::getpid())};
  TestNetns b{"qp-b-" + std::to_string(::getpid())};
  TestNetns h{"qp-h-" + std::to_string(::getpid())};

  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok() && h.ok());
    join_veth(b, a, "10.84.1.", "qpb1", "qpa1");
    join_veth(b, h, "192.168.84.", "qpb2", "qph2");
  }

  std::string b_toml(bool quic_input) const {
    return fleet_node_toml("qp-b", "10.148.0.1/24",
                           "listeners = [\"tcp://0.0.0.0:11010\"]\n"
                           "[[proxy_network]]\ncidr = \"192.168.84.0/24\"\n" +
                               std::string(quic_input ? "" : "[flags]\ndisable_quic_input = true\n"));
  }
  std::string a_toml() const {
    return fleet_node_toml("qp-a", "10.148.0.2/24",
                           "listeners = []\n[[peer]]\nuri = \"tcp://10.84.1.1:11010\"\n"
                           "[flags]\nenable_quic_proxy = true\n");
  }

  // A knows B's route and what B announced about QUIC input.
  static bool b_announced(NodeProcess& na, bool quic_input) {
    return eventually([&] {
      auto r = wait_for_route(na, "10.148.0.1");
      if (r.is_null() || !r.contains("feature_flag") || r["feature_flag"].is_null()) return false;
      return r["feature_flag"].value("quic_input", false) == quic_input;
    });
  }
};

TEST_F(QuicProxyLab, FlowsTravelAsQuicStreamsIntactBothWaysAndCloseCleanly) {
  HostServices services(h);
  ASSERT_TRUE(services.ok());
  NodeProcess nb("qp-b", b.name(), b_toml(true));
  NodeProcess na("qp-a", a.name(), a_toml());
  ASSERT_TRUE(b_announced(na, true)) << na.stderr_text();
  // H's network is routed through B (B's ICMP proxy answers for it).
  ASSERT_TRUE(pings(a.name(), kHost)) << na.stderr_text();

  // An open flow shows on both sides as a QUIC one.
  int fd = connect_from(a, kHost, kEcho);
  ASSERT_GE(fd, 0) << na.stderr_text() << nb.stderr_text();
  ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  char four[4];
  ASSERT_EQ(::recv(fd, four, 4, MSG_WAITALL), 4) << na.stderr_text() << nb.stderr_text();
  EXPECT_TRUE(eventually([&] { return listed(na, kQuic) >= 1 && listed(nb, kQuic) >= 1; }))
      << na.call("list_tcp_proxy_entry", "{}").out << nb.call("list_tcp_proxy_entry", "{}").out;
  // None of it went through B's kernel proxy.
  EXPECT_EQ(listed(nb, kTcp), 0u);
  bool clean = false;
  EXPECT_EQ(exchange(fd, "", clean), "");
  EXPECT_TRUE(clean);

  // Client closes first, after a large transfer both ways.
  const auto big = pattern(2 * 1024 * 1024, 1);
  fd = connect_from(a, kHost, kEcho);
  ASSERT_GE(fd, 0);
  const auto back = exchange(fd, big, clean);
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big);
  EXPECT_TRUE(clean);

  // Server closes first: everything it said arrives, then the end.
  fd = connect_from(a, kHost, kSpeaker);
  ASSERT_GE(fd, 0);
  const auto heard = exchange(fd, "", clean);
  EXPECT_EQ(heard.size(), kSpoken);
  EXPECT_TRUE(heard == pattern(kSpoken, 7));
  EXPECT_TRUE(clean);

  // Both tables empty once the flows are over (closed kernel-side flows
  // linger a little on A; the QUIC streams on B go at once).
  EXPECT_TRUE(eventually([&] { return listed(nb, kQuic) == 0; })) << nb.call("list_tcp_proxy_entry", "{}").out;
  EXPECT_EQ(error_lines(nb.stderr_text()), "");
  for (auto* n : {&na, &nb}) EXPECT_EQ(n->terminate(), 0) << n->stderr_text();
}

// B restarts: A's cached QUIC connection to the old instance is dead, and
// new flows must get through over a new one.
TEST_F(QuicProxyLab, NewFlowsWorkAgainAfterTheOwnerRestarts) {
  HostServices services(h);
  ASSERT_TRUE(services.ok());
  auto nb = std::make_unique<NodeProcess>("qp-b", b.name(), b_toml(true));
  NodeProcess na("qp-a", a.name(), a_toml());
  ASSERT_TRUE(b_announced(na, true)) << na.stderr_text();
  ASSERT_TRUE(pings(a.name(), kHost)) << na.stderr_text();
  const auto msg = pattern(64 * 1024, 5);
  bool clean = false;
  int fd = connect_from(a, kHost, kEcho);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(exchange(fd, msg, clean) == msg) << error_lines(na.stderr_text());

  nb->terminate();
  nb.reset();
  nb = std::make_unique<NodeProcess>("qp-b", b.name(), b_toml(true));
  ASSERT_TRUE(b_announced(na, true)) << nb->stderr_text();
  std::string back;
  EXPECT_TRUE(eventually([&] {
    const int again = connect_from(a, kHost, kEcho);
    if (again < 0) return false;
    back = exchange(again, msg, clean);
    return back == msg;
  })) << back.size() << " bytes back\n" << error_lines(na.stderr_text()) << error_lines(nb->stderr_text());
  for (auto* n : {&na, nb.get()}) EXPECT_EQ(n->terminate(), 0) << n->stderr_text();
}

TEST_F(QuicProxyLab, WithoutQuicInputAtTheOwnerFlowsTakeTheKernelPath) {
  HostServices services(h);
  ASSERT_TRUE(services.ok());
  NodeProcess nb("qp-b", b.name(), b_toml(false));
  NodeProcess na("qp-a", a.name(), a_toml());
  ASSERT_TRUE(b_announced(na, false)) << na.stderr_text();
  ASSERT_TRUE(pings(a.name(), kHost)) << na.stderr_text();

  int fd = connect_from(a, kHost, kEcho);
  ASSERT_GE(fd, 0) << na.stderr_text() << nb.stderr_text();
  ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  char four[4];
  ASSERT_EQ(::recv(fd, four, 4, MSG_WAITALL), 4);
  EXPECT_TRUE(eventually([&] { return listed(nb, kTcp) >= 1; })) << nb.call("list_tcp_proxy_entry", "{}").out;
  EXPECT_EQ(listed(na, kQuic), 0u);
  EXPECT_EQ(listed(nb, kQuic), 0u);
  // Large enough that A's kernel coalesces segments into super-packets,
  // which B's kernel proxy must steer as well.
  const auto msg = pattern(256 * 1024, 3);
  bool clean = false;
  const auto back = exchange(fd, msg, clean);
  EXPECT_EQ(back.size(), msg.size()) << error_lines(na.stderr_text()) << error_lines(nb.stderr_text());
  EXPECT_TRUE(back == msg);
  EXPECT_TRUE(clean);
  for (auto* n : {&na, &nb}) EXPECT_EQ(n->terminate(), 0) << n->stderr_text();
}

}  // namespace
}  // namespace tessarin::e2e
