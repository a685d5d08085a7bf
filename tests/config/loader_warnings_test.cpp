// What the loader passes over without a word, said as warnings: skipped keys
// with the key meant, and an empty network secret. The loader itself still
// skips them.
#include <gtest/gtest.h>

#include <array>

#include "config/key_suggestion.h"
#include "config/toml_config_loader.h"

namespace tessarin::config {
namespace {

constexpr std::string_view kSecret = "\n[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"s\"\n";

std::vector<std::string> warnings_of(const std::string& text) {
  std::vector<std::string> warnings;
  auto loader = TomlConfigLoader::from_str(text, &warnings);
  if (!loader) ADD_FAILURE() << loader.error().full_text();
  return warnings;
}

TEST(LoaderWarnings, UnknownKeysAreNamedWithTheKeyMeant) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"top level typo", "listners = [\"tcp://0.0.0.0:11010\"]\n",
       {"unknown key `listners`, did you mean `listeners`?"}},
      {"flag typo", "[flags]\nno_tunn = true\n", {"unknown key `flags.no_tunn`, did you mean `flags.no_tun`?"}},
      {"key of a table", "[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secrt = \"s\"\nnetwork_secret = \"s\"\n",
       {"unknown key `network_identity.network_secrt`, did you mean `network_identity.network_secret`?"}},
      {"key of an array of tables", "[[peer]]\nuri = \"tcp://10.0.0.1:11010\"\nurii = \"x\"\n",
       {"unknown key `peer[0].urii`, did you mean `peer[0].uri`?"}},
      {"nothing close", "colour = \"blue\"\n", {"unknown key `colour`"}},
      {"short key, two edits", "ip = \"10.0.0.1\"\n", {"unknown key `ip`"}},
      {"swapped letters", "hsotname = \"a\"\n", {"unknown key `hsotname`, did you mean `hostname`?"}},
      {"several", "ipv5 = \"x\"\n[flags]\nmtuu = 1300\n",
       {"unknown key `ipv5`, did you mean `ipv4`?", "unknown key `flags.mtuu`, did you mean `flags.mtu`?"}},
      {"known keys only", "hostname = \"a\"\nlisteners = []\n[flags]\nno_tun = true\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text.find("[network_identity]") == std::string::npos ? c.text + std::string(kSecret) : c.text;
    EXPECT_EQ(warnings_of(text), c.warnings);
  }
}

TEST(LoaderWarnings, SkippedKeysStaySkipped) {
  std::vector<std::string> warnings;
  auto loader = TomlConfigLoader::from_str("listners = [\"tcp://0.0.0.0:1\"]\n[flags]\nno_tunn = true\n", &warnings);
  ASSERT_TRUE(loader);
  EXPECT_FALSE(loader->get_listeners());
  EXPECT_FALSE(loader->get_flags().no_tun);
  EXPECT_EQ(loader->dump().find("listners"), std::string::npos);
}

TEST(LoaderWarnings, AnEmptySecretIsSaidAndShownEmpty) {
  struct Case {
    const char* name;
    std::string text;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"no identity", "hostname = \"a\"\n", true},
      {"no secret", "[network_identity]\nnetwork_name = \"fleet\"\n", true},
      {"empty secret", "[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"\"\n", true},
      {"a secret", "[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"s3cret\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    auto loader = TomlConfigLoader::from_str(c.text, &warnings);
    ASSERT_TRUE(loader);
    const std::string network = loader->get_network_identity().network_name;
    const std::string expected = "network_secret is empty: any node without a secret can join network `" + network + "`";
    EXPECT_EQ(warnings, c.warned ? std::vector<std::string>{expected} : std::vector<std::string>{});
    const std::string shown = loader->dump_redacted();
    EXPECT_NE(shown.find(c.warned ? "network_secret = \"\"" : "network_secret = \"<redacted>\""), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  }
}

TEST(ClosestKey, TyposOnly) {
  constexpr std::array<std::string_view, 4> keys = {"listeners", "ipv4", "ipv6", "hostname"};
  struct Case {
    std::string_view key, meant;
  };
  const Case cases[] = {{"listners", "listeners"}, {"listenres", "listeners"}, {"ipv5", "ipv4"},
                        {"ipb6", "ipv6"},          {"ip", ""},                {"hostnames", "hostname"},
                        {"peers", ""},             {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(closest_key(c.key, keys), c.meant) << c.key;
}

}  // namespace
}  // namespace tessarin::config
