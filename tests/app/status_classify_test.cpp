// Running information to the vehicle side's status: relay peers found by
// their parsed host, the vehicle side by its announced subnet, direct by an
// open measured connection elsewhere, and the lowest positive latency.
#include <gtest/gtest.h>

#include "app/core/status_classify.h"

namespace tessarin::app {
namespace {

namespace pbi = pb::api::instance;

pbi::PeerConnInfo conn(std::optional<std::string> remote, bool measured = true, bool closed = false,
                       uint64_t latency_us = 0) {
  pbi::PeerConnInfo c;
  if (remote) {
    c.tunnel.emplace();
    c.tunnel->remote_addr.emplace();
    c.tunnel->remote_addr->url = *remote;
  }
  if (measured) {
    c.stats.emplace();
    c.stats->latency_us = latency_us;
  }
  c.is_closed = closed;
  return c;
}

pbi::PeerInfo peer(uint32_t id, std::vector<pbi::PeerConnInfo> conns) {
  pbi::PeerInfo p;
  p.peer_id = id;
  p.conns = std::move(conns);
  return p;
}

pbi::Route route(uint32_t id, std::vector<std::string> cidrs, int32_t latency,
                 std::optional<int32_t> latency_first = std::nullopt) {
  pbi::Route r;
  r.peer_id = id;
  r.proxy_cidrs = std::move(cidrs);
  r.path_latency = latency;
  r.path_latency_latency_first = latency_first;
  return r;
}

const std::vector<std::string> kHosts = {"10.0.0.1", "relay.example", "10.0.0.1", "[fd00::1]"};
constexpr uint32_t kMe = 1, kRelay = 2, kVehicle = 3, kOther = 4;

struct ClassifyCase {
  const char* name;
  NodeStatus status;
  LinkStatus want;
};

std::vector<ClassifyCase> cases() {
  const auto relay_peer = peer(kRelay, {conn("tcp://10.0.0.1:11010")});
  const auto vehicle_route = route(kVehicle, {"192.168.1.0/24"}, 500, 45);
  return {
      {"no_node_data", {}, {}},
      {"relayed_vehicle_online",
       {{relay_peer}, {route(kRelay, {}, 3), vehicle_route}, kMe},
       {45, true, kRelayed}},
      {"latency_first_absent_uses_path_latency",
       {{relay_peer}, {route(kVehicle, {"192.168.1.0/24"}, 37)}, kMe},
       {37, true, kRelayed}},
      {"direct_measured_connection",
       {{relay_peer, peer(kVehicle, {conn("tcp://10.9.0.2:11010")})}, {vehicle_route}, kMe},
       {45, true, kDirect}},
      {"unmeasured_direct_stays_relayed",
       {{peer(kVehicle, {conn("tcp://10.9.0.2:11010", false)})}, {vehicle_route}, kMe},
       {45, true, kRelayed}},
      {"connection_without_tunnel_is_not_relay",
       {{peer(kVehicle, {conn(std::nullopt)})}, {vehicle_route}, kMe},
       {45, true, kDirect}},
      // A relay peer is never the vehicle side, even with a subnet and a direct connection.
      {"relay_peer_with_subnet_excluded",
       {{peer(kRelay, {conn("udp://relay.example:11010"), conn("tcp://10.9.0.7:1")})},
        {route(kRelay, {"192.168.1.0/24"}, 5)},
        kMe},
       {std::nullopt, false, kDirect}},
      {"closed_connections_count_for_nothing",
       {{peer(kRelay, {conn("tcp://10.0.0.1:11010", true, true)})}, {route(kRelay, {"10.1.0.0/16"}, 9)}, kMe},
       {9, true, kNoConnection}},
      {"route_without_subnet_not_vehicle", {{relay_peer}, {route(kOther, {}, 20)}, kMe}, {std::nullopt, false, kRelayed}},
      {"own_route_excluded_when_known", {{}, {route(kMe, {"10.2.0.0/16"}, 20)}, kMe}, {}},
      {"own_route_counts_when_unknown", {{}, {route(kMe, {"10.2.0.0/16"}, 20)}, std::nullopt}, {20, true, kNoConnection}},
      {"non_positive_latencies_ignored",
       {{relay_peer}, {route(kVehicle, {"a"}, 0), route(kOther, {"b"}, -3)}, kMe},
       {std::nullopt, true, kRelayed}},
      {"lowest_latency_wins",
       {{relay_peer}, {route(kVehicle, {"a"}, 120), route(kOther, {"b"}, 45)}, kMe},
       {45, true, kRelayed}},
      // A host that merely starts with a relay's address is another host.
      {"address_prefix_is_not_relay",
       {{peer(kVehicle, {conn("tcp://10.0.0.10:11010")})}, {vehicle_route}, kMe},
       {45, true, kDirect}},
      // A link not yet measured weighs 500 in a path: such a path is no figure.
      {"unmeasured_link_makes_latency_absent",
       {{relay_peer}, {route(kVehicle, {"192.168.1.0/24"}, 1000, 1000)}, kMe},
       {std::nullopt, true, kRelayed}},
      {"one_unmeasured_link_of_two",
       {{relay_peer}, {route(kVehicle, {"192.168.1.0/24"}, 502, 502)}, kMe},
       {std::nullopt, true, kRelayed}},
      // Our own measured connection to the vehicle side is a figure at once.
      {"direct_connection_measured_before_the_route",
       {{relay_peer, peer(kVehicle, {conn("tcp://10.9.0.2:11010", true, false, 2300)})},
        {route(kVehicle, {"192.168.1.0/24"}, 1000, 1000)},
        kMe},
       {3, true, kDirect}},
      {"lower_of_direct_and_path",
       {{peer(kVehicle, {conn("tcp://10.9.0.2:11010", true, false, 90'000)})}, {vehicle_route}, kMe},
       {45, true, kDirect}},
      // A relay's round trip is not the vehicle side's.
      {"relay_connection_latency_not_used",
       {{peer(kVehicle, {conn("tcp://10.0.0.1:11010", true, false, 4000)})},
        {route(kOther, {"192.168.1.0/24"}, 1000, 1000)},
        kMe},
       {std::nullopt, true, kRelayed}},
      {"host_name_case_insensitive",
       {{peer(kRelay, {conn("quic://RELAY.example:11012")})}, {route(kRelay, {"x"}, 4)}, kMe},
       {std::nullopt, false, kRelayed}},
      {"longer_host_name_is_not_relay",
       {{peer(kVehicle, {conn("tcp://relay.example.org:1")})}, {vehicle_route}, kMe},
       {45, true, kDirect}},
      {"ipv6_relay_compared_as_address",
       {{peer(kRelay, {conn("tcp://[fd00:0::1]:11010")})}, {route(kRelay, {"x"}, 4)}, kMe},
       {std::nullopt, false, kRelayed}},
  };
}

class ClassifyTable : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTable, Classifies) {
  const auto& c = GetParam();
  EXPECT_EQ(classify(c.status, kHosts), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClassifyTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerHosts, HostsOfParsedUrlsInOrder) {
  EXPECT_EQ(server_hosts_of({" quic://10.0.0.1:11012 ", "udp://relay.example:11010", "", "not a url", "ring:abc",
                             "tcp://[fd00::1]:1"}),
            (std::vector<std::string>{"10.0.0.1", "relay.example", "[fd00::1]"}));
}

}  // namespace
}  // namespace tessarin::app
