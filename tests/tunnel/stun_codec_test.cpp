#include "tunnel/stun_codec.h"

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace tessarin::tunnel::stun {
namespace {

using boost::asio::ip::make_address;

Endpoint ep(const char* ip, uint16_t port) { return {make_address(ip), port}; }

// The known attributes of the RFC 5769 samples come out typed, the others
// (PRIORITY, USERNAME, MESSAGE-INTEGRITY, ...) as unknown entries in place.
TEST(StunTypedCodec, DecodesRfc5769SamplesTyped) {
  const auto doc = test::load_vectors("stun/rfc5769.json");
  for (const auto& m : doc["messages"]) {
    SCOPED_TRACE(m["rfc5769_section"].get<std::string>());
    auto bytes = test::unhex(m["message_hex"]);
    auto d = decode_message(bytes);
    ASSERT_EQ(d.status, DecodeStatus::Ok) << d.error.full_text();
    ASSERT_EQ(d.msg.attributes.size(), m["attributes"].size());
    for (size_t i = 0; i < d.msg.attributes.size(); ++i) {
      const auto& name = m["attributes"][i]["name"].get<std::string>();
      const auto* typed = std::get_if<StunAttribute>(&d.msg.attributes[i]);
      if (name == "SOFTWARE") {
        ASSERT_TRUE(typed && std::holds_alternative<Software>(*typed));
        EXPECT_EQ(std::get<Software>(*typed).text.substr(0, m["parameters"]["software"].get<std::string>().size()),
                  m["parameters"]["software"].get<std::string>());
      } else if (name == "XOR-MAPPED-ADDRESS") {
        ASSERT_TRUE(typed && std::holds_alternative<XorMappedAddress>(*typed));
      } else {
        EXPECT_TRUE(std::holds_alternative<UnknownAttribute>(d.msg.attributes[i])) << name;
      }
    }
    if (m["expected"].contains("mapped_address")) {
      EXPECT_EQ(extract_mapped_addr(d.msg),
                Endpoint(make_address(m["expected"]["mapped_address"].get<std::string>()),
                         m["expected"]["mapped_port"].get<uint16_t>()));
    }
  }
}

TEST(StunTypedCodec, EveryAttributeRoundTrips) {
  auto tid = transaction_id_from_u32(0xA1B2C3D4);
  std::vector<StunAttribute> attrs = {
      Software{"tessarin"},
      MappedAddress{ep("192.0.2.1", 1)},
      XorMappedAddress{ep("2001:db8::1", 65535)},
      XorMappedAddress2{ep("198.51.100.9", 3478)},
      OtherAddress{ep("203.0.113.2", 3479)},
      ChangeRequestAttr{{true, false}},
      ChangedAddress{ep("2001:db8::2", 7)},
      SourceAddress{ep("10.0.0.1", 8)},
      ResponseOrigin{ep("10.0.0.2", 9)},
  };
  auto bytes = encode_message(kBindingSuccess, tid, attrs);
  ASSERT_TRUE(bytes) << bytes.error().full_text();
  EXPECT_EQ(bytes->size() % 4, 0u);
  auto d = decode_message(*bytes);
  ASSERT_EQ(d.status, DecodeStatus::Ok) << d.error.full_text();
  EXPECT_EQ(d.msg.tid, tid);
  ASSERT_EQ(d.msg.attributes.size(), attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    EXPECT_EQ(d.msg.attributes[i], AttributeEntry(attrs[i])) << "attribute " << i;
  }
  // The older XOR code is not a mapped address; the changed address is the
  // first of OTHER-ADDRESS / CHANGED-ADDRESS.
  EXPECT_EQ(extract_mapped_addr(d.msg), ep("192.0.2.1", 1));
  EXPECT_EQ(extract_changed_addr(d.msg), ep("203.0.113.2", 3479));
}

TEST(StunTypedCodec, ChangeRequestValues) {
  struct Case {
    bool ip, port;
    uint8_t value;
  };
  for (auto c : {Case{false, false, 0}, Case{true, false, 4}, Case{false, true, 2}, Case{true, true, 6}}) {
    auto req = encode_binding_request(transaction_id_from_u32(7), ChangeRequest{c.ip, c.port});
    ASSERT_EQ(req.size(), 28u);
    EXPECT_EQ(req[21], 0x03);
    EXPECT_EQ(req[27], c.value);
    auto d = decode_message(req);
    ASSERT_EQ(d.status, DecodeStatus::Ok);
    EXPECT_EQ(std::get<ChangeRequestAttr>(std::get<StunAttribute>(d.msg.attributes[0])).flags,
              (ChangeRequest{c.ip, c.port}));
  }
  EXPECT_EQ(encode_binding_request(transaction_id_from_u32(7), std::nullopt).size(), 20u);
}

TEST(StunTypedCodec, AddressChoiceFollowsMessageOrder) {
  auto tid = transaction_id_from_u32(1);
  struct Case {
    const char* name;
    std::vector<StunAttribute> attrs;
    std::optional<Endpoint> mapped, changed;
  };
  std::vector<Case> cases = {
      {"xor2 first, mapped later",
       {XorMappedAddress2{ep("192.0.2.9", 9)}, MappedAddress{ep("192.0.2.1", 1)}},
       ep("192.0.2.1", 1),
       std::nullopt},
      {"xor2 only", {XorMappedAddress2{ep("192.0.2.9", 9)}}, std::nullopt, std::nullopt},
      {"changed before other",
       {ChangedAddress{ep("192.0.2.5", 5)}, OtherAddress{ep("192.0.2.6", 6)}},
       std::nullopt,
       ep("192.0.2.5", 5)},
      {"xor before mapped",
       {XorMappedAddress{ep("192.0.2.3", 3)}, MappedAddress{ep("192.0.2.1", 1)}},
       ep("192.0.2.3", 3),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = decode_message(*encode_message(kBindingSuccess, tid, c.attrs));
    ASSERT_EQ(d.status, DecodeStatus::Ok) << c.name;
    EXPECT_EQ(extract_mapped_addr(d.msg), c.mapped) << c.name;
    EXPECT_EQ(extract_changed_addr(d.msg), c.changed) << c.name;
  }
}

std::vector<uint8_t> with_raw_attribute(uint16_t type, std::vector<uint8_t> value) {
  auto msg = *encode_message(kBindingSuccess, transaction_id_from_u32(1), {});
  msg.push_back(type >> 8);
  msg.push_back(type & 0xFF);
  msg.push_back(0);
  msg.push_back(static_cast<uint8_t>(value.size()));
  msg.insert(msg.end(), value.begin(), value.end());
  msg.resize((msg.size() + 3) & ~size_t{3}, 0);
  msg[3] = static_cast<uint8_t>(msg.size() - kHeaderSize);
  return msg;
}

TEST(StunTypedCodec, OutcomesOfHostileInput) {
  auto good = encode_binding_request(transaction_id_from_u32(5), ChangeRequest{});
  auto wrong_cookie = good;
  wrong_cookie[4] ^= 0xFF;
  auto top_bits = good;
  top_bits[0] |= 0x80;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    DecodeStatus status;
  };
  std::vector<Case> cases = {
      {"truncated header", {good.begin(), good.begin() + 19}, DecodeStatus::NotStun},
      {"truncated body", {good.begin(), good.end() - 4}, DecodeStatus::NotStun},
      {"wrong cookie", wrong_cookie, DecodeStatus::NotStun},
      {"top bits", top_bits, DecodeStatus::NotStun},
      {"response-address kept raw", with_raw_attribute(0x0002, {0, 1, 0, 80, 1, 2, 3, 4}), DecodeStatus::Ok},
      {"mapped address too short", with_raw_attribute(kAttrMappedAddress, {0, 1, 0}), DecodeStatus::Broken},
      {"address family unknown", with_raw_attribute(kAttrXorMappedAddress, {0, 3, 0, 80, 1, 2, 3, 4}),
       DecodeStatus::Broken},
      {"change request oversized", with_raw_attribute(kAttrChangeRequest, std::vector<uint8_t>(200, 0)),
       DecodeStatus::Broken},
      {"software not utf-8", with_raw_attribute(kAttrSoftware, {0xFF, 0xFE}), DecodeStatus::Broken},
      {"software 128 characters", with_raw_attribute(kAttrSoftware, std::vector<uint8_t>(128, 'a')),
       DecodeStatus::Broken},
  };
  for (const auto& c : cases) {
    auto d = decode_message(c.bytes);
    EXPECT_EQ(d.status, c.status) << c.name << ": " << d.error.full_text();
  }
  auto unknown = decode_message(with_raw_attribute(0x0002, {0, 1, 0, 80, 1, 2, 3, 4}));
  EXPECT_EQ(unknown.msg.attributes.at(0), AttributeEntry(UnknownAttribute{0x0002, {0, 1, 0, 80, 1, 2, 3, 4}}));
  EXPECT_FALSE(encode_message(kBindingSuccess, transaction_id_from_u32(1),
                              std::vector<StunAttribute>{Software{std::string(128, 'a')}}));
}

// Responses are matched by the value in bytes 8..11 alone.
TEST(StunTypedCodec, MatchesOwnResponsesByValue) {
  auto tid = transaction_id_from_u32(0x11223344);
  tid[0] = 0;
  tid[5] = 9;
  StunMessage msg{kBindingSuccess, tid, {}};
  EXPECT_TRUE(is_binding_success_for(msg, 0x11223344));
  EXPECT_FALSE(is_binding_success_for(msg, 0x11223345));
  msg.msg_type = 0x0111;  // error response
  EXPECT_FALSE(is_binding_success_for(msg, 0x11223344));
}

TEST(StunTypedCodec, StreamHeaderChecksInOrder) {
  struct Case {
    uint8_t first;
    uint16_t length;
    std::optional<size_t> body;
    const char* error;
  };
  std::vector<Case> cases = {
      {0x01, 0, 0, ""},
      {0x01, 4076, 4076, ""},
      {0x01, 4077, std::nullopt, "invalid stun message length"},
      {0x01, 4080, std::nullopt, "stun message too large"},
      {0x01, 6, std::nullopt, "invalid stun message length"},
      {0x01, 0xFFFF, std::nullopt, "invalid stun message length"},
      {0x3F, 8, 8, ""},
      {0x40, 6, std::nullopt, "invalid stun message type"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, kHeaderSize> h{};
    h[0] = c.first;
    h[2] = c.length >> 8;
    h[3] = c.length & 0xFF;
    auto r = stream_body_length(h);
    SCOPED_TRACE(c.length);
    if (c.body) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tessarin::tunnel::stun
