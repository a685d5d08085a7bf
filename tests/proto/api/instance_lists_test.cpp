// api.instance listings: ACL statistics and whitelists, port forwards,
// statistics, credentials, IPv6 leases and foreign networks.
#include "pb/acl.pb.h"
#include "proto/api_instance/credential_expiry.h"
#include "util.h"

namespace tessarin::proto::api_test {
namespace {

namespace acl = pb::acl;

TEST(AclMessages, StatisticsAndWhitelists) {
  expect_wire(ins::GetAclStatsResponse{.acl_stats = acl::AclStats{}}, hx("0a 00"));
  expect_wire(ins::GetAclStatsResponse{}, {});
  EXPECT_EQ(read_error<ins::GetAclStatsResponse>("{}"), "ok");
  auto twice = ins::GetAclStatsResponse::decode(hx("0a 02 0a 00 0a 04 0a 02 12 00"));
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->acl_stats->rules.size(), 2u);
  EXPECT_FALSE(twice->acl_stats->rules[0].stat);
  EXPECT_TRUE(twice->acl_stats->rules[1].stat);
  acl::AclStats stats;
  stats.global["b"] = 2;
  stats.global["a"] = 1;
  stats.conn_track.push_back(acl::ConnTrackEntry{.state = 1});
  expect_wire(stats, hx("12 02 20 01 1a 05 0a 01 61 10 01 1a 05 0a 01 62 10 02"));
  EXPECT_EQ(stats.to_structured(), R"({"rules":[],"conn_track":[{"src_addr":null,"dst_addr":null,"protocol":0,)"
                                   R"("state":1,"created_at":0,"last_seen":0,"packet_count":0,"byte_count":0}],)"
                                   R"("global":{"a":1,"b":2}})");
  EXPECT_NE(stats.debug_text().find("state: Established"), std::string::npos);
  EXPECT_NE(stats.debug_text().find(R"(global: {"a": 1, "b": 2})"), std::string::npos);
  EXPECT_EQ(read_error<acl::ConnTrackEntry>(R"({"protocol":0,"state":0,"created_at":0,"last_seen":0,)"
                                            R"("packet_count":0})"),
            "missing field `byte_count`");

