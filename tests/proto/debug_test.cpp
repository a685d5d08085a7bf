#include <gtest/gtest.h>

#include "test_util.h"

namespace tessarin::proto::test {
namespace {

using namespace pb::common;
using pb::error::Error;

TEST(Debug, RepresentativeMessages) {
  SocketAddr bind;
  bind.port = 8080;
  bind.ip.emplace<SocketAddr::kIpv4>();
  SocketAddr dst;
  dst.port = 80;
  dst.ip.emplace<SocketAddr::kIpv4>(Ipv4Addr{0xC0000201});
  PortForwardConfigPb pf{bind, dst, 1};
  PeerFeatureFlag flags;
  flags.kcp_input = flags.support_conn_list_sync = flags.quic_input = true;
  IpInet inet;
  inet.ip.emplace<IpInet::kIpv6>(Ipv6Inet{Ipv6Addr{0x20010db8, 0, 0, 1}, 64});
  StunInfo stun;
  stun.udp_nat_type = 2;
  stun.tcp_nat_type = 12;
  stun.public_ip = {"192.0.2.1"};
  struct Case {
    std::string got, want;
  };
  std::vector<Case> cases = {
      {Error{Error::ErrorKind(pb::error::Timeout{"x"})}.debug_text(),
       R"(Error { error_kind: Some(Timeout(Timeout { error_message: "x" })) })"},
      {Error{}.debug_text(), "Error { error_kind: None }"},
      {Error{Error::ErrorKind(pb::error::ProstDecodeError{})}.debug_text(),
       "Error { error_kind: Some(ProstDecodeError(ProstDecodeError)) }"},
      {Error{Error::ErrorKind(pb::error::InvalidMethodIndex{"S", 3})}.debug_text(),
       R"(Error { error_kind: Some(InvalidMethodIndex(InvalidMethodIndex { service_name: "S", method_index: 3 })) })"},
      {pf.debug_text(),
       "PortForwardConfigPb { bind_addr: Some(SocketAddr { port: 8080, ip: Some(Ipv4(0.0.0.0)) }), dst_addr: "
       "Some(SocketAddr { port: 80, ip: Some(Ipv4(192.0.2.1)) }), socket_type: Udp }"},
      {LimiterConfig{std::nullopt, 1000000, std::nullopt}.debug_text(),
       "LimiterConfig { burst_rate: None, bps: Some(1000000), fill_duration_ms: None }"},
      {flags.debug_text(),
       "PeerFeatureFlag { is_public_server: false, avoid_relay_data: false, kcp_input: true, no_relay_kcp: false, "
       "support_conn_list_sync: true, quic_input: true, no_relay_quic: false, is_credential_peer: false, "
       "need_p2p: false, disable_p2p: false, ipv6_public_addr_provider: false }"},
      {inet.debug_text(), "IpInet { ip: Some(Ipv6(Ipv6Inet { address: Some(2001:db8::1), network_length: 64 })) }"},
      {UUID{0x12345678, 0x9abcdef0, 0x01020304, 0x05060708}.debug_text(), "12345678-9abc-def0-0102-030405060708"},
      {stun.debug_text(),
       R"(StunInfo { udp_nat_type: NoPat, tcp_nat_type: 12, last_update_time: 0, public_ip: ["192.0.2.1"], min_port: 0, max_port: 0 })"},
      {RpcCompressionInfo{7, 2}.debug_text(), "RpcCompressionInfo { algo: 7, accepted_algo: Zstd }"},
      {RpcRequest{std::nullopt, {1, 2}, -1}.debug_text(),
       "RpcRequest { descriptor: None, request: [1, 2], timeout_ms: -1 }"},
      {Url{"a\"b\\c\n"}.debug_text(), R"(Url { url: "a\"b\\c\n" })"},
      {Void{}.debug_text(), "Void"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Debug, SecretsAreRedacted) {
  SecureModeConfig c;
  c.enabled = true;
  c.local_private_key = "c2VjcmV0";
  EXPECT_EQ(c.debug_text(),
            "SecureModeConfig { enabled: true, local_private_key: Some(<redacted>), local_public_key: None }");
  pb::tessarin_test::Kitchen k;
  k.secret_key = {1, 2, 3};
  EXPECT_NE(k.debug_text().find("secret_key: <redacted>"), std::string::npos);
}

TEST(Debug, DecodeErrorForm) {
  auto r = Error::decode(B{0x42, 0x03, 0x0A, 0x01, 0xFF});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug_text(),
            R"(DecodeError { description: "invalid string value: data is not UTF-8 encoded", stack: [("Timeout", "error_message"), ("Error", "error_kind")] })");
}

}  // namespace
}  // namespace tessarin::proto::test
