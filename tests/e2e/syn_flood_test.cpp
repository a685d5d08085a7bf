// An outsider without the secret floods a relay's UDP port with Syns of
// fresh connection ids: the relay keeps carrying its members' traffic, its
// memory stays where it was and its log does not grow with the flood.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>

#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

uint64_t rss_kib(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Bursts of 2,000 Syns, each with a fresh connection id and magic, from
// one socket, until stopped.
class SynFlood {
 public:
  SynFlood(const TestNetns& from, const std::string& to_ip, uint16_t port) {
    from.run_inside([&] { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    ::inet_pton(AF_INET, to_ip.c_str(), &to_.sin_addr);
    thread_ = std::thread([this] { run(); });
  }
  ~SynFlood() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint64_t sent() const { return sent_; }

 private:
  void run() {
    std::mt19937_64 rng(7);
    uint8_t syn[16] = {};
    syn[4] = 1;  // Syn
    syn[6] = 8;  // the magic's length, little-endian
    while (!stop_) {
      for (int i = 0; i < 2000; ++i) {
        const uint64_t id = rng(), magic = rng();
        std::memcpy(syn, &id, 4);
        std::memcpy(syn + 8, &magic, 8);
        if (::sendto(fd_, syn, sizeof syn, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) == sizeof syn) {
          ++sent_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int fd_ = -1;
  sockaddr_in to_{};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// Pings answered of `count` sent from `ns` to `addr`, five a second.
int answered(const std::string& ns, const std::string& addr, int count) {
  const auto o = test::capture("ip netns exec " + ns + " ping -n -q -i 0.2 -W 1 -c " + std::to_string(count) + " " +
                               addr);
  const auto pos = o.out.find(" received");
  if (pos == std::string::npos) return 0;
  const auto start = o.out.rfind(' ', pos - 1);
  return std::stoi(o.out.substr(start + 1, pos - start - 1));
}

// Relay "r" between the diagnostic side "d" and the vehicle side "v"; the
// outsider "s" reaches only the relay's UDP port.
struct SynFloodAtRelay : ::testing::Test {
  const std::string pid = std::to_string(::getpid());
  TestNetns r{"tsf-r-" + pid}, d{"tsf-d-" + pid}, v{"tsf-v-" + pid}, s{"tsf-s-" + pid};
  void SetUp() override {
    ASSERT_TRUE(r.ok() && d.ok() && v.ok() && s.ok());
    join_veth(r, d, "10.154.1.", "tsf1r", "tsf1d");
    join_veth(r, v, "10.154.2.", "tsf2r", "tsf2v");
    join_veth(r, s, "10.154.3.", "tsf3r", "tsf3s");
  }
};

TEST_F(SynFloodAtRelay, MembersKeepTheirTrafficAndTheRelayItsMemoryAndLog) {
  NodeProcess relay("flood-relay", r.name(),
                    fleet_node_toml("relay", "10.156.0.254/24", "listeners = [\"udp://0.0.0.0:11010\"]"));
  NodeProcess vehicle("flood-vehicle", v.name(),
                      fleet_node_toml("vehicle", "10.156.0.1/24",
                                      "listeners = []\n[[peer]]\nuri = \"udp://10.154.2.1:11010\""));
  NodeProcess diag("flood-diag", d.name(),
                   fleet_node_toml("diag", "10.156.0.2/24", "listeners = []\n[[peer]]\nuri = \"udp://10.154.1.1:11010\""));
  ASSERT_TRUE(pings(d.name(), "10.156.0.1")) << diag.stderr_text() << relay.stderr_text();
  ASSERT_EQ(answered(d.name(), "10.156.0.1", 10), 10);

  const uint64_t rss_before = rss_kib(relay.pid());
  const size_t log_before = relay.stderr_text().size();
  int got = 0;
  uint64_t syns = 0;
  {
    SynFlood flood(s, "10.154.3.1", 11010);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    got = answered(d.name(), "10.156.0.1", 30);
    syns = flood.sent();
  }
  const uint64_t rss_during = rss_kib(relay.pid());
  const std::string during = relay.stderr_text().substr(log_before);
  const int lines = lines_total(lines_by_level(during));
  std::cout << "syns sent: " << syns << ", pings answered: " << got << " of 30, relay RSS " << rss_before
            << " -> " << rss_during << " KiB, relay log lines at info and above: " << lines << std::endl;

  ASSERT_GT(syns, 10000u);
  EXPECT_GE(got, 29);
  EXPECT_LE(lines, 5) << during.substr(0, 4000);
  EXPECT_LE(rss_during, rss_before + rss_before / 5);
  EXPECT_GT(stat_of(relay, "traffic_packets_dropped", {{"reason", "udp_pending_cap"}}), 0u);
  ASSERT_FALSE(relay.has_exited()) << relay.stderr_text();
}

}  // namespace
}  // namespace tessarin::e2e
