// Digest and derived keys: every node must compute the same bytes. Expected
// values were computed independently and checked against OpenSSL's SIPHASH
// with one compression and three finalisation rounds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/records.h"
#include "config/secret_hash.h"

namespace tessarin::config {
namespace {

template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

struct DigestCase {
  const char* name;
  const char* secret;
  const char* digest;
};

TEST(SecretHash, DigestVectors) {
  const DigestCase cases[] = {
      {"default", "", "b5d44059c020b4d69edb659693fb40211a9d788dc2edc0802c346cb52f8824e7"},
      {"net1", "secret", "8107c04e054c6a78008e294856ed333a097a4c74622c0f467bfb2c06facbf692"},
      // Nothing separates name and secret.
      {"net", "1secret", "8107c04e054c6a78008e294856ed333a097a4c74622c0f467bfb2c06facbf692"},
      {"", "", "370effc2108b9cf1cac46c56f89d234737d21126c040b3948c28d3953325865f"},
      {"中文网络", "pässwörd", "9b5fd4525daa50c33c27ed9e53bddbc591b372e53406e36c3b02ef902d65d295"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(network_secret_digest(c.name, c.secret)), c.digest) << c.name << "/" << c.secret;
  }
}

TEST(SecretHash, DerivedKeyVectors) {
  struct Case {
    const char* secret;
    const char* k128;
    const char* k256;
  };
  const Case cases[] = {
      {"", "370effc2108b9cf1cac46c56f89d2347", "de11a145b66f4930d2303e42049dd6635f113064bcb7cf254ac937d3c3397c2f"},
      {"secret", "0e95fe223dc22dfb87d496048467ca22",
       "72662df2c7a637015f53e835ced714e6bf773ae605a5240ec65c6b8aa88f7516"},
      {"a much longer network secret of 40 bytes", "62731c59298fee39190aa5992b5ada05",
       "881fca033b069bb207ab313a583faa917a56e59a0397be800f5841b87820bf02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(derive_key_128(c.secret)), c.k128) << c.secret;
    EXPECT_EQ(hex(derive_key_256(c.secret)), c.k256) << c.secret;
  }
}

TEST(NetworkIdentity, EqualityUsesNameAndDigestOnly) {
  const auto a = NetworkIdentity::make("net1", "secret");
  EXPECT_EQ(a, NetworkIdentity::make("net1", "secret"));
  EXPECT_NE(a, NetworkIdentity::make("net1", "other"));
  // A secret without a stored digest compares under the derived digest.
  EXPECT_EQ(a, (NetworkIdentity{"net1", "secret", std::nullopt}));
  EXPECT_EQ((NetworkIdentity{"n", std::nullopt, std::nullopt}), (NetworkIdentity{"n", std::nullopt, std::nullopt}));
  EXPECT_NE(a, (NetworkIdentity{"net1", std::nullopt, std::nullopt}));
  EXPECT_EQ(std::hash<NetworkIdentity>{}(a), std::hash<NetworkIdentity>{}(NetworkIdentity{"net1", "secret", {}}));
  EXPECT_EQ(NetworkIdentity::default_identity().network_secret, std::optional<std::string>(""));
}

TEST(NetworkIdentity, DebugTextNeverShowsTheSecret) {
  const auto id = NetworkIdentity::make("net1", "hunter2-secret");
  const std::string text = id.debug_text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("network_name: \"net1\""), std::string::npos) << text;
  EXPECT_NE(text.find("network_secret: Some(<redacted>)"), std::string::npos) << text;
  EXPECT_EQ(text, "NetworkIdentity { network_name: \"net1\", network_secret: Some(<redacted>), "
                  "network_secret_digest: Some(<redacted>) }");
  EXPECT_EQ(text.find("57, 154"), std::string::npos) << text;
  EXPECT_NE((NetworkIdentity{"n", std::nullopt, std::nullopt}).debug_text().find("network_secret: None"),
            std::string::npos);
}

}  // namespace
}  // namespace tessarin::config
