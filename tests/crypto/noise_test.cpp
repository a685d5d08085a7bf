#include "crypto/noise.h"

#include <gtest/gtest.h>

#include "crypto/labels.h"
#include "support/vectors.h"

namespace tessarin::crypto {
namespace {

using test::hex;
using test::unhex;

struct NoiseVector {
  std::string name;
  nlohmann::json j;
};

std::vector<NoiseVector> chacha_vectors() {
  std::vector<NoiseVector> out;
  auto all = test::load_vectors("noise/vectors.json");
  for (size_t set = 0; set < all["sets"].size(); ++set) {
    for (auto& v : all["sets"][set]["vectors"]) {
      std::string proto = v.contains("protocol_name") ? v["protocol_name"] : v["name"];
      if (proto.find("ChaChaPoly") == std::string::npos) continue;  // our suite only
      std::string name = "set" + std::to_string(set) + "_" + proto;
      for (auto& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      out.push_back({name, v});
    }
  }
  return out;
}

crypto::SecretKey32 key_of(const nlohmann::json& v) { return crypto::SecretKey32(unhex(v)); }

class NoiseVectors : public ::testing::TestWithParam<NoiseVector> {};

TEST_P(NoiseVectors, MessagesAndHashMatch) {
  const auto& v = GetParam().j;
  std::string proto = v.contains("protocol_name") ? v["protocol_name"] : v["name"];
  NoisePattern pattern = proto.find("_XX_") != std::string::npos ? NoisePattern::XX : NoisePattern::IK;
  size_t handshake_msgs = pattern == NoisePattern::XX ? 3 : 2;
  auto prologue = unhex(v["init_prologue"]);

  std::optional<crypto::Key32> rs;
  if (v.contains("init_remote_static")) {
    crypto::Key32 k{};
    auto b = unhex(v["init_remote_static"]);
    std::copy(b.begin(), b.end(), k.begin());
    rs = k;
  }
  auto init = NoiseHandshake::initiator(pattern, prologue, key_of(v["init_static"]), rs);
  auto resp = NoiseHandshake::responder(pattern, unhex(v["resp_prologue"]), key_of(v["resp_static"]));
  ASSERT_TRUE(init && resp);
  init->set_fixed_ephemeral(key_of(v["init_ephemeral"]));
  resp->set_fixed_ephemeral(key_of(v["resp_ephemeral"]));

  for (size_t i = 0; i < handshake_msgs; ++i) {
    auto& m = v["messages"][i];
    auto& writer = i % 2 == 0 ? *init : *resp;
    auto& reader = i % 2 == 0 ? *resp : *init;
    auto payload = unhex(m["payload"]);
    auto msg = writer.write_message(payload);
    ASSERT_TRUE(msg) << "message " << i;
    EXPECT_EQ(hex(*msg), m["ciphertext"].get<std::string>()) << "message " << i;
    auto got = reader.read_message(*msg);
    ASSERT_TRUE(got) << "message " << i << ": " << got.error().text();
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), payload) << "message " << i;
  }
  EXPECT_TRUE(init->is_finished());
  EXPECT_TRUE(resp->is_finished());
  EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());
  if (v.contains("handshake_hash")) {
    EXPECT_EQ(hex(init->handshake_hash()), v["handshake_hash"].get<std::string>());
  }
  EXPECT_EQ(resp->remote_static(), crypto::x25519_public(key_of(v["init_static"])));
  EXPECT_EQ(init->remote_static(), crypto::x25519_public(key_of(v["resp_static"])));
}

INSTANTIATE_TEST_SUITE_P(Published, NoiseVectors, ::testing::ValuesIn(chacha_vectors()),
                         [](const auto& info) { return info.param.name; });

TEST(NoiseVectorsFile, HasBothPatternsFromEverySet) { EXPECT_EQ(chacha_vectors().size(), 6u); }

struct Pair {
  NoiseHandshake init;
  NoiseHandshake resp;
};

Pair make_pair(NoisePattern p, crypto::ByteSpan prologue) {
  crypto::Key32 rpub{};
  auto rs = crypto::x25519_generate(rpub);
  crypto::Key32 ipub{};
  auto is = crypto::x25519_generate(ipub);
  return {*NoiseHandshake::initiator(p, prologue, is, rpub),
          *NoiseHandshake::responder(p, prologue, rs)};
}

// The vectors have neither empty prologues nor empty payloads.
TEST(Noise, EmptyPrologueAndPayloadRoundTrip) {
  for (auto p : {NoisePattern::XX, NoisePattern::IK}) {
    auto [init, resp] = make_pair(p, {});
    while (!init.is_finished()) {
      auto& w = init.is_my_turn() ? init : resp;
      auto& r = init.is_my_turn() ? resp : init;
      auto m = w.write_message({});
      ASSERT_TRUE(m);
      auto got = r.read_message(*m);
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->empty());
    }
    EXPECT_TRUE(resp.is_finished());
    EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
  }
}

TEST(Noise, DifferentProloguesFailAndPoisonTheHandshake) {
  auto prologue = std::string_view(kNoiseXxPrologue);
  crypto::ByteSpan pb(reinterpret_cast<const uint8_t*>(prologue.data()), prologue.size());
  auto [init, resp] = make_pair(NoisePattern::XX, pb);
  auto other = NoiseHandshake::responder(NoisePattern::XX, {}, crypto::SecretKey32::random());
  auto m1 = init.write_message({});
  ASSERT_TRUE(other->read_message(*m1));  // msg1 is unauthenticated
  auto m2 = other->write_message({});
  ASSERT_TRUE(m2);
  auto r = init.read_message(*m2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "noise: decryption failed");
  EXPECT_FALSE(init.write_message({}));
  (void)resp;
}

TEST(Noise, TamperedMessageIsRefused) {
  auto [init, resp] = make_pair(NoisePattern::IK, {});
  auto m1 = init.write_message(std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(m1);
  (*m1)[40] ^= 1;
  EXPECT_FALSE(resp.read_message(*m1));
}

TEST(Noise, AllZeroDhOutputIsAnError) {
  auto resp = NoiseHandshake::responder(NoisePattern::XX, {}, crypto::SecretKey32::random());
  ASSERT_TRUE(resp->read_message(std::vector<uint8_t>(32, 0)));  // e = low-order point
  auto m2 = resp->write_message({});
  ASSERT_FALSE(m2);
  EXPECT_EQ(m2.error().text(), "x25519 produced an all-zero shared secret");
}

TEST(Noise, OversizedMessagesAreRefused) {
  auto [init, resp] = make_pair(NoisePattern::XX, {});
  EXPECT_FALSE(init.write_message(std::vector<uint8_t>(kNoiseMaxMessageLen)));
  auto fresh = NoiseHandshake::responder(NoisePattern::XX, {}, crypto::SecretKey32::random());
  EXPECT_FALSE(fresh->read_message(std::vector<uint8_t>(kNoiseMaxMessageLen + 1)));
  (void)resp;
}

TEST(Noise, OutOfTurnStepsAreRefused) {
  auto [init, resp] = make_pair(NoisePattern::XX, {});
  EXPECT_FALSE(resp.write_message({}));
  EXPECT_FALSE(init.read_message(std::vector<uint8_t>(48)));
}

TEST(Noise, IkInitiatorNeedsResponderKey) {
  EXPECT_FALSE(NoiseHandshake::initiator(NoisePattern::IK, {}, crypto::SecretKey32::random()));
}

}  // namespace
}  // namespace tessarin::crypto
