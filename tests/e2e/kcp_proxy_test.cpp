// The KCP proxy with node programs in namespaces: node A's TCP flows to host
// H in a LAN behind node B travel inside KCP streams between A and B (both
// listings show them with transport Kcp), carry 10 MB intact in each
// direction through a link that loses 5% of what B sends to A, end cleanly in
// both close orders, and work again after B restarts. With B refusing KCP
// input, A's flows take the plain path through B's subnet proxy.
// Readiness is polled with bounds; nothing asserts on how long a step took.
#include <thread>

#include <gtest/gtest.h>

#include "lab_services.h"
#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

constexpr uint16_t kSink = 7801;    // reads to the end, answers "<bytes>:<sum>", closes
constexpr uint16_t kSource = 7802;  // sends kBulk bytes, closes first
constexpr size_t kBulk = 10 << 20;

// The bulk pattern's byte at `i`, and a position-weighted sum that notices
// lost, repeated and reordered bytes.
uint8_t pattern_at(uint64_t i) { return uint8_t((i * 2654435761u) >> 13); }
struct Digest {
  uint64_t bytes = 0, sum = 0;
  void add(const char* p, size_t n) {
    for (size_t k = 0; k < n; ++k) sum = sum * 31 + uint8_t(p[k]) + (bytes++ & 0xFF);
  }
  std::string text() const { return std::to_string(bytes) + ":" + std::to_string(sum); }
};
Digest bulk_digest() {
  Digest d;
  for (uint64_t i = 0; i < kBulk; ++i) {
    const char c = char(pattern_at(i));
    d.add(&c, 1);
  }
  return d;
}

// H's two services, served one connection at a time from a thread inside
// its namespace.
class HostServices {
 public:
  explicit HostServices(const TestNetns& ns)
      : services_(ns, {{[] { return bound_socket(SOCK_STREAM, kSink); }, sink},
                       {[] { return bound_socket(SOCK_STREAM, kSource); }, source}}) {}
  bool ok() const { return services_.ok(); }

 private:
  static void sink(int fd) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    set_timeout(c, 30);
    Digest d;
    char buf[65536];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) d.add(buf, size_t(n));
    const auto answer = d.text();
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  static void source(int fd) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    set_timeout(c, 30);
    std::vector<char> buf(65536);
    for (uint64_t at = 0; at < kBulk;) {
      const size_t n = std::min<uint64_t>(buf.size(), kBulk - at);
      for (size_t k = 0; k < n; ++k) buf[k] = char(pattern_at(at + k));
      const ssize_t sent = ::send(c, buf.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      at += uint64_t(sent);
    }
    ::close(c);
  }

  NsServices services_;
};

int connect_from(const std::string& addr, uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  set_timeout(s, 30);
  auto to = sa(addr, port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Client closes first: `size` pattern bytes to the sink, then the sink's
// answer; empty when the connection failed.
std::string send_bulk(const TestNetns& ns, const std::string& addr, size_t size) {
  std::string answer;
  ns.run_inside([&] {
    const int s = connect_from(addr, kSink);
    if (s < 0) return;
    std::vector<char> buf(65536);
    bool ok = true;
    for (uint64_t at = 0; at < size && ok;) {
      const size_t n = std::min<uint64_t>(buf.size(), size - at);
      for (size_t k = 0; k < n; ++k) buf[k] = char(pattern_at(at + k));
      const ssize_t sent = ::send(s, buf.data(), n, MSG_NOSIGNAL);
      ok = sent > 0;
      if (ok) at += uint64_t(sent);
    }
    ::shutdown(s, SHUT_WR);
    char in[256];
    for (ssize_t n; ok && (n = ::recv(s, in, sizeof in, 0)) > 0;) answer.append(in, size_t(n));
    ::close(s);
  });
  return answer;
}

// Server closes first: everything the source sends, as a digest.
Digest receive_bulk(const TestNetns& ns, const std::string& addr) {
  Digest d;
  ns.run_inside([&] {
    const int s = connect_from(addr, kSource);
    if (s < 0) return;
    char buf[65536];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) d.add(buf, size_t(n));
    ::close(s);
  });
  return d;
}

Digest digest_of(size_t size) {
  Digest d;
  for (uint64_t i = 0; i < size; ++i) {
    const char c = char(pattern_at(i));
    d.add(&c, 1);
  }
  return d;
}

// The proxy listing's entries with transport Kcp.
size_t kcp_entries(const NodeProcess& node) {
  const auto o = node.call("list_tcp_proxy_entry", "{}");
  if (o.status != 0) return 0;
  const auto j = nlohmann::ordered_json::parse(o.out, nullptr, false);
  if (j.is_discarded() || !j.contains("entries")) return 0;
  size_t n = 0;
  for (const auto& e : j["entries"]) {
    const auto& t = e.contains("transport_type") ? e["transport_type"] : nlohmann::ordered_json();
    if ((t.is_string() && t == "Kcp") || (t.is_number() && t == 1)) ++n;
  }
  return n;
}
size_t all_entries(const NodeProcess& node) {
  const auto o = node.call("list_tcp_proxy_entry", "{}");
  const auto j = nlohmann::ordered_json::parse(o.out, nullptr, false);
  return o.status == 0 && !j.is_discarded() && j.contains("entries") ? j["entries"].size() : 0;
}

struct KcpProxy : ::testing::Test {
  TestNetns a{"kp-a-" + std::to_string(::getpid())};
  TestNetns b{"kp-b-" + std::to_string(::getpid())};
  TestNetns h{"kp-h-" + std::to_string(::getpid())};
  const std::string host = "192.168.84.2";

  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok() && h.ok());
    join_veth(b, a, "10.84.1.", "kpb1", "kpa1");
    join_veth(b, h, "192.168.84.", "kpb2", "kph2");
  }

  static std::string b_toml(const std::string& flags) {
    return fleet_node_toml("kp-b", "10.148.0.1/24",
                           "listeners = [\"udp://0.0.0.0:11010\"]\n"
                           "[[proxy_network]]\ncidr = \"192.168.84.0/24\"\n" +
                               flags);
  }
  static std::string a_toml() {
    return fleet_node_toml("kp-a", "10.148.0.2/24",
                           "listeners = []\n[[peer]]\nuri = \"udp://10.84.1.1:11010\"\n[flags]\nenable_kcp_proxy = true\n");
  }

  // `percent` of what B sends toward A is lost on the way (dropped where it
  // enters A: a drop on B's own output would fail B's sends instead).
  bool impair_b_to_a(int percent) {
    const std::string nft = "ip netns exec " + a.name() + " nft ";
    test::sh(nft + "delete table inet kpimpair");
    if (percent == 0) return true;
    return test::sh(nft + "add table inet kpimpair") == 0 &&
           test::sh(nft + "'add chain inet kpimpair in { type filter hook input priority 0; }'") == 0 &&
           test::sh(nft + "add rule inet kpimpair in iifname kpa1 'numgen random mod 100 < " +
                    std::to_string(percent) + " drop'") == 0;
  }
};

