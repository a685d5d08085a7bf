#include <gtest/gtest.h>

#include <string>

#include "crypto/secret_proof.h"
#include "support/vectors.h"

namespace tessarin::crypto {
namespace {

using test::hex;
using test::unhex;

// HMAC-SHA-256(secret, "tessarin-secret-proof" || challenge), computed
// independently of this code.
TEST(SecretProof, KnownAnswers) {
  struct Case {
    std::string name;
    std::string secret;
    std::string challenge_hex;
    std::string proof_hex;
  } cases[] = {
      {"empty secret and challenge", "", "", "ad996355b06fcfd8360a270a505e6029bf314a7607d146f33c411e90bda3d5e7"},
      {"short secret", "s1", "01020304", "5786c820c842e5d8286d8ddd8d408fce68455a62d1363cc785c7add14967882e"},
      {"secret longer than a block", std::string(100, 'x'), "6368616c6c656e6765",
       "564fe9d0dbc71dfcf52a58ecb322953da087312ef7528a2a1cd565372865dbb5"},
  };
  for (const auto& c : cases) {
    const auto challenge = unhex(c.challenge_hex);
    const auto proof = unhex(c.proof_hex);
    EXPECT_EQ(hex(secret_proof(c.secret, challenge)), c.proof_hex) << c.name;
    EXPECT_EQ(hex(SecretProof(c.secret).update(challenge).finish()), c.proof_hex) << c.name;
    EXPECT_TRUE(verify_secret_proof(c.secret, challenge, proof)) << c.name;
    auto wrong = proof;
    wrong[31] ^= 1;
    EXPECT_FALSE(verify_secret_proof(c.secret, challenge, wrong)) << c.name;
    EXPECT_FALSE(verify_secret_proof(c.secret + "!", challenge, proof)) << c.name;
    EXPECT_FALSE(verify_secret_proof(c.secret, challenge, std::span(proof).first(16))) << c.name;
  }
}

TEST(SecretProof, FedInPiecesEqualsFedWhole) {
  const std::vector<uint8_t> challenge{1, 2, 3, 4, 5, 6};
  SecretProof p("s");
  p.update(std::span(challenge).first(2)).update(std::span(challenge).subspan(2));
  EXPECT_EQ(p.finish(), secret_proof("s", challenge));
}

}  // namespace
}  // namespace tessarin::crypto
