// The management services on two running nodes: the shapes of the
// read-backs, the call by method name with its errors, a patch that changes
// the read-back and what the data path lets through, and the failures once
// a node has stopped.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "api/method_list.h"
#include "api/texts.h"
#include "two_nodes.h"

namespace tessarin::api {
namespace {

using testing::kTcp;
using testing::kUdp;
using testing::probe;
using Json = nlohmann::ordered_json;

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

struct Services : testing::TwoNodes {};

TEST_F(Services, ReadBacksHaveTheirShapes) {
  const uint64_t other_id = other.inst->my_peer_id();
  struct Case {
    const char* method;
    std::string params;
    std::vector<std::string> keys;                 // top level, in order
    std::function<void(const Json&)> check = {};  // further facts
  };
  const std::vector<Case> cases = {
      {"list_peer", "{}", {"peer_infos", "my_info"},
       [&](const Json& j) {
         EXPECT_TRUE(j["my_info"].is_null());
         ASSERT_EQ(j["peer_infos"].size(), 1u);
         const auto& p = j["peer_infos"][0];
         EXPECT_EQ(keys_of(p), (std::vector<std::string>{"peer_id", "conns", "default_conn_id", "directly_connected_conns"}));
         EXPECT_EQ(p["peer_id"], other_id);
         ASSERT_FALSE(p["conns"].empty());
         EXPECT_EQ(p["conns"][0]["peer_id"], other_id);
         EXPECT_EQ(p["conns"][0]["tunnel"]["tunnel_type"], "ring");
         EXPECT_TRUE(p["default_conn_id"].contains("part1"));
       }},
      {"list_route", "{}", {"routes"},
       [&](const Json& j) {
         ASSERT_EQ(j["routes"].size(), 1u);
         const auto& r = j["routes"][0];
         EXPECT_EQ(keys_of(r), (std::vector<std::string>{
                                   "peer_id", "ipv4_addr", "next_hop_peer_id", "cost", "path_latency", "proxy_cidrs",
                                   "hostname", "stun_info", "inst_id", "version", "feature_flag",
                                   "next_hop_peer_id_latency_first", "cost_latency_first",
                                   "path_latency_latency_first", "ipv6_addr", "public_ipv6_addr",
                                   "ipv6_public_addr_prefix"}));
         EXPECT_EQ(r["peer_id"], other_id);
         EXPECT_EQ(r["ipv4_addr"]["address"]["addr"], asio::ip::make_address_v4("10.144.0.2").to_uint());
         EXPECT_EQ(r["hostname"], "other");
         EXPECT_EQ(r["cost"], 1);
       }},
      {"show_node_info", "{}", {"node_info"},
       [&](const Json& j) {
         const auto& n = j["node_info"];
         EXPECT_EQ(keys_of(n), (std::vector<std::string>{"peer_id", "ipv4_addr", "proxy_cidrs", "hostname", "stun_info",
                                                         "inst_id", "listeners", "config", "version", "feature_flag",
                                                         "ip_list", "public_ipv6_addr", "ipv6_public_addr_prefix"}));
         EXPECT_EQ(n["peer_id"], guarded.inst->my_peer_id());
         EXPECT_EQ(n["ipv4_addr"], "10.144.0.1/24");
         EXPECT_EQ(n["hostname"], "guarded");
         EXPECT_EQ(n["version"], "2.6.4");
         EXPECT_EQ(n["inst_id"].get<std::string>().size(), 36u);
         ASSERT_FALSE(n["listeners"].empty());
         EXPECT_TRUE(n["listeners"][0].get<std::string>().starts_with("ring://"));
         EXPECT_NE(n["config"].get<std::string>().find("network_secret = \"<redacted>\""), std::string::npos);
       }},
      {"get_foreign_network_summary", "{}", {"summary"},
       [](const Json& j) { EXPECT_EQ(j.dump(), R"({"summary":{"info_map":{}}})"); }},
      {"list_connector", "{}", {"connectors"},
       [](const Json& j) { EXPECT_EQ(j.dump(), R"({"connectors":[]})"); }},  // "guarded" dials nobody
      {"list_mapped_listener", "{}", {"mappedlisteners"},
       [](const Json& j) { EXPECT_EQ(j.dump(), R"({"mappedlisteners":[]})"); }},
      {"get_vpn_portal_info", "{}", {"vpn_portal_info"},
       [](const Json& j) {
         EXPECT_EQ(j.dump(), R"({"vpn_portal_info":{"vpn_type":"null","client_config":"","connected_clients":[]}})");
       }},
      {"list_public_ipv6_info", "{}", {"provider_prefix", "provider_leases"},
       [](const Json& j) { EXPECT_EQ(j.dump(), R"({"provider_prefix":null,"provider_leases":[]})"); }},
      {"dump_route", "{}", {"result"},
       [](const Json& j) { EXPECT_FALSE(j["result"].get<std::string>().empty()); }},
      {"list_foreign_network", R"({"include_trusted_keys":true})", {"foreign_networks"},
       [](const Json& j) { EXPECT_EQ(j.dump(), R"({"foreign_networks":{}})"); }},
      {"list_global_foreign_network", "{}", {"foreign_networks"},
       [](const Json& j) { EXPECT_EQ(j.dump(), R"({"foreign_networks":{}})"); }},
      {"list_tcp_proxy_entry", "{}", {"entries"}, [](const Json& j) { EXPECT_EQ(j.dump(), R"({"entries":[]})"); }},
      {"get_acl_stats", "{}", {"acl_stats"},
       [](const Json& j) {
         EXPECT_EQ(keys_of(j["acl_stats"]), (std::vector<std::string>{"rules", "conn_track", "global"}));
       }},
      {"get_whitelist", "{}", {"tcp_ports", "udp_ports"},
       [](const Json& j) { EXPECT_EQ(j.dump(), R"({"tcp_ports":[],"udp_ports":[]})"); }},
      {"list_port_forward", "{}", {"cfgs"}, [](const Json& j) { EXPECT_EQ(j.dump(), R"({"cfgs":[]})"); }},
      {"get_stats", "{}", {"metrics"},
       [](const Json& j) {
         for (const auto& m : j["metrics"]) EXPECT_EQ(keys_of(m), (std::vector<std::string>{"name", "value", "labels"}));
       }},
      {"get_prometheus_stats", "{}", {"prometheus_text"}},
      {"get_config", "{}", {"config"},
       [](const Json& j) {
         EXPECT_EQ(j["config"]["hostname"], "guarded");
         EXPECT_EQ(j["config"]["network_secret"], "<redacted>");
       }},
      {"report_peers", R"({"my_peer_id":0,"peer_infos":null})", {}},
      {"get_global_peer_map", R"({"digest":0})", {"global_peer_map", "digest"}},
      {"list_credentials", "{}", {"credentials"}, [](const Json& j) { EXPECT_EQ(j.dump(), R"({"credentials":[]})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string out = call(guarded, c.method, c.params);
    auto j = Json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << out;
    EXPECT_EQ(keys_of(j), c.keys) << out;
    if (c.check) c.check(j);
  }

  // The dialling side lists the URL it keeps dialling.
  auto connectors = Json::parse(call(other, "list_connector"));
  ASSERT_EQ(connectors["connectors"].size(), 1u);
  EXPECT_EQ(connectors["connectors"][0]["url"]["url"], "ring://" + tunnel::ring_id_text(guarded.inst->id()));
  EXPECT_TRUE(connectors["connectors"][0]["status"].is_number_integer());
}

TEST_F(Services, MethodNamesAndParameterErrors) {
  const std::string json = "Invalid packet: json error: ";
  const std::string not_a_patch = "Execution error: " + std::string(kNotAPatchText);
  struct Case {
    const char* method;
    const char* params;
    std::string answer;  // the JSON answer, or the error's display text
  };
  const std::vector<Case> cases = {
      // Both names of a method, nothing else.
      {"get_stats", "{}", ""},
      {"GetStats", "{}", ""},
      {"GETSTATS", "{}", "Invalid method index: 0, service: GETSTATS"},
      {"getStats", "{}", "Invalid method index: 0, service: getStats"},
      {"get_stats ", "{}", "Invalid method index: 0, service: get_stats "},
      {"ListConnectors", "{}", "Invalid method index: 0, service: ListConnectors"},
      {"format_disk", "{}", "Invalid method index: 0, service: format_disk"},
      {"running_info", "{}", "Invalid method index: 0, service: running_info"},
      // Parameters by position and by name.
      {"get_stats", "[]", json + "invalid length 0, expected struct GetStatsRequest with 1 element"},
      {"get_stats", "[null]", ""},
      {"get_stats", "[null,null]", json + "invalid length 2, expected fewer elements in array"},
      {"get_stats", R"({"no_such_field":[1,2]})", ""},
      {"get_stats", "null", json + "invalid type: null, expected struct GetStatsRequest"},
      {"get_stats", R"("x")", json + "invalid type: string \"x\", expected struct GetStatsRequest"},
      {"get_stats", R"({"instance":5})", json + "invalid type: integer `5`, expected struct InstanceIdentifier"},
      {"get_stats", R"({"instance":{"selector":{"InstanceSelector":{"name":"elsewhere"}}}})", ""},
      {"ListForeignNetwork", "[null,true]", R"({"foreign_networks":{}})"},
      {"ListForeignNetwork", "[null]",
       json + "invalid length 1, expected struct ListForeignNetworkRequest with 2 elements"},
      {"ListForeignNetwork", R"({"instance":null})", json + "missing field `include_trusted_keys`"},
      {"patch_config", "{}", not_a_patch},
      {"patch_config", R"({"hostname":"x"})", not_a_patch},
      {"PatchConfig", "null", json + "invalid type: null, expected struct PatchConfigRequest"},
      {"patch_config", R"({"patch":{}})", "{}"},
      {"revoke_credential", "{}", json + "missing field `credential_id`"},
      {"generate_credential", R"({"groups":[],"allow_relay":false,"allowed_proxy_cidrs":[]})",
       json + "missing field `ttl_seconds`"},
      {"generate_credential", R"({"groups":[],"allow_relay":false,"allowed_proxy_cidrs":[],"ttl_seconds":0})",
       "Execution error: ttl_seconds must be positive"},
      // No expiry past what the clock can name, and no overflow into the past.
      {"generate_credential",
       R"({"groups":[],"allow_relay":false,"allowed_proxy_cidrs":[],"ttl_seconds":9223372036854775807})",
       "Execution error: ttl_seconds too large: the expiry would lie past the clock's range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const std::string out = call(guarded, c.method, c.params);
    if (c.answer.empty()) {
      EXPECT_TRUE(Json::parse(out, nullptr, false).is_object()) << out;
    } else {
      EXPECT_EQ(out, c.answer);
    }
  }
}

// Whitelists ride on the ACL: a patch through the call by name changes the
// read-backs and what reaches the node's host from its peer.
TEST_F(Services, PatchChangesTheReadBackAndTheDataPath) {
  uint16_t sport = 40000;  // a fresh flow per probe
  EXPECT_TRUE(arrives(probe(kTcp, 80, sport++)));
  EXPECT_TRUE(arrives(probe(kUdp, 5353, sport++)));

  const std::string lists = R"("port_forwards":[],"proxy_networks":[],"routes":[],"exit_nodes":[],)"
                            R"("mapped_listeners":[],"connectors":[])";
  const std::string patch =
      R"({"patch":{)" + lists +
      R"(,"hostname":"patched","acl":{"acl":null,"tcp_whitelist":[{"action":0,"value":"22"}],"udp_whitelist":[]}}})";
  EXPECT_EQ(call(guarded, "patch_config", patch), "{}");

  EXPECT_EQ(Json::parse(call(guarded, "get_config"))["config"]["hostname"], "patched");
  EXPECT_EQ(call(guarded, "get_whitelist"), R"({"tcp_ports":["22"],"udp_ports":[]})");
  EXPECT_EQ(Json::parse(call(guarded, "show_node_info"))["node_info"]["hostname"], "patched");
  EXPECT_TRUE(arrives(probe(kTcp, 22, sport++)));
  EXPECT_FALSE(arrives(probe(kTcp, 80, sport++)));
  EXPECT_TRUE(arrives(probe(kUdp, 5353, sport++)));  // no UDP list: UDP untouched
  auto stats = Json::parse(call(guarded, "get_acl_stats"));
  std::vector<std::string> rules;
  for (const auto& r : stats["acl_stats"]["rules"]) rules.push_back(r["rule"]["name"]);
  EXPECT_EQ(rules, (std::vector<std::string>{"tcp_whitelist", "tcp_whitelist_deny_other"}));

  // Forwards read back as the configuration holds them: "UDP" in any case is
  // UDP, addresses as big-endian numbers.
  const std::string forwards =
      R"({"patch":{"port_forwards":[)"
      R"({"action":0,"cfg":{"bind_addr":{"ip":{"Ipv4":{"addr":0}},"port":8080},)"
      R"("dst_addr":{"ip":{"Ipv4":{"addr":3232235521}},"port":80},"socket_type":1}},)"
      R"({"action":0,"cfg":{"bind_addr":{"ip":{"Ipv6":{"part1":0,"part2":0,"part3":0,"part4":1}},"port":53},)"
      R"("dst_addr":null,"socket_type":0}}],)"
      R"("proxy_networks":[],"routes":[],"exit_nodes":[],"mapped_listeners":[],"connectors":[]}})";
  EXPECT_EQ(call(guarded, "patch_config", forwards), "{}");
  EXPECT_EQ(nlohmann::json::parse(call(guarded, "list_port_forward")),
            nlohmann::json::parse(R"({"cfgs":[)"
                                  R"({"bind_addr":{"ip":{"Ipv4":{"addr":0}},"port":8080},)"
                                  R"("dst_addr":{"ip":{"Ipv4":{"addr":3232235521}},"port":80},"socket_type":1},)"
                                  R"({"bind_addr":{"ip":{"Ipv6":{"part1":0,"part2":0,"part3":0,"part4":1}},"port":53},)"
                                  R"("dst_addr":{"ip":{"Ipv4":{"addr":0}},"port":0},"socket_type":0}]})"));

  // A refused patch changes neither.
  const std::string refused =
      R"({"patch":{)" + lists + R"(,"acl":{"acl":null,"tcp_whitelist":[{"action":0,"value":"90-80"}],"udp_whitelist":[]}}})";
  EXPECT_TRUE(call(guarded, "patch_config", refused).starts_with("Execution error: "));
  EXPECT_FALSE(arrives(probe(kTcp, 80, sport++)));
}

TEST_F(Services, StoppedNodeFailsEveryCallWithItsText) {
  auto api = guarded.api;
  std::weak_ptr<instance::Instance> weak = guarded.inst;
  stop(guarded);
  rpc::test::settle(io);
  ASSERT_TRUE(weak.expired());  // the services kept nothing of the node alive

  const std::string pm = "Execution error: tessarin::peers::peer_manager::PeerManager not available";
  const std::string ctx = "Execution error: tessarin::common::global_ctx::GlobalCtx not available";
  struct Case {
    const char* method;
    const char* params;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"list_peer", "{}", pm},
      {"list_route", "{}", pm},
      {"show_node_info", "{}", pm},
      {"get_foreign_network_summary", "{}", pm},
      {"list_foreign_network", R"({"include_trusted_keys":false})", pm},
      {"get_acl_stats", "{}", pm},
      {"get_whitelist", "{}", pm},
      {"list_credentials", "{}", pm},
      {"get_global_peer_map", R"({"digest":0})", pm},
      {"get_config", "{}", ctx},
      {"get_stats", "{}", ctx},
      {"get_prometheus_stats", "{}", ctx},
      {"list_port_forward", "{}", ctx},
      {"list_mapped_listener", "{}", ctx},
      {"patch_config", R"({"patch":{"port_forwards":[],"proxy_networks":[],"routes":[],"exit_nodes":[],)"
                       R"("mapped_listeners":[],"connectors":[],"hostname":"x"}})",
       ctx},
      {"list_connector", "{}", "Execution error: tessarin::connector::manual::ManualConnectorManager not available"},
      {"get_vpn_portal_info", "{}", "Execution error: vpn portal not available"},
      {"patch_config", "{}", "Execution error: " + std::string(kNotAPatchText)},
      // No failure of their own.
      {"list_tcp_proxy_entry", "{}", R"({"entries":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto params = proto::parse_structured(c.params);
    ASSERT_TRUE(params);
    // It answers at once: nothing is left that could answer later.
    auto r = test::poll_until_done(io, api->json_call({}, c.method, std::move(*params)));
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(*r ? **r : r->error().to_string(), c.answer);
  }
}

// Peers reach a node only through its RPC registry: the services add
// nothing there.
TEST_F(Services, StayInProcess) {
  auto registry = guarded.inst->peer_manager()->rpc_manager().rpc_registry();
  const size_t before = registry->size();
  auto more = std::make_shared<InstanceApiServices>(launcher::StartedNode{guarded.inst, guarded.calls});
  EXPECT_EQ(call(guarded, "list_peer").find("peer_infos"), 2u);
  EXPECT_EQ(registry->size(), before);
}

// A proxy's table, as its proxy keeps it.
struct FixedTable final : ProxyEntryTable {
  std::vector<pbi::TcpProxyEntry> rows;
  std::vector<pbi::TcpProxyEntry> entries() const override { return rows; }
};

TEST_F(Services, ProxyEntriesByProxyName) {
  auto tcp = std::make_shared<FixedTable>();
  tcp->rows.resize(2);
  tcp->rows[0].state = 1;  // SynReceived
  auto kcp = std::make_shared<FixedTable>();
  kcp->rows.resize(1);
  kcp->rows[0].transport_type = 1;
  guarded.api->register_proxy_entry_service("tcp", std::make_shared<ProxyEntryApiService>(tcp));
  guarded.api->register_proxy_entry_service("kcp_dst", std::make_shared<ProxyEntryApiService>(kcp));

  EXPECT_FALSE(guarded.api->get_proxy_entry_service("udp"));
  // By name over all proxies, in name order: kcp_dst's, then tcp's.
  auto all = Json::parse(call(guarded, "ListTcpProxyEntry"));
  ASSERT_EQ(all["entries"].size(), 3u);
  EXPECT_EQ(all["entries"][0]["transport_type"], 1);
  EXPECT_EQ(all["entries"][1]["state"], 1);
  EXPECT_EQ(keys_of(all["entries"][0]), (std::vector<std::string>{"src", "dst", "start_time", "state", "transport_type"}));

  // A service outlives the bundle; a proxy that is gone lists nothing.
  auto service = guarded.api->get_proxy_entry_service("tcp");
  ASSERT_TRUE(service);
  guarded.api.reset();
  auto listed = test::run_until_done(io, service->list_tcp_proxy_entry({}, {}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->entries.size(), 2u);
  tcp.reset();
  listed = test::run_until_done(io, service->list_tcp_proxy_entry({}, {}));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->entries.empty());
}

// Every method that a management service declares answers by both its
// names and reads its own request: a service left out of the bundle, or a
// name that an earlier service shadows, shows here. "[]" is refused before
// any handler runs, so nothing changes on the node.
TEST_F(Services, EveryDeclaredMethodReadsItsOwnRequest) {
  auto check = [&]<class S>(std::type_identity<S>) {
    std::apply(
        [&](auto... methods) {
          auto one = [&]<class M>(M) {
            const std::string expected = "Invalid packet: json error: invalid length 0, expected struct " +
                                         std::string(M::Request::kMessageName) + " with ";
            for (std::string_view name : {M::kRpcName, M::kName}) {
              const std::string out = call(guarded, std::string(name), "[]");
              EXPECT_TRUE(out.starts_with(expected)) << name << ": " << out;
            }
          };
          (one(methods), ...);
        },
        typename S::Methods{});
  };
  check(std::type_identity<pbi::PeerApi>{});
  check(std::type_identity<pbi::ConnectorApi>{});
  check(std::type_identity<pbi::MappedListenerApi>{});
  check(std::type_identity<pbi::VpnPortalApi>{});
  check(std::type_identity<pbi::ProxyEntryApi>{});
  check(std::type_identity<pbi::AclApi>{});
  check(std::type_identity<pbi::PortForwardApi>{});
  check(std::type_identity<pbi::StatsApi>{});
  check(std::type_identity<pbc::ConfigApi>{});
  check(std::type_identity<pbr::PeerCenterRpc>{});
  check(std::type_identity<pbi::CredentialApi>{});
}

// `call --list` names exactly the methods the call by name reaches.
TEST_F(Services, TheMethodListNamesEveryReachableMethod) {
  const auto methods = list_methods();
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods[0].name, "running_info");
  for (size_t i = 1; i < methods.size(); ++i) {
    const std::string out = call(guarded, methods[i].name, "[]");
    EXPECT_TRUE(out.starts_with("Invalid packet: json error: invalid length 0")) << methods[i].name << ": " << out;
  }
  size_t declared = 0;
  auto count = [&]<class S>(std::type_identity<S>) { declared += std::tuple_size_v<typename S::Methods>; };
  count(std::type_identity<pbi::PeerApi>{});
  count(std::type_identity<pbi::ConnectorApi>{});
  count(std::type_identity<pbi::MappedListenerApi>{});
  count(std::type_identity<pbi::VpnPortalApi>{});
  count(std::type_identity<pbi::ProxyEntryApi>{});
  count(std::type_identity<pbi::AclApi>{});
  count(std::type_identity<pbi::PortForwardApi>{});
  count(std::type_identity<pbi::StatsApi>{});
  count(std::type_identity<pbc::ConfigApi>{});
  count(std::type_identity<pbr::PeerCenterRpc>{});
  count(std::type_identity<pbi::CredentialApi>{});
  EXPECT_EQ(methods.size(), declared + 1);
}

}  // namespace
}  // namespace tessarin::api
