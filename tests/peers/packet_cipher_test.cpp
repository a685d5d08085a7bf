#include "peers/core/packet_cipher.h"

#include <gtest/gtest.h>

#include <functional>

#include "peers/session/secure_codec.h"
#include "peers/conn/session_store.h"

namespace tessarin::peers {
namespace {

using tunnel::PacketType;
using tunnel::ZCPacket;

constexpr uint32_t kFrom = 0x01020304, kTo = 0x0a0b0c0d;
const std::vector<uint8_t> kKey128(16, 0x42), kKey256(32, 0x24);

std::vector<uint8_t> body(size_t n = 100) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

ZCPacket make_packet(size_t n = 100) {
  auto p = ZCPacket::new_with_payload(body(n));
  p.fill_peer_manager_hdr(kFrom, kTo, PacketType::Data);
  return p;
}

// One way of sealing and opening packets: a node cipher or a peer session.
struct CipherUnderTest {
  std::string name;
  std::function<Result<void>(ZCPacket&)> encrypt, decrypt;
  bool to_in_aad;
};

CipherUnderTest node_cipher(const char* algo) {
  auto c = create_encryptor(algo, kKey128, kKey256);
  return {c->name() == "aes-gcm" ? "aes_gcm" : "aes_256_gcm",
          [c](ZCPacket& p) { return c->encrypt(p); }, [c](ZCPacket& p) { return c->decrypt(p); },
          false};
}

CipherUnderTest session_cipher() {
  auto a = std::make_shared<PeerSessionStore>(), b = std::make_shared<PeerSessionStore>();
  auto r = upsert_responder_session(*b, {kFrom, "n"}, std::nullopt, "aes-gcm", "aes-gcm", {});
  auto sa = a->get_or_create({kTo, "n"});
  (void)sa->commit({}, PeerSession::Install{r->generation, *r->root_key, r->initial_epoch}, {});
  auto sb = r->session;
  return {"session",
          [a, sa](ZCPacket& p) { return secure_encrypt(sa->dg(), kFrom, kTo, p); },
          [b, sb](ZCPacket& p) { return secure_decrypt(sb->dg(), kFrom, kTo, p); }, true};
}

std::vector<CipherUnderTest> ciphers() {
  return {node_cipher("aes-gcm"), node_cipher("aes-256-gcm"), session_cipher()};
}

struct Mutation {
  const char* name;
  std::function<void(ZCPacket&)> apply;
  enum { Opens, Fails, FailsIfToInAad } expect;
};

uint8_t* hdr(ZCPacket& p) { return p.mut_tunnel_payload().data(); }

std::vector<Mutation> mutations() {
  return {
      {"none", [](ZCPacket&) {}, Mutation::Opens},
      {"to_peer_id", [](ZCPacket& p) { hdr(p)[4] ^= 1; }, Mutation::FailsIfToInAad},
      {"forward_counter", [](ZCPacket& p) { hdr(p)[10] = 3; }, Mutation::Opens},
      {"reserved", [](ZCPacket& p) { hdr(p)[11] ^= 0xff; }, Mutation::Opens},
      {"flag_latency_first", [](ZCPacket& p) { hdr(p)[9] |= 0x02; }, Mutation::Opens},
      {"flag_exit_node", [](ZCPacket& p) { hdr(p)[9] |= 0x04; }, Mutation::Opens},
      {"from_peer_id", [](ZCPacket& p) { hdr(p)[0] ^= 1; }, Mutation::Fails},
      {"packet_type", [](ZCPacket& p) { hdr(p)[8] = uint8_t(PacketType::RpcReq); }, Mutation::Fails},
      {"flag_compressed", [](ZCPacket& p) { hdr(p)[9] |= 0x10; }, Mutation::Fails},
      {"len", [](ZCPacket& p) { hdr(p)[12] ^= 1; }, Mutation::Fails},
      {"ciphertext", [](ZCPacket& p) { p.mut_payload()[0] ^= 1; }, Mutation::Fails},
      {"tag", [](ZCPacket& p) { p.mut_payload()[100] ^= 1; }, Mutation::Fails},
      {"nonce_last", [](ZCPacket& p) { p.mut_payload().back() ^= 1; }, Mutation::Fails},
  };
}

class CipherTable
    : public ::testing::TestWithParam<std::tuple<CipherUnderTest, Mutation>> {};

TEST_P(CipherTable, SealMutateOpen) {
  auto [c, m] = GetParam();
  auto p = make_packet();
  const uint8_t* storage = p.inner().data();
  ASSERT_TRUE(c.encrypt(p));
  EXPECT_EQ(p.inner().data(), storage) << "sealing reallocated the packet";
  auto h = p.try_peer_manager_header();
  EXPECT_TRUE(h->is_encrypted());
  EXPECT_EQ(h->len(), 100u);
  EXPECT_EQ(p.payload().size(), 100u + 28);
  EXPECT_NE(std::vector<uint8_t>(p.payload().begin(), p.payload().begin() + 100), body());

  m.apply(p);
  auto r = c.decrypt(p);
  bool opens = m.expect == Mutation::Opens || (m.expect == Mutation::FailsIfToInAad && !c.to_in_aad);
  if (!opens) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "decryption failed");
    return;
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(p.try_peer_manager_header()->is_encrypted());
  EXPECT_EQ(std::vector<uint8_t>(p.payload().begin(), p.payload().end()), body());
}

INSTANTIATE_TEST_SUITE_P(AllCiphers, CipherTable,
                         ::testing::Combine(::testing::ValuesIn(ciphers()),
                                            ::testing::ValuesIn(mutations())),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

class CipherRules : public ::testing::TestWithParam<CipherUnderTest> {};

TEST_P(CipherRules, ShortPayloadIsTooShort) {
  auto c = GetParam();
  for (size_t n : {0, 27}) {
    auto p = make_packet(n);
    p.mut_peer_manager_header()->set_encrypted(true);
    auto r = c.decrypt(p);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text(), "packet too short") << n;
  }
}

TEST_P(CipherRules, FlagDecidesWhetherToAct) {
  auto c = GetParam();
  auto p = make_packet();
  ASSERT_TRUE(c.decrypt(p));  // no 0x01: unchanged
  EXPECT_EQ(std::vector<uint8_t>(p.payload().begin(), p.payload().end()), body());
  p.mut_peer_manager_header()->set_encrypted(true);
  ASSERT_TRUE(c.encrypt(p));  // already 0x01: unchanged
  EXPECT_EQ(std::vector<uint8_t>(p.payload().begin(), p.payload().end()), body());
}

TEST_P(CipherRules, EmptyPayloadRoundTrips) {
  auto c = GetParam();
  auto p = make_packet(0);
  ASSERT_TRUE(c.encrypt(p));
  EXPECT_EQ(p.payload().size(), 28u);
  ASSERT_TRUE(c.decrypt(p));
  EXPECT_TRUE(p.payload().empty());
}

INSTANTIATE_TEST_SUITE_P(AllCiphers, CipherRules, ::testing::ValuesIn(ciphers()),
                         [](const auto& info) { return info.param.name; });

TEST(XorCipher, RoundTripsWithoutTail) {
  auto c = create_encryptor("xor", kKey128, kKey256);
  auto p = make_packet();
  ASSERT_TRUE(c->encrypt(p));
  EXPECT_TRUE(p.try_peer_manager_header()->is_encrypted());
  EXPECT_EQ(p.payload().size(), 100u);
  EXPECT_EQ(p.payload()[0], body()[0] ^ 0x42);
  ASSERT_TRUE(c->decrypt(p));
  EXPECT_FALSE(p.try_peer_manager_header()->is_encrypted());
  EXPECT_EQ(std::vector<uint8_t>(p.payload().begin(), p.payload().end()), body());
}

TEST(NullCipher, PassesPlainPacketsAndRefusesEncryptedOnes) {
  auto c = create_null_cipher();
  auto p = make_packet();
  ASSERT_TRUE(c->encrypt(p));
  EXPECT_FALSE(p.try_peer_manager_header()->is_encrypted());
  ASSERT_TRUE(c->decrypt(p));
  p.mut_peer_manager_header()->set_encrypted(true);
  auto r = c->decrypt(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "decryption failed");
}

TEST(CreateEncryptor, NamesAndFallback) {
  EXPECT_EQ(create_encryptor("aes-gcm", kKey128, kKey256)->name(), "aes-gcm");
  EXPECT_EQ(create_encryptor("aes-256-gcm", kKey128, kKey256)->name(), "aes-256-gcm");
  EXPECT_EQ(create_encryptor("xor", kKey128, kKey256)->name(), "xor");
  EXPECT_EQ(create_encryptor("rot13", kKey128, kKey256)->name(), "aes-gcm");
  // The two AES variants really use different keys.
  auto p = make_packet();
  ASSERT_TRUE(create_encryptor("aes-gcm", kKey128, kKey256)->encrypt(p));
  EXPECT_FALSE(create_encryptor("aes-256-gcm", kKey128, kKey256)->decrypt(p));
}

TEST(SecureCodec, ExemptTypesStayPlain) {
  auto store = PeerSessionStore();
  auto s = store.get_or_create({1, "n"});
  ASSERT_TRUE(s->commit({}, PeerSession::Install{1, crypto::SecretKey32::random(), 0}, {}));
  for (auto t : {PacketType::Ping, PacketType::Pong, PacketType::NoiseHandshakeMsg1,
                 PacketType::NoiseHandshakeMsg3, PacketType::RelayHandshake,
                 PacketType::RelayHandshakeAck, PacketType::ForeignNetworkPacket}) {
    auto p = ZCPacket::new_with_payload(body());
    p.fill_peer_manager_hdr(kFrom, kTo, t);
    ASSERT_TRUE(secure_encrypt(s->dg(), kFrom, kTo, p));
    EXPECT_FALSE(p.try_peer_manager_header()->is_encrypted()) << int(t);
  }
}

TEST(SecureCodec, DirectionKeysFollowTheGivenIds) {
  PeerSessionStore a, b;
  auto r = upsert_responder_session(b, {kFrom, "n"}, std::nullopt, "aes-gcm", "aes-gcm", {});
  ASSERT_TRUE(apply_initiator_action(a, {kTo, "n"}, r->action, r->generation, r->root_key->span(),
                                     r->initial_epoch, "aes-gcm", "aes-gcm", {}));
  auto sa = a.get({kTo, "n"});
  auto p = make_packet();
  ASSERT_TRUE(secure_encrypt(sa->dg(), 7, kTo, p));  // e.g. a foreign-network id as source
  auto q = p.clone();
  EXPECT_EQ(secure_decrypt(r->session->dg(), kFrom, kTo, q).error().text(), "decryption failed");
  EXPECT_TRUE(secure_decrypt(r->session->dg(), 7, kTo, p));
}

}  // namespace
}  // namespace tessarin::peers
