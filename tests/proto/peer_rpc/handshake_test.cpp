// Handshake payloads: legacy request, proxied-stream header, Noise messages.
#include "util.h"

namespace tessarin::proto::peer_rpc_test {
namespace {

const std::string kP = "failed to decode Protobuf message: ";

TEST(LegacyHandshake, WireAndRedaction) {
  pr::HandshakeRequest h{0xd1e1a5e1, 7, 1, {}, "", B(32, 0)};
  expect_wire(h, cat(hx("08 e1 cb 86 8f 0d 10 07 18 01 32 20"), B(32, 0)));
  EXPECT_EQ(h.encoded_len(), 44u);
  h.network_name = "net";
  h.network_secret_digest = B(32, 0x5a);
  expect_structured_round_trip(h);
  // The digest admits its holder to the network: Debug and the redacting writer hide it.
  EXPECT_EQ(h.debug_text(),
            "HandshakeRequest { magic: 3521226209, my_peer_id: 7, version: 1, features: [], network_name: \"net\", "
            "network_secret_digest: <redacted> }");
  auto shown = h.to_structured({.redact_secrets = true});
  EXPECT_NE(shown.find(R"("network_secret_digest":"<redacted>")"), std::string::npos) << shown;
  EXPECT_EQ(read_error<pr::HandshakeRequest>(
                R"({"magic":1,"my_peer_id":2,"version":1,"network_name":"n","network_secret_digest":[]})"),
            "missing field `features`");
  EXPECT_EQ(decode_error<pr::HandshakeRequest>(hx("32 05 00")),
            kP + "HandshakeRequest.network_secret_digest: buffer underflow");
}

TEST(KcpConnData, Wire) {
  pr::KcpConnData k;
  expect_wire(k, {});
  k.dst = v4_sock(k1234, 40000);
  expect_wire(k, hx("22 0b 0a 05 08 84 86 88 08 18 c0 b8 02"));
  // A destination under tag 2 is an unknown field.
  auto wrong = pr::KcpConnData::decode(hx("12 0b 0a 05 08 84 86 88 08 18 c0 b8 02"));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->dst);
  auto empty = pr::KcpConnData::from_structured("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->src || empty->dst);
  EXPECT_EQ(k.debug_text(), "KcpConnData { src: None, dst: Some(SocketAddr { port: 40000, ip: Some(Ipv4(1.2.3.4)) }) }");
  EXPECT_EQ(decode_error<pr::KcpConnData>(hx("22 02 18 ff")), kP + "SocketAddr.port: KcpConnData.dst: invalid varint");
}

TEST(NoiseHandshake, Msg1AndRelayMsg1) {
  pr::PeerConnNoiseMsg1Pb m1;
  m1.a_session_generation = 0;
  expect_wire(m1, hx("18 00"));
  m1.a_session_generation.reset();
  expect_wire(m1, {});

  pr::RelayNoiseMsg1Pb r1{1, std::nullopt, cm::UUID{1, 2, 3, 4}, "aes-gcm"};
  const B bytes = cat(hx("08 01 22 08 08 01 10 02 18 03 20 04 2a 07"), B{'a', 'e', 's', '-', 'g', 'c', 'm'});
  EXPECT_EQ(bytes.size(), 21u);
  expect_wire(r1, bytes);
  auto with_tag2 = pr::RelayNoiseMsg1Pb::decode(cat(hx("12 01 78"), bytes));
  ASSERT_TRUE(with_tag2);
  EXPECT_EQ(*with_tag2, r1);
  EXPECT_EQ(with_tag2->encode_to_vec(), bytes);
  EXPECT_EQ(r1.debug_text(),
            "RelayNoiseMsg1Pb { version: 1, a_session_generation: None, "
            "a_conn_id: Some(00000001-0000-0002-0000-000300000004), client_encryption_algorithm: \"aes-gcm\" }");
}

pr::PeerConnNoiseMsg2Pb sync_msg2() {
  pr::PeerConnNoiseMsg2Pb m;
  m.b_network_name = "net";
  m.role_hint = 1;
  m.action = static_cast<std::int32_t>(pr::PeerConnSessionActionPb::Sync);
  m.b_session_generation = 4;
  m.root_key_32 = B(32, 0xc3);
  m.initial_epoch = 2;
  m.b_conn_id = cm::UUID{5, 6, 7, 8};
  m.a_conn_id_echo = cm::UUID{1, 2, 3, 4};
  m.server_encryption_algorithm = "aes-gcm";
  return m;
}

TEST(NoiseHandshake, Msg2) {
  auto sync = sync_msg2();
  auto bytes = sync.encode_to_vec();
  expect_wire(sync, bytes);
  const B key_field = cat(hx("2a 20"), B(32, 0xc3));
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), key_field.begin(), key_field.end()), bytes.end());

  auto join = sync;
  join.action = static_cast<std::int32_t>(pr::PeerConnSessionActionPb::Join);
  join.root_key_32.reset();
  auto jb = join.encode_to_vec();
  EXPECT_EQ(std::find(jb.begin(), jb.end(), 0x2a), jb.end());

  pr::PeerConnNoiseMsg2Pb empty_key;
  empty_key.root_key_32 = B{};
  expect_wire(empty_key, hx("2a 00"));

  auto undefined = pr::PeerConnNoiseMsg2Pb::decode(hx("18 03"));
  ASSERT_TRUE(undefined);
  EXPECT_EQ(undefined->action, 3);
  EXPECT_NE(undefined->debug_text().find("action: 3,"), std::string::npos);
  EXPECT_EQ(undefined->encode_to_vec(), hx("18 03"));

  EXPECT_EQ(decode_error<pr::PeerConnNoiseMsg2Pb>(hx("28 01")),
            kP + "PeerConnNoiseMsg2Pb.root_key_32: invalid wire type: Varint (expected LengthDelimited)");
}

