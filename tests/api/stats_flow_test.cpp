// The statistics service on two nodes with peers and traffic: every kind of
// counter that such a mesh records is listed, by both methods. (Hosted
// foreign networks, the broadcast relay and the TCP proxy add their own.)
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "rpc/client.h"
#include "two_nodes.h"

namespace tessarin::api {
namespace {

using testing::kUdp;
using testing::probe;
using Json = nlohmann::ordered_json;

struct StatsFlow : testing::TwoNodes {};

TEST_F(StatsFlow, EveryKindOfAMeshWithTrafficIsListed) {
  // Data both ways, and one call that fails (a service nobody offers).
  ASSERT_TRUE(arrives(probe(kUdp, 53, 40000)));
  ASSERT_TRUE(arrives(probe(kUdp, 53, 40001, "10.144.0.1", "10.144.0.2"), guarded, other));
  auto& rpc = other.inst->peer_manager()->rpc_manager();
  auto failed = test::run_until_done(
      io, rpc::rpc_client_call(rpc.stub(guarded.inst->my_peer_id(), "fleet"), {}, 0, "NoSuchService", "m", {}));
  EXPECT_FALSE(failed.has_value());
  for (int i = 0; i < 20; ++i) step();

  const std::vector<std::string> kinds = {
      "peer_rpc_client_tx", "peer_rpc_client_rx", "peer_rpc_server_tx", "peer_rpc_server_rx",
      "peer_rpc_duration_ms", "peer_rpc_errors",
      "traffic_bytes_tx", "traffic_bytes_tx_by_instance", "traffic_bytes_rx", "traffic_bytes_rx_by_instance",
      "traffic_control_bytes_tx", "traffic_control_bytes_tx_by_instance", "traffic_control_bytes_rx",
      "traffic_control_bytes_rx_by_instance", "traffic_bytes_forwarded", "traffic_control_bytes_forwarded",
      "traffic_bytes_self_tx", "traffic_bytes_self_rx",
      "traffic_packets_tx", "traffic_packets_tx_by_instance", "traffic_packets_rx", "traffic_packets_rx_by_instance",
      "traffic_control_packets_tx", "traffic_control_packets_tx_by_instance", "traffic_control_packets_rx",
      "traffic_control_packets_rx_by_instance", "traffic_packets_forwarded", "traffic_control_packets_forwarded",
      "traffic_packets_self_tx", "traffic_packets_self_rx",
      "compression_bytes_rx_before", "compression_bytes_rx_after", "compression_bytes_tx_before",
      "compression_bytes_tx_after",
  };
  for (testing::Node* n : {&guarded, &other}) {
    SCOPED_TRACE(n == &guarded ? "guarded" : "other");
    std::set<std::string> listed;
    std::map<std::string, uint64_t> sums;
    for (const auto& m : Json::parse(call(*n, "get_stats"))["metrics"]) {
      listed.insert(m["name"].get<std::string>());
      sums[m["name"].get<std::string>()] += m["value"].get<uint64_t>();
    }
    const std::string text = Json::parse(call(*n, "get_prometheus_stats"))["prometheus_text"];
    for (const auto& k : kinds) {
      EXPECT_TRUE(listed.contains(k)) << k;
      EXPECT_NE(text.find("# TYPE " + k + " counter\n"), std::string::npos) << k;
    }
    // Traffic went both ways, so what each side sent and took is counted.
    for (const char* k : {"traffic_packets_tx", "traffic_packets_rx", "traffic_control_packets_tx",
                          "traffic_control_packets_rx", "peer_rpc_client_tx", "peer_rpc_server_rx"}) {
      EXPECT_GT(sums[k], 0u) << k;
    }
  }
}

}  // namespace
}  // namespace tessarin::api
