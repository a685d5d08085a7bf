#include <gtest/gtest.h>

#include "crypto/primitives.h"
#include "support/vectors.h"

namespace tessarin::crypto {
namespace {

using test::hex;
using test::unhex;

crypto::Key32 key32(const std::string& h) {
  crypto::Key32 k{};
  auto b = unhex(h);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

class X25519ScalarMult : public ::testing::TestWithParam<nlohmann::json> {};

TEST_P(X25519ScalarMult, MatchesRfc7748) {
  const auto& v = GetParam();
  auto out = crypto::x25519(crypto::SecretKey32(unhex(v["scalar_hex"])), key32(v["u_hex"]));
  ASSERT_TRUE(out) << v["name"];
  EXPECT_EQ(hex(out->span()), v["output_hex"].get<std::string>()) << v["name"];
}

std::vector<nlohmann::json> scalar_mult() {
  auto all = test::load_vectors("x25519/vectors.json")["scalar_mult"];
  return {all.begin(), all.end()};
}
INSTANTIATE_TEST_SUITE_P(Rfc7748, X25519ScalarMult, ::testing::ValuesIn(scalar_mult()));

TEST(X25519, IteratedLadder) {
  auto it = test::load_vectors("x25519/vectors.json")["iterated"];
  crypto::Key32 k = key32(it["initial_k_hex"]);
  crypto::Key32 u = key32(it["initial_u_hex"]);
  size_t done = 0;
  for (auto& r : it["results"]) {
    if (r.value("slow", false)) continue;
    size_t target = r["iterations"];
    for (; done < target; ++done) {
      auto out = crypto::x25519(crypto::SecretKey32(k), u);
      ASSERT_TRUE(out);
      u = k;
      std::copy(out->data(), out->data() + 32, k.begin());
    }
    EXPECT_EQ(hex(k), r["k_hex"].get<std::string>()) << "after " << target << " iterations";
  }
  EXPECT_GE(done, 1000u);
}

TEST(X25519, DiffieHellman) {
  auto all = test::load_vectors("x25519/vectors.json");
  for (auto& v : all["diffie_hellman"]) {
    crypto::SecretKey32 a(unhex(v["alice_private_hex"])), b(unhex(v["bob_private_hex"]));
    EXPECT_EQ(hex(crypto::x25519_public(a)), v["alice_public_hex"].get<std::string>());
    EXPECT_EQ(hex(crypto::x25519_public(b)), v["bob_public_hex"].get<std::string>());
    auto k1 = crypto::x25519(a, key32(v["bob_public_hex"]));
    auto k2 = crypto::x25519(b, key32(v["alice_public_hex"]));
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(hex(k1->span()), v["shared_secret_hex"].get<std::string>());
    EXPECT_EQ(hex(k2->span()), v["shared_secret_hex"].get<std::string>());
  }
}

TEST(X25519, LowOrderPointIsRefused) {
  EXPECT_FALSE(crypto::x25519(crypto::SecretKey32::random(), crypto::Key32{}));
}

}  // namespace
}  // namespace tessarin::crypto
