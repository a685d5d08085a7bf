#include "tunnel/stun_answer.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessarin::tunnel::stun {
namespace {

using boost::asio::ip::make_address;

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

nlohmann::json rfc5769() {
  std::ifstream in(std::string(TESSARIN_TESTDATA_DIR) + "/stun/rfc5769.json");
  return nlohmann::json::parse(in);
}

TEST(StunCodec, DecodesRfc5769Samples) {
  const auto doc = rfc5769();
  for (const auto& m : doc["messages"]) {
    SCOPED_TRACE(m["rfc5769_section"].get<std::string>());
    auto bytes = from_hex(m["message_hex"]);
    ASSERT_TRUE(looks_like_stun(bytes));
    auto msg = decode(bytes);
    ASSERT_TRUE(msg) << msg.error().text();
    EXPECT_EQ(msg->msg_type, std::stoi(m["header"]["type_hex"].get<std::string>(), nullptr, 16));
    auto tid = from_hex(m["header"]["transaction_id_hex"]);
    EXPECT_TRUE(std::equal(tid.begin(), tid.end(), msg->tid.begin()));
    const auto& attrs = m["attributes"];
    ASSERT_EQ(msg->attributes.size(), attrs.size());
    for (size_t i = 0; i < attrs.size(); ++i) {
      EXPECT_EQ(msg->attributes[i].type, std::stoi(attrs[i]["type_hex"].get<std::string>(), nullptr, 16));
      auto value = from_hex(attrs[i]["value_hex"]);
      EXPECT_TRUE(std::ranges::equal(msg->attributes[i].value, value));
    }
    if (m["expected"].contains("mapped_address")) {
      auto addr = mapped_address(*msg);
      ASSERT_TRUE(addr);
      EXPECT_EQ(addr->address(), make_address(m["expected"]["mapped_address"].get<std::string>()));
      EXPECT_EQ(addr->port(), m["expected"]["mapped_port"].get<int>());
    }
  }
}

TEST(StunCodec, EncodesXorAddressLikeRfc5769) {
  const auto doc = rfc5769();
  for (const auto& m : doc["messages"]) {
    if (!m["expected"].contains("mapped_address")) continue;
    auto tid_bytes = from_hex(m["header"]["transaction_id_hex"]);
    TransactionId tid;
    std::copy(tid_bytes.begin(), tid_bytes.end(), tid.begin());
    Endpoint ep(make_address(m["expected"]["mapped_address"].get<std::string>()),
                m["expected"]["mapped_port"].get<uint16_t>());
    for (const auto& a : m["attributes"]) {
      if (a["name"] == "XOR-MAPPED-ADDRESS") {
        EXPECT_EQ(encode_xor_address(ep, tid), from_hex(a["value_hex"]));
      }
    }
  }
}

TEST(StunCodec, RefusesBrokenInput) {
  const auto doc = rfc5769();
  auto sample = from_hex(doc["messages"][0]["message_hex"]);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* prefix;
  };
  auto short_len = sample;
  short_len[3] = static_cast<uint8_t>(short_len[3] - 4);
  auto bad_cookie = sample;
  bad_cookie[5] ^= 1;
  auto truncated_attr = sample;
  truncated_attr[20 + 3] = 0xF0;  // SOFTWARE claims 240 bytes
  std::vector<Case> cases = {
      {"short", std::vector<uint8_t>(sample.begin(), sample.begin() + 19), "stun decode error: "},
      {"length mismatch", short_len, "stun decode error: "},
      {"cookie", bad_cookie, "stun decode error: "},
      {"attribute past end", truncated_attr, "stun decode broken message error: "},
  };
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << c.name << ": " << r.error().text();
  }
}

std::vector<uint8_t> request(uint16_t type, const TransactionId& tid, std::optional<uint32_t> change) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0,
                              static_cast<uint8_t>(change ? 8 : 0), 0x21, 0x12, 0xA4, 0x42};
  out.insert(out.end(), tid.begin(), tid.end());
  if (change) {
    out.insert(out.end(), {0x00, 0x03, 0x00, 0x04, 0, 0, 0, static_cast<uint8_t>(*change)});
  }
  return out;
}

TEST(StunAnswer, AnswersOwnBindingRequestWithMappedAddress) {
  auto tid = transaction_id_from_u32(0x01020304);
  Endpoint src(make_address("192.0.2.7"), 40000);
  auto answer = answer_binding_request(request(kBindingRequest, tid, 0), src);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_FALSE(answer->from_other_socket);
  auto msg = decode(answer->bytes);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->msg_type, kBindingSuccess);
  EXPECT_EQ(msg->tid, tid);
  EXPECT_EQ(transaction_id_value(msg->tid), 0x01020304u);
  EXPECT_EQ(mapped_address(*msg), src);

  Endpoint src6(make_address("2001:db8::5"), 1234);
  auto answer6 = answer_binding_request(request(kBindingRequest, tid, 6), src6);
  ASSERT_TRUE(answer6);
  EXPECT_TRUE(answer6->from_other_socket);
  EXPECT_EQ(mapped_address(*decode(answer6->bytes)), src6);
}

TEST(StunAnswer, RefusesResponsesForeignIdsAndOtherMethods) {
  Endpoint src(make_address("192.0.2.7"), 40000);
  TransactionId foreign{};
  foreign[0] = 0x11;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"success response", request(kBindingSuccess, transaction_id_from_u32(1), std::nullopt)},
      {"error response", request(0x0111, transaction_id_from_u32(1), std::nullopt)},
      {"indication", request(0x0011, transaction_id_from_u32(1), std::nullopt)},
      {"other method", request(0x0003, transaction_id_from_u32(1), std::nullopt)},
      {"foreign tid", request(kBindingRequest, foreign, std::nullopt)},
  };
  for (const auto& c : cases) EXPECT_FALSE(answer_binding_request(c.bytes, src)) << c.name;
  EXPECT_EQ(answer_binding_request(cases.back().bytes, src).error().text(), "stun req tid not from tessarin");
  // Our own answer fed back is refused: two listeners cannot ping-pong.
  auto answer = answer_binding_request(request(kBindingRequest, transaction_id_from_u32(9), 0), src);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer_binding_request(answer->bytes, src));
}

}  // namespace
}  // namespace tessarin::tunnel::stun
