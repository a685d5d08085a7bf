#include "route/group_proof.h"

#include <gtest/gtest.h>

#include "crypto/primitives.h"

namespace tessarin::route {
namespace {

config::Acl acl_with(std::vector<std::pair<std::string, std::string>> declares, std::vector<std::string> members) {
  config::Acl acl;
  auto& g = acl.acl_v1.emplace().group.emplace();
  for (auto& [name, secret] : declares) g.declares.push_back({.group_name = name, .group_secret = secret});
  g.members = std::move(members);
  return acl;
}

TEST(GroupProof, ProofIsHmacOfNameAndBigEndianPeerId) {
  const std::vector<std::uint8_t> data = {'o', 'p', 's', 0x01, 0x02, 0x03, 0x04};
  const std::string key = "k3y";
  const auto expected = crypto::hmac_sha256({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, data);
  EXPECT_EQ(group_proof(key, "ops", 0x01020304), std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

TEST(GroupProof, OwnClaimsCoverDeclaredMembershipsInDeclarationOrder) {
  const auto acl = acl_with({{"b", "s2"}, {"a", "s1"}, {"c", "s3"}}, {"a", "b", "undeclared"});
  const auto claims = own_group_claims(acl, 7);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].group_name, "b");
  EXPECT_EQ(claims[0].group_proof, group_proof("s2", "b", 7));
  EXPECT_EQ(claims[1].group_name, "a");
  EXPECT_TRUE(own_group_claims(std::nullopt, 7).empty());
}

TEST(GroupProof, VerificationKeepsOnlyProvenClaims) {
  pb::peer_rpc::RoutePeerInfo info;
  info.peer_id = 9;
  info.version = 3;
  info.groups = {{.group_name = "a", .group_proof = group_proof("s1", "a", 9)},
                 {.group_name = "b", .group_proof = group_proof("wrong", "b", 9)},
                 {.group_name = "x", .group_proof = {}}};
  const GroupSecrets secrets{{"a", "s1"}, {"b", "s2"}};
  struct Case {
    const char* name;
    bool no_secret;
    bool credential;
    std::uint32_t version;
    std::set<std::string> accepted;
  } cases[] = {
      {"with secret", false, false, 3, {"a"}},
      {"secretless node trusts admin records", true, false, 3, {"a", "b", "x"}},
      {"secretless node, credential peer", true, true, 3, {"a"}},
      {"secretless node, version 0", true, false, 0, {"a"}},
  };
  for (const auto& c : cases) {
    auto r = info;
    r.version = c.version;
    if (c.credential) r.feature_flag.emplace().is_credential_peer = true;
    EXPECT_EQ(verify_peer_groups(secrets, c.no_secret, r), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace tessarin::route
