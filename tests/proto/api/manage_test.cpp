// api.manage: node information, running information and its map, network
// metadata and the instance life-cycle requests.
#include "pb/api_manage.pb.h"
#include "util.h"

namespace tessarin::proto::api_test {
namespace {

namespace mg = pb::api::manage;

TEST(ManageMessages, NodeInformation) {
  expect_wire(mg::MyNodeInfo{}, {});
  expect_wire(mg::MyNodeInfo{.peer_id = 1}, hx("40 01"));
  expect_wire(mg::MyNodeInfo{.vpn_portal_cfg = ""}, hx("3a 00"));
  expect_wire(mg::MyNodeInfo{.virtual_ipv4 = cm::Ipv4Inet{}}, hx("0a 00"));
  expect_wire(mg::MyNodeInfo{.listeners = {cm::Url{}}}, hx("32 00"));
  EXPECT_EQ(mg::MyNodeInfo{}.to_structured(),
            R"({"virtual_ipv4":null,"hostname":"","version":"","ips":null,"stun_info":null,"listeners":[],)"
            R"("vpn_portal_cfg":null,"peer_id":0})");
  expect_structured_round_trip(mg::MyNodeInfo{});
  EXPECT_EQ(read_error<mg::MyNodeInfo>(R"({"hostname":"","version":"","listeners":[]})"),
            "missing field `peer_id`");
  EXPECT_EQ(read_error<mg::MyNodeInfo>(R"({"version":"","listeners":[]})"), "missing field `hostname`");
  EXPECT_EQ(read_error<mg::MyNodeInfo>("[null,\"\",\"\",null,null,[],null]"),
            "invalid length 7, expected struct MyNodeInfo with 8 elements");
}

TEST(ManageMessages, RunningInformation) {
  expect_wire(mg::NetworkInstanceRunningInfo{}, {});
  expect_wire(mg::NetworkInstanceRunningInfo{.running = true}, hx("38 01"));
  expect_wire(mg::NetworkInstanceRunningInfo{.error_msg = ""}, hx("42 00"));
  expect_wire(mg::NetworkInstanceRunningInfo{.events = {""}}, hx("1a 00"));
  expect_wire(mg::NetworkInstanceRunningInfo{.my_node_info = mg::MyNodeInfo{}}, hx("12 00"));
  EXPECT_EQ(mg::NetworkInstanceRunningInfo{}.to_structured(),
            R"({"dev_name":"","my_node_info":null,"events":[],"routes":[],"peers":[],"peer_route_pairs":[],)"
            R"("running":false,"error_msg":null,"foreign_network_summary":null,"packet_drops":{},)"
            R"("hosting_refusals":{},"address_conflicts":[]})");
  EXPECT_EQ(read_error<mg::NetworkInstanceRunningInfo>(
                R"({"dev_name":"","events":[],"routes":[],"peers":[],"peer_route_pairs":[]})"),
            "missing field `running`");
  auto skipped = mg::NetworkInstanceRunningInfo::decode(hx("52 00 38 01"));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->running);
}

TEST(ManageMessages, RunningInformationMapKeepsKeyOrder) {
  mg::NetworkInstanceRunningInfoMap m;
  m.map["b"] = {};
  m.map["a"] = {};
  m.map[""] = {};
  // Default values travel as key-only entries; the empty key as no key field.
  expect_wire(m, hx("0a 00 0a 03 0a 01 61 0a 03 0a 01 62"));
  auto twice = mg::NetworkInstanceRunningInfoMap::decode(hx("0a 05 0a 01 61 12 00 0a 07 0a 01 61 12 02 38 01"));
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->map.size(), 1u);
  EXPECT_TRUE(twice->map.at("a").running);
}

TEST(ManageMessages, NetworkMetadata) {
  expect_wire(mg::NetworkMeta{}, {});
  expect_wire(mg::NetworkMeta{.inst_id = cm::UUID{}}, hx("0a 00"));
  expect_wire(mg::NetworkMeta{.config_permission = 4294967295u}, hx("18 ff ff ff ff 0f"));
  expect_wire(mg::NetworkMeta{.source = -1},
              hx("28 ff ff ff ff ff ff ff ff ff 01"));
  auto read = mg::NetworkMeta::from_structured(R"([null,"N",3,"I",1])");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->inst_id);
  EXPECT_EQ(read->network_name, "N");
  EXPECT_EQ(static_cast<int>(read->source), 1);
  EXPECT_EQ(read_error<mg::NetworkMeta>(R"([null,"N"])"), "invalid length 2, expected struct NetworkMeta with 5 elements");
  EXPECT_EQ(read_error<mg::NetworkMeta>(R"({"network_name":"","config_permission":0,"instance_name":""})"),
            "missing field `source`");
  expect_wire(mg::ValidateConfigRequest{}, {});
  EXPECT_EQ(mg::ValidateConfigRequest{}.to_structured(), R"({"config":null})");
  EXPECT_EQ(read_error<mg::ValidateConfigResponse>("{}"), "missing field `toml_config`");
}

TEST(ManageMessages, LifeCycleRequests) {
  expect_wire(mg::RunNetworkInstanceRequest{}, {});
  expect_wire(mg::RunNetworkInstanceRequest{.overwrite = true}, hx("18 01"));
  expect_wire(mg::RunNetworkInstanceRequest{.source = static_cast<int32_t>(mg::ConfigSourceKind::User)}, hx("20 01"));
  expect_wire(mg::RunNetworkInstanceRequest{.inst_id = cm::UUID{}}, hx("0a 00"));
  auto merged = mg::RunNetworkInstanceResponse::decode(hx("0a 00 0a 02 08 01"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->inst_id->part1, 1u);
  expect_wire(mg::RetainNetworkInstanceRequest{.inst_ids = {cm::UUID{}, cm::UUID{.part4 = 5}}},
              hx("0a 00 0a 02 20 05"));
  expect_wire(mg::CollectNetworkInfoResponse{.info = mg::NetworkInstanceRunningInfoMap{}}, hx("0a 00"));
  EXPECT_EQ(decode_error<mg::RunNetworkInstanceRequest>(hx("00")), kP + "invalid tag value: 0");
  EXPECT_EQ(read_error<mg::RunNetworkInstanceRequest>(R"({"overwrite":false})"), "missing field `source`");
  EXPECT_EQ(read_error<mg::RunNetworkInstanceRequest>("[null,null,true]"),
            "invalid length 3, expected struct RunNetworkInstanceRequest with 4 elements");

  expect_wire(mg::ListNetworkInstanceRequest{}, {});
  EXPECT_EQ(decode_error<mg::ListNetworkInstanceRequest>(hx("08 05")), "ok");
  expect_wire(mg::ListNetworkInstanceResponse{.inst_ids = {cm::UUID{}, cm::UUID{.part1 = 1}}},
              hx("0a 00 0a 02 08 01"));
  expect_wire(mg::GetNetworkInstanceConfigResponse{.config = mg::NetworkConfig{}, .source = static_cast<int32_t>(mg::ConfigSourceKind::User)},
              hx("0a 00 10 01"));
  EXPECT_EQ(read_error<mg::GetNetworkInstanceConfigResponse>(R"({"config":null})"), "missing field `source`");
  expect_wire(mg::ListNetworkInstanceMetaResponse{.metas = {mg::NetworkMeta{}}}, hx("0a 00"));
  EXPECT_EQ(decode_error<mg::ListNetworkInstanceMetaResponse>(hx("0a 05 12 01")), kP + "ListNetworkInstanceMetaResponse.metas: buffer underflow");
}

}  // namespace
}  // namespace tessarin::proto::api_test