  expect_wire(ins::GetWhitelistResponse{}, {});
  expect_wire(ins::GetWhitelistResponse{.tcp_ports = {""}}, hx("0a 00"));
  auto mixed = ins::GetWhitelistResponse::decode(hx("12 01 31 0a 01 32 12 01 33"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (ins::GetWhitelistResponse{{"2"}, {"1", "3"}}));
  EXPECT_EQ(mixed->encode_to_vec(), hx("0a 01 32 12 01 31 12 01 33"));
  EXPECT_EQ(ins::GetWhitelistResponse{}.to_structured(), R"({"tcp_ports":[],"udp_ports":[]})");
  EXPECT_EQ(read_error<ins::GetWhitelistResponse>(R"({"udp_ports":[]})"), "missing field `tcp_ports`");
  EXPECT_EQ(read_error<ins::GetWhitelistResponse>(R"({"tcp_ports":[]})"), "missing field `udp_ports`");
  EXPECT_EQ(read_error<ins::GetWhitelistResponse>("[[]]"),
            "invalid length 1, expected struct GetWhitelistResponse with 2 elements");
  EXPECT_EQ(decode_error<ins::GetWhitelistResponse>(hx("0a 01 ff")),
            kP + "GetWhitelistResponse.tcp_ports: invalid string value: data is not UTF-8 encoded");
}

TEST(PortForwardMessages, Listing) {
  expect_wire(ins::ListPortForwardResponse{}, {});
  expect_wire(ins::ListPortForwardResponse{.cfgs = {cm::PortForwardConfigPb{}}}, hx("0a 00"));
  ins::ListPortForwardResponse odd{.cfgs = {cm::PortForwardConfigPb{.socket_type = 5}}};
  expect_wire(odd, hx("0a 02 18 05"));
  expect_structured_round_trip(odd);
  EXPECT_EQ(odd.debug_text(), "ListPortForwardResponse { cfgs: [PortForwardConfigPb { bind_addr: None, "
                              "dst_addr: None, socket_type: 5 }] }");
  EXPECT_NE((ins::ListPortForwardResponse{.cfgs = {cm::PortForwardConfigPb{.socket_type = 1}}}.debug_text().find(
                "socket_type: Udp")),
            std::string::npos);
  EXPECT_EQ(read_error<ins::ListPortForwardResponse>("{}"), "missing field `cfgs`");
  EXPECT_EQ(read_error<ins::ListPortForwardResponse>(R"({"cfgs":[{"bind_addr":null}]})"),
            "missing field `socket_type`");
  EXPECT_EQ(read_error<ins::ListPortForwardResponse>(R"({"cfgs":[{"socket_type":0}]})"), "ok");
}

TEST(StatisticsMessages, LabelsAreASortedMap) {
  expect_wire(ins::MetricSnapshot{}, {});
  ins::MetricSnapshot m{.name = "n"};
  m.labels["z"] = "1";
  m.labels["a"] = "";
  expect_wire(m, hx("0a 01 6e 1a 03 0a 01 61 1a 06 0a 01 7a 12 01 31"));
  EXPECT_EQ(m.to_structured(), R"({"name":"n","value":0,"labels":{"a":"","z":"1"}})");
  EXPECT_EQ(m.debug_text(), R"(MetricSnapshot { name: "n", value: 0, labels: {"a": "", "z": "1"} })");
  ins::MetricSnapshot empty_label;
  empty_label.labels[""] = "";
  expect_wire(empty_label, hx("1a 00"));
  auto later = ins::MetricSnapshot::decode(hx("1a 06 0a 01 6b 12 01 31 1a 08 0a 01 6b 12 01 32 18 01"));
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->labels.at("k"), "2");
  expect_wire(ins::MetricSnapshot{.value = ~0ull}, hx("10 ff ff ff ff ff ff ff ff ff 01"));
  expect_structured_round_trip(ins::MetricSnapshot{.value = ~0ull});
  EXPECT_EQ(decode_error<ins::MetricSnapshot>(hx("18 01")),
            kP + "MetricSnapshot.labels: invalid wire type: Varint (expected LengthDelimited)");
  struct Case {
    std::string got, want;
  } cases[] = {
      {read_error<ins::MetricSnapshot>(R"({"name":"","value":0})"), "missing field `labels`"},
      {read_error<ins::MetricSnapshot>(R"({"name":"","value":0,"labels":{}})"), "ok"},
      {read_error<ins::MetricSnapshot>(R"({"name":"","value":0,"labels":[]})"), "invalid type: sequence, expected a map"},
      {read_error<ins::GetStatsResponse>("{}"), "missing field `metrics`"},
      {read_error<ins::GetPrometheusStatsResponse>("{}"), "missing field `prometheus_text`"},
      {read_error<ins::GetStatsRequest>("{}"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  auto dup = ins::MetricSnapshot::from_structured(R"({"name":"","value":0,"labels":{"k":"1","k":"2"}})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->labels.at("k"), "2");
  EXPECT_EQ(ins::GetPrometheusStatsResponse{}.to_structured(), R"({"prometheus_text":""})");
}

TEST(CredentialMessages, GenerateRevokeAndList) {
  expect_wire(ins::GenerateCredentialRequest{}, {});
  EXPECT_EQ(ins::GenerateCredentialRequest{}.to_structured(),
            R"({"groups":[],"allow_relay":false,"allowed_proxy_cidrs":[],"ttl_seconds":0,"credential_id":null,)"
            R"("instance":null,"reusable":null})");
  expect_structured_round_trip(ins::GenerateCredentialRequest{});
  expect_wire(ins::GenerateCredentialRequest{.instance = ins::InstanceIdentifier{}}, hx("32 00"));
  expect_wire(ins::GenerateCredentialRequest{.credential_id = "", .reusable = false}, hx("2a 00 38 00"));
  expect_wire(ins::GenerateCredentialRequest{.ttl_seconds = -1}, hx("20 ff ff ff ff ff ff ff ff ff 01"));
  expect_wire(ins::RevokeCredentialRequest{.credential_id = "c", .instance = ins::InstanceIdentifier{}},
              hx("0a 01 63 12 00"));
  expect_wire(ins::RevokeCredentialResponse{}, {});
  auto first_is_group = ins::GenerateCredentialRequest::decode(hx("0a 01 67"));
  ASSERT_TRUE(first_is_group);
  EXPECT_EQ(first_is_group->groups, std::vector<std::string>{"g"});
  EXPECT_EQ(read_error<ins::GenerateCredentialRequest>(
                R"({"groups":[],"allow_relay":true,"allowed_proxy_cidrs":[],"ttl_seconds":-5})"),
            "ok");
  EXPECT_EQ(read_error<ins::GenerateCredentialRequest>(R"({"groups":[],"allow_relay":true,"allowed_proxy_cidrs":[]})"),
            "missing field `ttl_seconds`");
  EXPECT_EQ(read_error<ins::GenerateCredentialRequest>("[[],false,[],1,null,null]"),
            "invalid length 6, expected struct GenerateCredentialRequest with 7 elements");
  EXPECT_EQ(read_error<ins::RevokeCredentialResponse>("{}"), "missing field `success`");
  EXPECT_EQ(decode_error<ins::GenerateCredentialRequest>(hx("22 00")),
            kP + "GenerateCredentialRequest.ttl_seconds: invalid wire type: LengthDelimited (expected Varint)");

  // The secret goes back to the caller once; Debug and redacted read-backs never show it.
  ins::GenerateCredentialResponse resp{"id", "c2VjcmV0"};
  expect_wire(resp, hx("0a 02 69 64 12 08 63 32 56 6a 63 6d 56 30"));
  EXPECT_EQ(resp.debug_text(), R"(GenerateCredentialResponse { credential_id: "id", credential_secret: <redacted> })");
  EXPECT_EQ(resp.to_structured({.redact_secrets = true}),
            R"({"credential_id":"id","credential_secret":"<redacted>"})");
  EXPECT_EQ(resp.to_structured(), R"({"credential_id":"id","credential_secret":"c2VjcmV0"})");
  EXPECT_EQ(ins::GenerateCredentialResponse{}.to_structured(), R"({"credential_id":"","credential_secret":""})");

  expect_wire(ins::ListCredentialsResponse{}, {});
  expect_wire(ins::ListCredentialsResponse{.credentials = {ins::CredentialInfo{}}}, hx("0a 00"));
  expect_wire(ins::CredentialInfo{.reusable = false}, hx("30 00"));
  expect_wire(ins::CredentialInfo{.expiry_unix = -1}, hx("20 ff ff ff ff ff ff ff ff ff 01"));
  auto interleaved = ins::CredentialInfo::decode(hx("12 01 61 2a 01 63 12 01 62"));
  ASSERT_TRUE(interleaved);
  EXPECT_EQ(interleaved->groups, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(interleaved->encode_to_vec(), hx("12 01 61 12 01 62 2a 01 63"));
  EXPECT_EQ(ins::CredentialInfo{}.to_structured(),
            R"({"credential_id":"","groups":[],"allow_relay":false,"expiry_unix":0,"allowed_proxy_cidrs":[],)"
            R"("reusable":null})");
  EXPECT_EQ(read_error<ins::CredentialInfo>(
                R"({"credential_id":"","groups":[],"allow_relay":false,"allowed_proxy_cidrs":[],"reusable":true})"),
            "missing field `expiry_unix`");
  EXPECT_EQ(read_error<ins::ListCredentialsResponse>("{}"), "missing field `credentials`");
  EXPECT_EQ(decode_error<ins::ListCredentialsResponse>(hx("0a 05 0a")),
            kP + "ListCredentialsResponse.credentials: buffer underflow");
}

TEST(CredentialMessages, ExpirySaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t now, ttl, want;
  } cases[] = {
      {1'700'000'000, 3600, 1'700'003'600},
      {1'700'000'000, kMax, kMax},
      {kMax - 1, 2, kMax},
      {-10, kMin, kMin},
      {kMin, -1, kMin},
      {0, -5, -5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(api_instance::credential_expiry_unix(c.now, c.ttl), c.want) << c.now << " + " << c.ttl;
}

TEST(PublicIpv6LeaseMessages, Forms) {
  expect_wire(ins::PublicIpv6LeaseInfo{}, {});
  EXPECT_EQ(ins::PublicIpv6LeaseInfo{}.to_structured(),
            R"({"peer_id":0,"inst_id":"","leased_addr":null,"valid_until_unix_seconds":0,"reused":false})");
  expect_wire(ins::PublicIpv6LeaseInfo{.valid_until_unix_seconds = -1}, hx("20 ff ff ff ff ff ff ff ff ff 01"));
  expect_wire(ins::PublicIpv6LeaseInfo{.leased_addr = cm::Ipv6Inet{}}, hx("1a 00"));
  expect_wire(ins::ListPublicIpv6InfoResponse{}, {});
  EXPECT_EQ(ins::ListPublicIpv6InfoResponse{}.to_structured(), R"({"provider_prefix":null,"provider_leases":[]})");
  auto two = ins::ListPublicIpv6InfoResponse::decode(hx("12 02 08 01 38 07 12 02 08 02"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->provider_leases.size(), 2u);
  EXPECT_EQ(two->provider_leases[1].peer_id, 2u);
  EXPECT_EQ(read_error<ins::ListPublicIpv6InfoResponse>("{}"), "missing field `provider_leases`");
  EXPECT_EQ(read_error<ins::PublicIpv6LeaseInfo>(R"({"inst_id":"","valid_until_unix_seconds":0})"),
            "missing field `peer_id`");
  EXPECT_EQ(read_error<ins::PublicIpv6LeaseInfo>(R"({"peer_id":0,"inst_id":"","valid_until_unix_seconds":0,)"
                                                 R"("reused":false})"),
            "ok");
  EXPECT_EQ(decode_error<ins::ListPublicIpv6InfoResponse>(hx("12 02 00 00")),
            kP + "ListPublicIpv6InfoResponse.provider_leases: invalid tag value: 0");
}

TEST(ForeignNetworkMessages, HostedNetworks) {
  expect_wire(ins::ListForeignNetworkRequest{}, {});
  expect_wire(ins::ListForeignNetworkRequest{.include_trusted_keys = true}, hx("10 01"));
  EXPECT_EQ(read_error<ins::ListForeignNetworkRequest>("{}"), "missing field `include_trusted_keys`");
  EXPECT_EQ(read_error<ins::ListForeignNetworkRequest>(R"({"include_trusted_keys":false})"), "ok");
  expect_wire(ins::TrustedKeyInfoPb{.expiry_unix = 0}, hx("18 00"));
  EXPECT_EQ(ins::TrustedKeyInfoPb{}.to_structured(), R"({"pubkey":[],"source":0,"expiry_unix":null})");
  ins::TrustedKeyInfoPb seven{.pubkey = {1}, .source = 7};
  expect_wire(seven, hx("0a 01 01 10 07"));
  expect_structured_round_trip(seven);
  EXPECT_EQ(seven.debug_text(), "TrustedKeyInfoPb { pubkey: [1], source: 7, expiry_unix: None }");
  EXPECT_EQ(ins::TrustedKeyInfoPb{.source = 2}.debug_text(),
            "TrustedKeyInfoPb { pubkey: [], source: OspfCredential, expiry_unix: None }");

  ins::ListForeignNetworkResponse r;
  r.foreign_networks["b"].my_peer_id_for_this_network = 2;
  r.foreign_networks["a"] = ins::ForeignNetworkEntryPb{};
  r.foreign_networks["ab"].network_secret_digest = B(32, 0xab);
  const B wire = r.encode_to_vec();
  auto back = ins::ListForeignNetworkResponse::decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_EQ(B(wire.begin(), wire.begin() + 5), hx("0a 03 0a 01 61"));  // "a" with the default entry: no value
  const std::string text = r.to_structured();
  EXPECT_LT(text.find(R"("a":)"), text.find(R"("ab":)"));
  EXPECT_LT(text.find(R"("ab":)"), text.find(R"("b":)"));
  // The digest identifies the network's secret: hidden in Debug and redacted read-backs.
  EXPECT_EQ(r.debug_text().find("171"), std::string::npos);
  EXPECT_NE(r.debug_text().find("network_secret_digest: <redacted>"), std::string::npos);
  EXPECT_NE(r.to_structured({.redact_secrets = true}).find(R"("network_secret_digest":"<redacted>")"),
            std::string::npos);
  expect_wire(ins::ListForeignNetworkResponse{{{"", ins::ForeignNetworkEntryPb{}}}}, hx("0a 00"));
  auto replaced = ins::ListForeignNetworkResponse::decode(hx("0a 05 0a 01 6e 12 00 0a 07 0a 01 6e 12 02 18 05"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->foreign_networks.at("n").my_peer_id_for_this_network, 5u);
  EXPECT_EQ(decode_error<ins::ListForeignNetworkResponse>(hx("0a 05 12 03 22 05 00")),
            kP + "ForeignNetworkEntryPb.trusted_keys: ListForeignNetworkResponse.foreign_networks: buffer underflow");
  EXPECT_EQ(decode_error<ins::ListForeignNetworkResponse>(hx("08 00")),
            kP + "ListForeignNetworkResponse.foreign_networks: invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(read_error<ins::ForeignNetworkEntryPb>(
                R"({"peers":[],"network_secret_digest":[],"my_peer_id_for_this_network":0})"),
            "missing field `trusted_keys`");
  auto dup = ins::ListForeignNetworkResponse::from_structured(
      R"({"foreign_networks":{"n":{"peers":[],"network_secret_digest":[],"my_peer_id_for_this_network":1,)"
      R"("trusted_keys":[]},"n":{"peers":[],"network_secret_digest":[],"my_peer_id_for_this_network":2,)"
      R"("trusted_keys":[]}}})");
  ASSERT_TRUE(dup) << dup.error().text();
  EXPECT_EQ(dup->foreign_networks.at("n").my_peer_id_for_this_network, 2u);
}

TEST(ForeignNetworkMessages, GlobalMap) {
  using Resp = ins::ListGlobalForeignNetworkResponse;
  using One = Resp::ForeignNetworks::OneForeignNetwork;
  expect_wire(Resp{}, {});
  EXPECT_EQ(Resp{}.to_structured(), R"({"foreign_networks":{}})");
  expect_wire(Resp{{{0, Resp::ForeignNetworks{}}}}, hx("0a 00"));
  expect_wire(Resp{{{7, Resp::ForeignNetworks{}}}}, hx("0a 02 08 07"));
  expect_wire(Resp{{{0xffffffffu, Resp::ForeignNetworks{}}}}, hx("0a 06 08 ff ff ff ff 0f"));
  expect_wire(Resp::ForeignNetworks{{One{}}}, hx("0a 00"));
  EXPECT_EQ(One{}.to_structured(), R"({"network_name":"","peer_ids":[],"last_updated":"","version":0})");
  EXPECT_EQ(One{}.debug_text(), R"(OneForeignNetwork { network_name: "", peer_ids: [], last_updated: "", version: 0 })");
  auto unpacked = One::decode(hx("10 01 10 02 12 01 03"));
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(unpacked->peer_ids, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(unpacked->encode_to_vec(), hx("12 03 01 02 03"));
  auto later = Resp::decode(hx("0a 08 08 01 12 04 0a 02 20 01 0a 02 08 01"));
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->foreign_networks.at(1).foreign_networks.empty());
  Resp big{{{0xffffffffu, Resp::ForeignNetworks{{One{"n", {1}, "2026-01-01T00:00:00Z", 3}}}}}};
  const std::string text = big.to_structured();
  EXPECT_EQ(text.rfind(R"({"foreign_networks":{"4294967295":{"foreign_networks":[{"network_name":"n",)", 0), 0u) << text;
  expect_structured_round_trip(big);
  EXPECT_EQ(big.debug_text(), R"(ListGlobalForeignNetworkResponse { foreign_networks: {4294967295: ForeignNetworks )"
                              R"({ foreign_networks: [OneForeignNetwork { network_name: "n", peer_ids: [1], )"
                              R"(last_updated: "2026-01-01T00:00:00Z", version: 3 }] }} })");
  EXPECT_EQ(decode_error<Resp>(hx("0a 06 12 04 0a 02 0a 05")),
            kP + "OneForeignNetwork.network_name: ForeignNetworks.foreign_networks: "
                 "ListGlobalForeignNetworkResponse.foreign_networks: buffer underflow");
  struct Case {
    std::string got, want;
  } cases[] = {
      {read_error<One>(R"({"network_name":"","peer_ids":[],"last_updated":""})"), "missing field `version`"},
      {read_error<One>(R"({"network_name":"","last_updated":""})"), "missing field `peer_ids`"},
      {read_error<One>(R"(["",[],""])"), "invalid length 3, expected struct OneForeignNetwork with 4 elements"},
      {read_error<Resp>(R"({"foreign_networks":{"x":{"foreign_networks":[]}}})"),
       "invalid value: expected key to be a number in quotes"},
      {read_error<Resp>(R"({"foreign_networks":{" 1":{"foreign_networks":[]}}})"),
       "invalid value: expected key to be a number in quotes"},
      {read_error<Resp>(R"({"foreign_networks":{"-1":{"foreign_networks":[]}}})"),
       "invalid value: integer `-1`, expected u32"},
      {read_error<Resp>(R"({"foreign_networks":{"1":{"foreign_networks":[]},"1":{"foreign_networks":[]}}})"), "ok"},
      {read_error<Resp>(R"({"foreign_networks":[]})"), "invalid type: sequence, expected a map"},
      {read_error<Resp::ForeignNetworks>("[]"), "invalid length 0, expected struct ForeignNetworks with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tessarin::proto::api_test
