// The acl messages the configuration embeds: field numbers and presence as
// every node encodes them, and the group secret kept out of Debug text.
#include <gtest/gtest.h>

#include "pb/acl.pb.h"

namespace tessarin::pb::acl {
namespace {

TEST(AclMessages, WireForm) {
  Acl acl;
  EXPECT_TRUE(acl.encode_to_vec().empty());
  acl.acl_v1.emplace();
  EXPECT_EQ(acl.encode_to_vec(), (std::vector<uint8_t>{0x12, 0x00}));
  auto back = Acl::decode(acl.encode_to_vec());
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->acl_v1);
  EXPECT_FALSE(back->acl_v1->group);

  Rule rule;
  rule.name = "r";
  rule.priority = 10;
  rule.enabled = true;
  rule.protocol = static_cast<int32_t>(Protocol::Tcp);
  rule.ports = {"80"};
  rule.action = static_cast<int32_t>(Action::Allow);
  const std::vector<uint8_t> rule_bytes = {0x0a, 0x01, 0x72, 0x18, 0x0a, 0x20, 0x01, 0x28,
                                           0x01, 0x32, 0x02, 0x38, 0x30, 0x50, 0x01};
  EXPECT_EQ(rule.encode_to_vec(), rule_bytes);

  Chain chain;
  chain.name = "c";
  chain.chain_type = static_cast<int32_t>(ChainType::Inbound);
  chain.enabled = true;
  chain.rules = {rule};
  chain.default_action = static_cast<int32_t>(Action::Drop);
  std::vector<uint8_t> chain_bytes = {0x0a, 0x01, 0x63, 0x10, 0x01, 0x20, 0x01, 0x2a, 0x0f};
  chain_bytes.insert(chain_bytes.end(), rule_bytes.begin(), rule_bytes.end());
  chain_bytes.insert(chain_bytes.end(), {0x30, 0x02});
  EXPECT_EQ(chain.encode_to_vec(), chain_bytes);
}

TEST(AclMessages, GroupSecretIsRedactedInDebugText) {
  GroupIdentity g{.group_name = "ops", .group_secret = "ops-secret-value"};
  const std::string text = g.debug_text();
  EXPECT_EQ(text.find("ops-secret-value"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ops\""), std::string::npos) << text;
}

}  // namespace
}  // namespace tessarin::pb::acl
