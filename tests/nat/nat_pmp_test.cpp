#include "nat/nat_pmp.h"

#include <gtest/gtest.h>

namespace tessarin::nat {
namespace {

using boost::asio::ip::make_address_v4;

std::vector<uint8_t> response(uint8_t version, uint8_t opcode, uint16_t result, uint16_t internal, uint16_t external) {
  return {version, opcode, uint8_t(result >> 8), uint8_t(result), 0, 0, 0, 1, uint8_t(internal >> 8), uint8_t(internal),
          uint8_t(external >> 8), uint8_t(external), 0, 0, 1, 44};
}

TEST(NatPmp, RequestLayout) {
  EXPECT_EQ(encode_nat_pmp_udp_request(11010, 0, 300),
            (std::array<uint8_t, 12>{0, 1, 0, 0, 0x2b, 0x02, 0, 0, 0, 0, 0x01, 0x2c}));
  EXPECT_EQ(encode_nat_pmp_udp_request(11010, 0, 0)[11], 0);  // removal
}

TEST(NatPmp, ResponseChecks) {
  const auto ctx = std::string("read nat-pmp udp mapping response private_port=11010 gateway=10.0.0.1");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<uint16_t> port;
    std::string error;
  };
  std::vector<Case> cases = {
      {"granted", response(0, 129, 0, 11010, 40000), 40000, ""},
      {"version 1", response(1, 129, 0, 11010, 40000), std::nullopt, ctx + ": unsupported version"},
      {"opcode 131", response(0, 131, 0, 11010, 40000), std::nullopt, ctx + ": unsupported opcode"},
      {"not authorised", response(0, 129, 2, 11010, 0), std::nullopt, ctx + ": not authorized"},
      {"result 9", response(0, 129, 9, 11010, 0), std::nullopt, ctx + ": undefined error"},
      {"public address response", response(0, 128, 0, 0, 0), std::nullopt,
       "unexpected nat-pmp gateway response for udp mapping request"},
      {"tcp mapping response", response(0, 130, 0, 11010, 40000), std::nullopt,
       "unexpected nat-pmp gateway response for udp mapping request"},
      {"other internal port", response(0, 129, 0, 11011, 40000), std::nullopt,
       "unexpected nat-pmp gateway response for udp mapping request"},
      {"truncated", {0, 129, 0, 0, 0, 0}, std::nullopt, "unexpected nat-pmp gateway response for udp mapping request"},
  };
  for (const auto& c : cases) {
    NatPmpExchange x(make_address_v4("10.0.0.1"), 11010, 0, 300);
    auto step = x.on_datagram(c.bytes);
    if (c.port) {
      ASSERT_TRUE(std::holds_alternative<uint16_t>(step)) << c.name;
      EXPECT_EQ(std::get<uint16_t>(step), *c.port);
    } else {
      ASSERT_TRUE(std::holds_alternative<Error>(step)) << c.name;
      EXPECT_EQ(std::get<Error>(step).full_text(), c.error) << c.name;
    }
  }
}

TEST(NatPmp, NinthReceiveFailureEndsTheExchange) {
  NatPmpExchange x(make_address_v4("10.0.0.1"), 11010, 0, 300);
  for (int i = 1; i < kNatPmpMaxRecvFailures; ++i) {
    EXPECT_TRUE(std::holds_alternative<NatPmpExchange::Pending>(x.on_recv_failure(Error("refused")))) << i;
  }
  auto step = x.on_recv_failure(Error("refused"));
  ASSERT_TRUE(std::holds_alternative<Error>(step));
  EXPECT_EQ(std::get<Error>(step).text(), "read nat-pmp udp mapping response private_port=11010 gateway=10.0.0.1");
  EXPECT_EQ(x.on_deadline().text(), "wait nat-pmp udp mapping response private_port=11010 gateway=10.0.0.1");
  EXPECT_EQ(x.send_context(), "send nat-pmp udp mapping request private_port=11010 public_port=0 gateway=10.0.0.1");
}

}  // namespace
}  // namespace tessarin::nat
