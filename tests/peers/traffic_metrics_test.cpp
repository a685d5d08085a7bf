// Traffic metrics: what counts as data, and how per-peer counters follow the
// remote instance id as it becomes known.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "async/clock.h"
#include "support/co_run.h"
#include "peers/core/packet_kinds.h"
#include "peers/map/traffic_metrics.h"

namespace tessarin::peers {
namespace {
namespace asio = boost::asio;

constexpr uint32_t kMe = 1;
constexpr uint32_t kPeer = 7;

struct Fixture {
  explicit Fixture(size_t max_peers = TrafficMetricRecorder::kDefaultMaxPeers) : max_peers(max_peers) {}
  size_t max_peers;
  std::shared_ptr<node::StatsManager> stats =
      std::make_shared<node::StatsManager>(std::make_shared<async::FakeClock>());
  std::map<uint32_t, std::string> known;  // what the resolver answers
  int resolves = 0;
  TrafficMetrics metrics{stats, "net1",
                         [this](uint32_t peer) -> asio::awaitable<std::optional<std::string>> {
                           ++resolves;
                           auto it = known.find(peer);
                           co_return it == known.end() ? std::nullopt : std::optional(it->second);
                         },
                         kMe, max_peers};

  uint64_t count(const std::string& name, std::optional<std::string> instance = std::nullopt,
                 const std::string& label = "to_instance_id") {
    node::LabelSet labels = {{"network_name", "net1"}};
    if (instance) labels.emplace_back(label, *instance);
    return stats->get_counter(name, labels).get();
  }
  void tx(uint32_t peer, uint64_t bytes, uint8_t type) { test::co_run(metrics.record_tx(peer, bytes, type)); }
  void rx(uint32_t peer, uint64_t bytes, uint8_t type) { test::co_run(metrics.record_rx(peer, bytes, type)); }
};

TEST(TrafficMetrics, DataTypesAreTheDataKindsOfTheTable) {
  const std::map<uint8_t, bool> cases = {{0, false},  {1, true},   {2, false},  {4, false},  {5, false},
                                         {10, false}, {11, true},  {12, true},  {13, false}, {15, false},
                                         {16, true},  {17, true},  {18, true},  {19, true},  {20, false},
                                         {21, false}, {22, true},  {31, false}, {200, false}, {255, false}};
  for (const auto& [type, data] : cases) EXPECT_EQ(is_data_type(type), data) << int(type);
}

TEST(TrafficMetrics, ASuperPacketCountsAsData) {
  Fixture f;
  f.known[kPeer] = "inst-7";
  const auto gso = uint8_t(tunnel::PacketType::DataGso);
  f.tx(kPeer, 9000, gso);
  f.rx(kPeer, 8000, gso);
  EXPECT_EQ(f.count("traffic_bytes_tx"), 9000u);
  EXPECT_EQ(f.count("traffic_bytes_rx"), 8000u);
  EXPECT_EQ(f.count("traffic_control_bytes_tx"), 0u);
  EXPECT_EQ(f.count("traffic_control_bytes_rx"), 0u);
}

TEST(TrafficMetrics, CountsTotalsPerKindAndIgnoresOwnId) {
  Fixture f;
  f.known[kPeer] = "inst-7";
  f.tx(kPeer, 100, 1);   // Data
  f.tx(kPeer, 40, 4);    // Ping
  f.tx(kPeer, 30, 20);   // RelayHandshake: control
  f.rx(kPeer, 50, 17);   // QuicDst
  f.rx(kPeer, 60, 5);    // Pong
  f.tx(kMe, 999, 1);     // own id: nothing
  f.rx(kMe, 999, 5);
  EXPECT_EQ(f.count("traffic_bytes_tx"), 100u);
  EXPECT_EQ(f.count("traffic_packets_tx"), 1u);
  EXPECT_EQ(f.count("traffic_control_bytes_tx"), 70u);
  EXPECT_EQ(f.count("traffic_control_packets_tx"), 2u);
  EXPECT_EQ(f.count("traffic_bytes_rx"), 50u);
  EXPECT_EQ(f.count("traffic_control_bytes_rx"), 60u);
  EXPECT_EQ(f.count("traffic_control_packets_rx"), 1u);
  EXPECT_EQ(f.count("traffic_bytes_tx_by_instance", "inst-7"), 100u);
  EXPECT_EQ(f.count("traffic_control_packets_tx_by_instance", "inst-7"), 2u);
  EXPECT_EQ(f.count("traffic_bytes_rx_by_instance", "inst-7", "from_instance_id"), 50u);
  EXPECT_EQ(f.count("traffic_control_bytes_rx_by_instance", "inst-7", "from_instance_id"), 60u);
}

TEST(TrafficMetrics, UnknownInstanceMovesToItsIdOnceResolvedAndResolvesAgainAfterRemoval) {
  Fixture f;
  f.tx(kPeer, 10, 1);
  f.tx(kPeer, 10, 1);
  EXPECT_EQ(f.count("traffic_bytes_tx_by_instance", "unknown"), 20u);
  EXPECT_EQ(f.resolves, 2);  // asked on every packet while unknown

  f.known[kPeer] = "inst-7";
  f.tx(kPeer, 5, 1);
  f.tx(kPeer, 5, 1);
  EXPECT_EQ(f.resolves, 3);  // resolved entries are not asked again
  EXPECT_EQ(f.count("traffic_bytes_tx_by_instance", "inst-7"), 10u);
  EXPECT_EQ(f.count("traffic_bytes_tx_by_instance", "unknown"), 20u);  // keeps what it counted
  EXPECT_EQ(f.count("traffic_bytes_tx"), 30u);

  f.metrics.remove_peer(kPeer);
  f.tx(kPeer, 1, 1);
  EXPECT_EQ(f.resolves, 4);
  f.metrics.clear_peers();
  f.tx(kPeer, 1, 1);
  EXPECT_EQ(f.resolves, 5);
  EXPECT_EQ(f.count("traffic_bytes_tx_by_instance", "inst-7"), 12u);
}

// Past its cap the per-peer cache takes no new peer: their traffic counts
// under "unknown" and in the totals, the cached peers keep their counters.
TEST(TrafficMetrics, PerPeerCacheStopsGrowingAtItsCap) {
  Fixture f(4);
  for (uint32_t peer = 100; peer < 104; ++peer) f.known[peer] = "inst-" + std::to_string(peer);
  for (uint32_t peer = 100; peer < 200; ++peer) f.tx(peer, 1, 1);
  EXPECT_EQ(f.metrics.cached_peers(), 4u);
  EXPECT_EQ(f.count("traffic_bytes_tx"), 100u);
  EXPECT_EQ(f.count("traffic_bytes_tx_by_instance", "unknown"), 96u);
  f.tx(101, 5, 1);
  EXPECT_EQ(f.count("traffic_bytes_tx_by_instance", "inst-101"), 6u);
  f.metrics.remove_peer(100);
  f.tx(150, 1, 1);
  EXPECT_EQ(f.metrics.cached_peers(), 4u);
}

}  // namespace
}  // namespace tessarin::peers
