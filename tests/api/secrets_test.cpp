// Secrets stay in the node: no read-back carries the network secret, a
// private key, a group secret or a hosted network's digest, and a
// credential's secret leaves once, when it is made.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "two_nodes.h"

namespace tessarin::api {
namespace {

using Json = nlohmann::ordered_json;

struct Secrets : testing::TwoNodes {
  Json generate(const std::string& id_member, int64_t ttl = 3600) {
    const std::string out = call(guarded, "generate_credential",
                                 R"({"groups":["g"],"allow_relay":false,"allowed_proxy_cidrs":[],"ttl_seconds":)" +
                                     std::to_string(ttl) + id_member + "}");
    auto j = Json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << out;
    return j;
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (const auto& c : Json::parse(call(guarded, "list_credentials"))["credentials"]) out.push_back(c["credential_id"]);
    return out;
  }
};

TEST_F(Secrets, CredentialSecretLeavesOnlyOnCreation) {
  auto first = generate(R"(,"credential_id":"car-7")");
  EXPECT_EQ(first["credential_id"], "car-7");
  const std::string secret = first["credential_secret"];
  EXPECT_EQ(secret.size(), 44u);  // base64 of 32 bytes

  // Asked again, by the same id with blanks around it: the id, no secret.
  auto again = generate(R"(,"credential_id":"  car-7 ")");
  EXPECT_EQ(again.dump(), R"({"credential_id":"car-7","credential_secret":""})");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"car-7"});
  EXPECT_EQ(call(guarded, "list_credentials").find(secret), std::string::npos);

  // Expired, the id is issued anew with a new key.
  clock->advance(std::chrono::hours(1));
  EXPECT_TRUE(listed_ids().empty());
  auto renewed = generate(R"(,"credential_id":"car-7")");
  EXPECT_EQ(renewed["credential_id"], "car-7");
  EXPECT_EQ(renewed["credential_secret"].get<std::string>().size(), 44u);
  EXPECT_NE(renewed["credential_secret"], secret);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"car-7"});

  // Without an id (or a blank one), a fresh UUID.
  auto fresh = generate(R"(,"credential_id":"   ")");
  EXPECT_EQ(fresh["credential_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(call(guarded, "revoke_credential", R"({"credential_id":"car-7"})"), R"({"success":true})");
  EXPECT_EQ(call(guarded, "revoke_credential", R"({"credential_id":"car-7"})"), R"({"success":false})");
}

// Every method on both nodes, by both names: no answer holds the secret.
TEST_F(Secrets, NoReadBackCarriesTheNetworkSecret) {
  const std::string acl_patch =
      R"({"patch":{"port_forwards":[],"proxy_networks":[],"routes":[],"exit_nodes":[],"mapped_listeners":[],)"
      R"("connectors":[],"acl":{"acl":{"acl_v1":{"chains":[],"group":{"declares":[{"group_name":"ops",)"
      R"("group_secret":"group-secret-91d2"}],"members":["ops"]}}},"tcp_whitelist":[],"udp_whitelist":[]}}})";
  ASSERT_EQ(call(guarded, "patch_config", acl_patch), "{}");
  generate("");

  const std::vector<std::pair<const char*, const char*>> methods = {
      {"list_peer", "{}"},
      {"list_public_ipv6_info", "{}"},
      {"list_route", "{}"},
      {"dump_route", "{}"},
      {"list_foreign_network", R"({"include_trusted_keys":true})"},
      {"list_global_foreign_network", "{}"},
      {"show_node_info", "{}"},
      {"get_foreign_network_summary", "{}"},
      {"list_connector", "{}"},
      {"list_mapped_listener", "{}"},
      {"get_vpn_portal_info", "{}"},
      {"list_tcp_proxy_entry", "{}"},
      {"get_acl_stats", "{}"},
      {"get_whitelist", "{}"},
      {"list_port_forward", "{}"},
      {"get_stats", "{}"},
      {"get_prometheus_stats", "{}"},
      {"get_config", "{}"},
      {"get_global_peer_map", R"({"digest":0})"},
      {"list_credentials", "{}"},
  };
  for (auto* n : {&guarded, &other}) {
    for (const auto& [method, params] : methods) {
      SCOPED_TRACE(method);
      const std::string out = call(*n, method, params);
      EXPECT_TRUE(Json::parse(out, nullptr, false).is_object()) << out;
      EXPECT_EQ(out.find(testing::kSecret), std::string::npos) << out;
      EXPECT_EQ(out.find("group-secret-91d2"), std::string::npos) << out;
    }
  }
  // The configuration read-back shows where the secrets are, not what.
  auto cfg = Json::parse(call(guarded, "get_config"))["config"];
  EXPECT_EQ(cfg["network_secret"], "<redacted>");
  EXPECT_EQ(cfg["acl"]["acl_v1"]["group"]["declares"][0]["group_secret"], "<redacted>");
  // And in process: the typed answers are as bare.
  auto info = test::run_until_done(io, guarded.api->get_peer_service().show_node_info({}, {}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->node_info->config.find(testing::kSecret), std::string::npos);
  EXPECT_EQ(info->node_info->config.find("group-secret-91d2"), std::string::npos);
}

// A node of another network that "guarded" hosts: listed with its peer, its
// secret's digest left out.
TEST_F(Secrets, HostedNetworkIsListedWithoutItsDigest) {
  testing::Node visitor;
  ASSERT_NO_FATAL_FAILURE(start(visitor, "hostname = \"visitor\"\n[[peer]]\nuri = \"ring://" +
                                             tunnel::ring_id_text(guarded.inst->id()) + "\"",
                                "veh", "veh-secret-5e0a"));
  Json hosted;
  for (int i = 0; i < 100 && !hosted.contains("veh"); ++i) {
    step();
    hosted = Json::parse(call(guarded, "list_foreign_network", R"({"include_trusted_keys":false})"))["foreign_networks"];
  }
  ASSERT_TRUE(hosted.contains("veh")) << hosted.dump();
  const auto& e = hosted["veh"];
  EXPECT_EQ(e["network_secret_digest"], "<redacted>");
  ASSERT_EQ(e["peers"].size(), 1u);
  EXPECT_EQ(e["peers"][0]["peer_id"], visitor.inst->my_peer_id());

  pb::api::instance::ListForeignNetworkRequest req;
  auto typed = test::run_until_done(io, guarded.api->get_peer_service().list_foreign_network({}, req));
  ASSERT_TRUE(typed);
  ASSERT_TRUE(typed->foreign_networks.contains("veh"));
  EXPECT_TRUE(typed->foreign_networks.at("veh").network_secret_digest.empty());
  stop(visitor);
}

}  // namespace
}  // namespace tessarin::api