TEST(NoiseHandshake, Msg2DebugHidesKeyMaterial) {
  auto m = sync_msg2();
  EXPECT_EQ(m.debug_text(),
            "PeerConnNoiseMsg2Pb { b_network_name: \"net\", role_hint: 1, action: Sync, b_session_generation: 4, "
            "root_key_32: Some(<redacted>), initial_epoch: 2, b_conn_id: Some(00000005-0000-0006-0000-000700000008), "
            "a_conn_id_echo: Some(00000001-0000-0002-0000-000300000004), secret_proof_32: None, "
            "server_encryption_algorithm: \"aes-gcm\", features: [] }");
  m.secret_proof_32 = B(32, 0x77);
  EXPECT_NE(m.debug_text().find("secret_proof_32: Some(<redacted>)"), std::string::npos);
  auto shown = m.to_structured({.redact_secrets = true});
  EXPECT_EQ(shown.find("195"), std::string::npos) << shown;  // 0xc3
  EXPECT_EQ(shown.find("119"), std::string::npos) << shown;  // 0x77
  expect_structured_round_trip(m);
}

TEST(NoiseHandshake, Msg2AndRelayMsg2Structured) {
  auto lean = pr::PeerConnNoiseMsg2Pb::from_structured(
      R"({"b_network_name":"n","role_hint":2,"action":0,"b_session_generation":1,"initial_epoch":0,)"
      R"("server_encryption_algorithm":"","features":[]})");
  ASSERT_TRUE(lean) << lean.error().text();
  EXPECT_FALSE(lean->root_key_32 || lean->b_conn_id || lean->a_conn_id_echo || lean->secret_proof_32);
  EXPECT_EQ(read_error<pr::PeerConnNoiseMsg2Pb>(
                R"({"b_network_name":"n","role_hint":2,"action":0,"b_session_generation":1,)"
                R"("server_encryption_algorithm":""})"),
            "missing field `initial_epoch`");
  EXPECT_EQ(read_error<pr::RelayNoiseMsg2Pb>(R"([0, 1, null, 0, null, null])"),
            "invalid length 6, expected struct RelayNoiseMsg2Pb with 7 elements");
  pr::RelayNoiseMsg2Pb r2;
  r2.action = static_cast<std::int32_t>(pr::PeerConnSessionActionPb::Create);
  r2.b_session_generation = 1;
  r2.root_key_32 = B(32, 1);
  r2.b_conn_id = cm::UUID{9, 9, 9, 9};
  expect_wire(r2, r2.encode_to_vec());
  EXPECT_EQ(r2.encode_to_vec()[0], 0x18);  // no tags 1 and 2
  expect_structured_round_trip(r2);
  EXPECT_NE(r2.debug_text().find("action: Create, b_session_generation: 1, root_key_32: Some(<redacted>)"),
            std::string::npos);
}