TEST_F(KcpProxy, CarriesFlowsOverKcpThroughLossInBothCloseOrdersAndAfterARestart) {
  HostServices services(h);
  ASSERT_TRUE(services.ok());
  auto nb = std::make_unique<NodeProcess>("kp-b", b.name(), b_toml(""));
  NodeProcess na("kp-a", a.name(), a_toml());
  ASSERT_FALSE(wait_for_route(na, "10.148.0.1").is_null()) << na.stderr_text();
  // B's proxied network reaches A's kernel a moment after B's route does.
  ASSERT_TRUE(pings(a.name(), host)) << nb->stderr_text();

  // A flow held open shows in both listings as a KCP flow.
  {
    int s = -1;
    a.run_inside([&] { s = connect_from(host, kSink); });
    ASSERT_GE(s, 0) << na.stderr_text();
    EXPECT_TRUE(eventually([&] { return kcp_entries(na) >= 1 && kcp_entries(*nb) >= 1; }, std::chrono::seconds(30)))
        << na.call("list_tcp_proxy_entry", "{}").out << nb->call("list_tcp_proxy_entry", "{}").out;
    ::send(s, "hi", 2, MSG_NOSIGNAL);
    ::shutdown(s, SHUT_WR);
    char buf[64];
    std::string answer;
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
    ::close(s);
    Digest hi;
    hi.add("hi", 2);
    EXPECT_EQ(answer, hi.text());
  }

  // 10 MB each way through loss, the client closing first, then the server.
  ASSERT_TRUE(impair_b_to_a(5));
  EXPECT_EQ(send_bulk(a, host, kBulk), bulk_digest().text()) << error_lines(na.stderr_text());
  EXPECT_EQ(receive_bulk(a, host).text(), bulk_digest().text()) << error_lines(na.stderr_text());
  ASSERT_TRUE(impair_b_to_a(0));
  // Both ends let go of the flows (the source side lists a closed flow for
  // a while).
  EXPECT_TRUE(eventually([&] { return kcp_entries(*nb) == 0 && kcp_entries(na) == 0; }, std::chrono::seconds(60)))
      << na.call("list_tcp_proxy_entry", "{}").out << nb->call("list_tcp_proxy_entry", "{}").out;

  // B restarts: once it is back, a new flow works.
  nb->terminate();
  nb.reset();
  nb = std::make_unique<NodeProcess>("kp-b", b.name(), b_toml(""));
  ASSERT_FALSE(wait_for_route(na, "10.148.0.1").is_null()) << nb->stderr_text();
  std::string again;
  EXPECT_TRUE(eventually(
      [&] {
        again = send_bulk(a, host, 4096);
        return again == digest_of(4096).text();
      },
      std::chrono::seconds(90)))
      << again << error_lines(na.stderr_text());
}

TEST_F(KcpProxy, WithoutKcpInputAtTheDestinationFlowsTakeThePlainPath) {
  HostServices services(h);
  ASSERT_TRUE(services.ok());
  NodeProcess nb("kp-b", b.name(), b_toml("[flags]\ndisable_kcp_input = true\n"));
  NodeProcess na("kp-a", a.name(), a_toml());
  ASSERT_FALSE(wait_for_route(na, "10.148.0.1").is_null()) << na.stderr_text();
  ASSERT_TRUE(pings(a.name(), host)) << nb.stderr_text();
  EXPECT_EQ(send_bulk(a, host, 100000), digest_of(100000).text()) << error_lines(na.stderr_text());
  // B's kernel TCP proxy carried it; nothing went over KCP.
  EXPECT_GE(all_entries(nb), 1u) << nb.call("list_tcp_proxy_entry", "{}").out;
  EXPECT_EQ(kcp_entries(na), 0u);
  EXPECT_EQ(kcp_entries(nb), 0u);
}

}  // namespace
}  // namespace tessarin::e2e
