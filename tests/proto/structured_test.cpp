#include <gtest/gtest.h>

#include "test_util.h"

namespace tessarin::proto::test {
namespace {

using namespace pb::common;
using pb::error::Error;

TEST(Structured, WritesEveryMemberInOrder) {
  SocketAddr sa;
  sa.port = 443;
  sa.ip.emplace<SocketAddr::kIpv4>(Ipv4Addr{0xC0000201});
  EXPECT_EQ(sa.to_structured(), R"({"port":443,"ip":{"Ipv4":{"addr":3221225985}}})");
  RpcPacket p;
  p.body = {0xAA, 0xBB, 0xCC};
  p.transaction_id = -1;
  EXPECT_EQ(p.to_structured(),
            R"({"from_peer":0,"to_peer":0,"transaction_id":-1,"descriptor":null,"body":[170,187,204],)"
            R"("is_request":false,"total_pieces":0,"piece_idx":0,"trace_id":0,"compression_info":null})");
  FlagsInConfig f;
  f.foreign_relay_bps_limit = UINT64_MAX;
  f.data_compress_algo = 5;
  auto text = f.to_structured();
  EXPECT_NE(text.find(R"("foreign_relay_bps_limit":18446744073709551615)"), std::string::npos);
  EXPECT_NE(text.find(R"("data_compress_algo":5)"), std::string::npos);
  EXPECT_EQ(Error{}.to_structured(), R"({"error_kind":null})");
  EXPECT_EQ(Void{}.to_structured(), "{}");
}

TEST(Structured, RoundTrips) {
  pb::tessarin_test::Kitchen k;
  k.i32 = -5;
  k.s64 = -(1LL << 40);
  k.dbl = 1.5;
  k.nums = {1, 2};
  k.names = {"a", ""};
  k.by_id = {{1, "x"}, {2, "y"}};
  k.ids["n"] = UUID{1, 2, 3, 4};
  k.maybe = 0;
  k.flags = {true, false};
  k.color = 7;
  k.pick.emplace<pb::tessarin_test::Kitchen::kNest>().value = 3;
  k.inner = pb::tessarin_test::Kitchen::Inner{"in"};
  auto back = pb::tessarin_test::Kitchen::from_structured(k.to_structured());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, k);
  for (auto& m : {Error{}, Error{Error::ErrorKind(pb::error::InvalidMethodIndex{"S", 300})}}) {
    auto r = Error::from_structured(m.to_structured());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, m);
  }
}

TEST(Structured, ReaderErrors) {
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string text;
  };
  auto err = [](auto r) { return r ? std::string("ok") : r.error().text(); };
  std::vector<Case> cases = {
      {"missing kind field", [&] { return err(Error::from_structured(R"({"error_kind": {"Timeout": {}}})")); },
       "missing field `error_message`"},
      {"index out of range", [&] { return err(Error::from_structured(R"({"error_kind": {"8": {}}})")); },
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"unknown variant", [&] { return err(IpAddr::from_structured(R"({"ip": {"IPv4": {"addr": 1}}})")); },
       "unknown variant `IPv4`, expected `Ipv4` or `Ipv6`"},
      {"duplicate", [&] { return err(Url::from_structured(R"({"url": "a", "url": "b"})")); },
       "duplicate field `url`"},
      {"short sequence", [&] { return err(Url::from_structured("[]")); },
       "invalid length 0, expected struct Url with 1 element"},
      {"short sequence plural", [&] { return err(pb::error::InvalidMethodIndex::from_structured(R"(["s"])")); },
       "invalid length 1, expected struct InvalidMethodIndex with 2 elements"},
      {"long sequence", [&] { return err(Url::from_structured(R"(["a", 1])")); },
       "invalid length 2, expected fewer elements in array"},
      {"wrong type", [&] { return err(Url::from_structured("5")); },
       "invalid type: integer `5`, expected struct Url"},
      {"uuid name", [&] { return err(UUID::from_structured("[1]")); },
       "invalid length 1, expected struct Uuid with 4 elements"},
      {"enum name refused", [&] { return err(StunInfo::from_structured(
                                     R"({"udp_nat_type":"NoPAT","tcp_nat_type":0,"last_update_time":0,)"
                                     R"("public_ip":[],"min_port":0,"max_port":0})")); },
       "invalid type: string \"NoPAT\", expected i32"},
      {"missing max_port", [&] { return err(StunInfo::from_structured(
                                    R"({"udp_nat_type":0,"tcp_nat_type":0,"last_update_time":0,)"
                                    R"("public_ip":[],"min_port":0})")); },
       "missing field `max_port`"},
      {"byte out of range", [&] { return err(RpcRequest::from_structured(
                                     R"({"request":[256],"timeout_ms":0})")); },
       "invalid value: integer `256`, expected u8"},
      {"negative port", [&] { return err(SocketAddr::from_structured(R"({"port":-1})")); },
       "invalid value: integer `-1`, expected u32"},
      {"unit variant", [&] { return err(IpAddr::from_structured(R"({"ip":"Ipv4"})")); },
       "invalid type: unit variant, expected newtype variant"},
      {"oneof not a map", [&] { return err(Error::from_structured(R"({"error_kind":5})")); },
       "invalid type: integer `5`, expected enum ErrorKind"},
      {"need_p2p missing", [&] { return err(PeerFeatureFlag::from_structured(
                                    R"({"is_public_server":false,"avoid_relay_data":false,"kcp_input":false,)"
                                    R"("no_relay_kcp":false,"support_conn_list_sync":false,"quic_input":false,)"
                                    R"("no_relay_quic":false,"is_credential_peer":false,"disable_p2p":false,)"
                                    R"("ipv6_public_addr_provider":false})")); },
       "missing field `need_p2p`"},
      {"secure mode without enabled", [&] { return err(SecureModeConfig::from_structured("{}")); },
       "missing field `enabled`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.text);
  }
}

TEST(Structured, AbsentMembersAndSkippedKeys) {
  auto e = Error::from_structured("{}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_kind.index(), 0u);
  auto d = Error::from_structured(R"({"error_kind": {"ProstDecodeError": {"x": 1}}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->error_kind.index(), Error::kProstDecodeError);
  auto s = SocketAddr::from_structured(R"({"port": 443, "extra": [1, {"a": 2}]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ip.index(), 0u);
  auto t = TunnelInfo::from_structured(R"({"tunnel_type": "tcp", "local_addr": null})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->local_addr || t->remote_addr || t->resolved_remote_addr);
  auto l = LimiterConfig::from_structured("{}");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, LimiterConfig{});
  auto by_index = Url::from_structured(R"({"0": "x"})");
  ASSERT_TRUE(by_index);
  EXPECT_EQ(by_index->url, "x");
  auto v = Void::from_structured(R"([1, 2])");
  EXPECT_TRUE(v);
}

TEST(Structured, RedactingWriterHidesSecrets) {
  SecureModeConfig c;
  c.enabled = true;
  c.local_private_key = "c2VjcmV0";
  c.local_public_key = "cHVi";
  EXPECT_NE(c.to_structured().find("c2VjcmV0"), std::string::npos);
  auto shown = c.to_structured({.redact_secrets = true});
  EXPECT_EQ(shown, R"({"enabled":true,"local_private_key":"<redacted>","local_public_key":"cHVi"})");
}

TEST(Structured, DeepJsonIsRefused) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(Url::from_structured(deep));
}

}  // namespace
}  // namespace tessarin::proto::test