// The features ride in fields an older peer does not know: it skips them,
// and a message without them reads as announcing nothing.
TEST(NoiseHandshake, FeaturesAreSkippedByAnOlderReader) {
  pr::PeerConnNoiseMsg1Pb m1;
  m1.version = 1;
  m1.client_encryption_algorithm = "aes-gcm";
  m1.features = {"super-packets"};
  auto older = pr::RelayNoiseMsg1Pb::decode(m1.encode_to_vec());  // knows neither field 2 nor field 6
  ASSERT_TRUE(older);
  EXPECT_EQ(older->version, 1u);
  EXPECT_EQ(older->client_encryption_algorithm, "aes-gcm");
  auto back = pr::PeerConnNoiseMsg1Pb::decode(m1.encode_to_vec());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->features, std::vector<std::string>{"super-packets"});
  auto without = pr::PeerConnNoiseMsg1Pb::decode(older->encode_to_vec());
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->features.empty());
}

TEST(NoiseHandshake, Msg3) {
  pr::PeerConnNoiseMsg3Pb m;
  expect_wire(m, {});
  m.secret_digest = B(32, 0);
  expect_wire(m, cat(hx("22 20"), B(32, 0)));
  m.secret_proof_32 = B(32, 0x42);
  m.a_conn_id_echo = cm::UUID{1, 2, 3, 4};
  EXPECT_EQ(m.debug_text(),
            "PeerConnNoiseMsg3Pb { a_conn_id_echo: Some(00000001-0000-0002-0000-000300000004), b_conn_id_echo: None, "
            "secret_proof_32: Some(<redacted>), secret_digest: <redacted> }");
  expect_structured_round_trip(m);
}

TEST(NoiseHandshake, Enumerations) {
  struct Case {
    const EnumInfo* e;
    std::int32_t n;
    const char* name;
  };
  const Case cases[] = {
      {&pr::info_::PeerConnSessionActionPb, 0, "Join"},  {&pr::info_::PeerConnSessionActionPb, 1, "Sync"},
      {&pr::info_::PeerConnSessionActionPb, 2, "Create"}, {&pr::info_::PeerConnSessionActionPb, 3, ""},
      {&pr::info_::SecureAuthLevel, 0, "None"},          {&pr::info_::SecureAuthLevel, 1, "EncryptedUnauthenticated"},
      {&pr::info_::SecureAuthLevel, 2, "PeerVerified"},  {&pr::info_::SecureAuthLevel, 3, "NetworkSecretConfirmed"},
      {&pr::info_::SecureAuthLevel, 4, ""},              {&pr::info_::PeerIdentityType, 0, "Admin"},
      {&pr::info_::PeerIdentityType, 1, "Credential"},   {&pr::info_::PeerIdentityType, 2, "SharedNode"},
      {&pr::info_::PeerIdentityType, -1, ""},            {&pr::info_::SyncRouteInfoError, 1, "Stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e->name_of(c.n), c.name) << c.n;
  static_assert(static_cast<int>(pr::SecureAuthLevel::NetworkSecretConfirmed) == 3);
  static_assert(static_cast<int>(pr::PeerIdentityType::SharedNode) == 2);
}

}  // namespace
}  // namespace tessarin::proto::peer_rpc_test
