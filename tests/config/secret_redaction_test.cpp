#include <gtest/gtest.h>

#include "config/secret_redaction.h"
#include "config/toml_config_loader.h"
#include "config/toml_document.h"

namespace tessarin::config {
namespace {

constexpr const char* kWithSecrets = R"(
secure_mode = { enabled = true, local_private_key = "cHJpdmF0ZQ==", local_public_key = "cHVibGlj" }

[network_identity]
network_name = "net1"
network_secret = "s3cret-value"

[[acl.acl_v1.group.declares]]
group_name = "ops"
group_secret = "ops-secret"

[[acl.acl_v1.group.declares]]
group_name = "dev"
group_secret = "dev-secret"
)";

TomlConfigLoader loaded() {
  auto loader = TomlConfigLoader::from_str(kWithSecrets);
  if (!loader) ADD_FAILURE() << loader.error().full_text();
  return std::move(*loader);
}

TEST(SecretRedaction, ManagementDumpShowsNoSecret) {
  const auto loader = loaded();
  const std::string full = loader.dump();
  const std::string shown = loader.dump_redacted();
  struct Case {
    const char* secret;
    const char* redacted_line;
  };
  const Case cases[] = {
      {"s3cret-value", "network_secret = \"<redacted>\""},
      {"cHJpdmF0ZQ==", "local_private_key = \"<redacted>\""},
      {"ops-secret", "group_secret = \"<redacted>\""},
      {"dev-secret", "group_secret = \"<redacted>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_NE(full.find(c.secret), std::string::npos) << full;
    EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.redacted_line), std::string::npos) << shown;
  }
  EXPECT_NE(shown.find("local_public_key = \"cHVibGlj\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("network_name = \"net1\""), std::string::npos) << shown;
}

TEST(SecretRedaction, WritingTheReadBackKeepsStoredSecrets) {
  const auto loader = loaded();
  const Config stored = loader.snapshot();
  auto back = config_from_toml(loader.dump_redacted());
  ASSERT_TRUE(back) << back.error().full_text();
  // Edited in between: the groups swap places.
  auto& declares = back->acl->acl_v1->group->declares;
  std::swap(declares[0], declares[1]);
  ASSERT_TRUE(keep_stored_secrets(*back, stored));
  EXPECT_EQ(back->network_identity->network_secret, "s3cret-value");
  EXPECT_EQ(back->network_identity->effective_digest(), stored.network_identity->effective_digest());
  EXPECT_EQ(back->secure_mode, stored.secure_mode);
  EXPECT_EQ(declares[0].group_name, "dev");
  EXPECT_EQ(declares[0].group_secret, "dev-secret");
  EXPECT_EQ(declares[1].group_secret, "ops-secret");

  // A new value replaces the stored one; a marker without a stored secret is refused.
  auto edited = config_from_toml(loader.dump_redacted());
  ASSERT_TRUE(edited);
  edited->secure_mode->local_private_key = "bmV3";
  edited->acl->acl_v1->group->declares[1].group_name = "qa";
  auto r = keep_stored_secrets(*edited, stored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "the secret of group `qa` is redacted and none is stored");
  EXPECT_EQ(edited->secure_mode->local_private_key, "bmV3");
}

}  // namespace
}  // namespace tessarin::config
