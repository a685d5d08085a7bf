#include <gtest/gtest.h>

#include "pb/google/protobuf/timestamp.pb.h"
#include "test_util.h"

namespace tessarin::proto::test {
namespace {

using namespace pb::common;

TEST(Registry, EveryErrorAndCommonMessageIsRegistered) {
  register_everything();
  const char* names[] = {
      "error.OtherError", "error.InvalidMethodIndex", "error.InvalidService", "error.ProstDecodeError",
      "error.ProstEncodeError", "error.ExecuteError", "error.MalformatRpcPacket", "error.Timeout", "error.Error",
      "common.FlagsInConfig", "common.RpcDescriptor", "common.RpcRequest", "common.RpcResponse",
      "common.RpcCompressionInfo", "common.RpcPacket", "common.Void", "common.UUID", "common.Ipv4Addr",
      "common.Ipv6Addr", "common.IpAddr", "common.Ipv4Inet", "common.Ipv6Inet", "common.IpInet", "common.Url",
      "common.SocketAddr", "common.TunnelInfo", "common.StunInfo", "common.PeerFeatureFlag",
      "common.PortForwardConfigPb", "common.ProxyDstInfo", "common.LimiterConfig", "common.SecureModeConfig"};
  for (const char* n : names) {
    std::string url = std::string(kTypeUrlPrefix) + n;
    const MessageInfo* d = DecoderRegistry::find(url);
    ASSERT_NE(d, nullptr) << url;
    EXPECT_EQ(ReaderRegistry::find(url), d);
    EXPECT_EQ(std::string(d->package_name) + "." + std::string(d->message_name), n);
  }
  EXPECT_EQ(pb::error::Timeout::kTypeUrl.size(), 33u);
  EXPECT_EQ(UUID::kMessageName, "UUID");
  EXPECT_EQ(UUID::message_info().code_name, "Uuid");
  // Nested types and map entries register nothing.
  EXPECT_EQ(DecoderRegistry::find("type.googleapis.com/tessarin_test.Kitchen.Inner"), nullptr);
  // Registration is idempotent.
  std::size_t n = DecoderRegistry::size();
  register_everything();
  EXPECT_EQ(DecoderRegistry::size(), n);
  EXPECT_EQ(ReaderRegistry::size(), n);
}

TEST(Registry, AnyPacksAndUnpacks) {
  register_everything();
  pb::error::Error e;
  e.error_kind = pb::error::Timeout{"late"};
  pb::google::protobuf::Any any{std::string(pb::error::Error::kTypeUrl), e.encode_to_vec()};
  auto m = unpack_any(any.type_url, any.value);
  ASSERT_TRUE(m) << m.error().full_text();
  ASSERT_NE(m->get_if<pb::error::Error>(), nullptr);
  EXPECT_EQ(*m->get_if<pb::error::Error>(), e);
  EXPECT_EQ(m->get_if<Url>(), nullptr);
  EXPECT_EQ(m->type_url(), pb::error::Error::kTypeUrl);
  EXPECT_EQ(m->encode_to_bytes(), any.value);
  auto copy = m->decode_new(any.value);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, *m);

  EXPECT_FALSE(unpack_any("type.googleapis.com/nope.Nope", any.value));
  EXPECT_FALSE(unpack_any(any.type_url, B{0x00}));

  // Structured form: the message's entries behind "@type"; read back through the reader registry.
  pb::tessarin_test::Kitchen k;
  k.any = any;
  auto text = k.to_structured();
  EXPECT_NE(text.find(R"("any":{"@type":"type.googleapis.com/error.Error","error_kind":{"Timeout":{"error_message":"late"}}})"),
            std::string::npos)
      << text;
  auto back = pb::tessarin_test::Kitchen::from_structured(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->any, k.any);
  // Unregistered: written as the raw record.
  k.any = pb::google::protobuf::Any{"type.googleapis.com/nope.Nope", {1, 2}};
  EXPECT_NE(k.to_structured().find(R"("any":{"@type":"type.googleapis.com/nope.Nope","value":[1,2]})"),
            std::string::npos);
}

// Each Any holds a fresh encoding, so the decoder's limit never sees the
// chain; the writer stops unpacking at the same limit and writes the rest raw.
TEST(Registry, NestedAnyChainStopsAtTheRecursionLimit) {
  register_everything();
  constexpr int kLevels = kRecursionLimit + 50;
  pb::tessarin_test::Kitchen k;
  k.i32 = 7;
  for (int i = 0; i < kLevels; ++i) {
    pb::tessarin_test::Kitchen outer;
    outer.any = pb::google::protobuf::Any{std::string(pb::tessarin_test::Kitchen::kTypeUrl), k.encode_to_vec()};
    k = std::move(outer);
  }
  const std::string text = k.to_structured();
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"("value":[)"), 1u);
  EXPECT_LE(count(R"("@type")"), static_cast<std::size_t>(kRecursionLimit));
  EXPECT_EQ(count(R"("i32":7)"), 0u);  // the innermost record is never unpacked
}

TEST(Registry, TimestampStructuredForm) {
  pb::tessarin_test::Kitchen k;
  k.at = pb::google::protobuf::Timestamp{1700000000, 500000000};
  auto text = k.to_structured();
  EXPECT_NE(text.find(R"("at":"2023-11-14T22:13:20.500Z")"), std::string::npos) << text;
  auto back = pb::tessarin_test::Kitchen::from_structured(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->at, k.at);
}

TEST(Registry, ServiceDescriptors) {
  using D = pb::tessarin_test::Demo;
  EXPECT_EQ(D::First::kIndex, 1u);
  EXPECT_EQ(D::Second::kIndex, 2u);
  static_assert(std::is_same_v<D::Second::Request, pb::tessarin_test::Kitchen>);
  EXPECT_EQ(D::service_info().method(2)->name, "Second");
  EXPECT_EQ(D::service_info().method(3), nullptr);
  EXPECT_EQ(std::tuple_size_v<D::Methods>, 2u);
}

}  // namespace
}  // namespace tessarin::proto::test
