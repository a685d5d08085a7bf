// The documented configurations: docs/example.toml holds every key the loader
// knows and nothing else, and every TOML block of the documents loads as it
// stands, quietly, with key pairs that belong together.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "acl/rule.h"
#include "config/toml_config_loader.h"
#include "config/toml_document.h"
#include "crypto/base64.h"

namespace tessarin::config {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = TESSARIN_SOURCE_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every key path of a document ("peer.uri", "acl.acl_v1.chains.rules.name"):
// the elements of an array of tables share their array's path.
void collect_keys(const toml::table& table, const std::string& prefix, std::set<std::string>& out) {
  for (auto&& [key, node] : table) {
    const std::string path = prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
    out.insert(path);
    if (const auto* sub = node.as_table()) collect_keys(*sub, path, out);
    if (const auto* arr = node.as_array()) {
      for (auto&& el : *arr) {
        if (const auto* t = el.as_table()) collect_keys(*t, path, out);
      }
    }
  }
}

std::set<std::string> key_paths(const std::string& text) {
  auto doc = toml::parse(text);
  EXPECT_TRUE(doc) << doc.error().description();
  std::set<std::string> out;
  if (doc) collect_keys(doc.table(), "", out);
  return out;
}

// The keys the reader skipped: what it does not write back. Flags are
// written back as read, so they are checked against the flag table instead.
std::vector<std::string> unknown_keys(const std::string& text) {
  std::vector<std::string> out;
  auto config = config_from_toml(text);
  if (!config) {
    out.push_back("(refused: " + config.error().full_text() + ")");
    return out;
  }
  auto written = config_to_toml(*config);
  if (!written) {
    out.push_back("(not written back: " + written.error().full_text() + ")");
    return out;
  }
  const auto known = key_paths(*written);
  for (const auto& key : key_paths(text)) {
    if (key.starts_with("flags.")) {
      if (!deserialize_flags_field(key.substr(6))) out.push_back(key);
    } else if (!known.contains(key)) {
      out.push_back(key);
    }
  }
  return out;
}

// The fields of an aggregate whose members are all optional: the most
// initialisers it takes. Adding a key to Config changes it.
struct AnyOptional {
  template <class T>
  operator std::optional<T>() const;
};

template <class T, class... Inits>
constexpr size_t optional_field_count() {
  if constexpr (requires { T{Inits{}..., AnyOptional{}}; }) {
    return optional_field_count<T, Inits..., AnyOptional>();
  } else {
    return sizeof...(Inits);
  }
}

size_t top_level_count(const std::set<std::string>& keys) {
  size_t n = 0;
  for (const auto& k : keys) n += k.find('.') == std::string::npos;
  return n;
}

size_t count_under(const std::set<std::string>& keys, std::string_view table) {
  size_t n = 0;
  for (const auto& k : keys) n += k.starts_with(std::string(table) + ".") && k.find('.', table.size() + 1) == std::string::npos;
  return n;
}

// Loads through the loader the node uses; whatever it says goes to stderr.
std::string load_quietly(const std::string& text, std::optional<TomlConfigLoader>& loader) {
  testing::internal::CaptureStderr();
  auto loaded = TomlConfigLoader::from_str(text);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(loaded) << loaded.error().full_text();
  if (loaded) loader = std::move(*loaded);
  return said;
}

// What the node checks when it starts beyond the loader: the access rules
// and port lists, and a secure-mode private key that decodes and, when the
// public key is given too, belongs to it.
void expect_node_accepts(const TomlConfigLoader& loader, const std::string& where) {
  if (const auto rules = loader.get_acl()) {
    auto checked = acl::check_rules(*rules);
    EXPECT_TRUE(checked) << where << ": " << checked.error().full_text();
  }
  for (const auto& ports : {loader.get_tcp_whitelist(), loader.get_udp_whitelist()}) {
    auto parsed = acl::parse_port_list(ports);
    EXPECT_TRUE(parsed) << where << ": " << parsed.error().full_text();
  }
  const auto secure = loader.get_secure_mode();
  if (!secure || !secure->local_private_key) return;
  auto priv = crypto::base64_decode(*secure->local_private_key);
  ASSERT_TRUE(priv && priv->size() == 32) << where << ": local_private_key is no 32-byte base64 key";
  if (!secure->local_public_key) return;
  auto pub = crypto::base64_decode(*secure->local_public_key);
  ASSERT_TRUE(pub && pub->size() == 32) << where << ": local_public_key is no 32-byte base64 key";
  const auto derived = crypto::x25519_public(crypto::SecretKey32({priv->data(), priv->size()}));
  EXPECT_TRUE(std::equal(pub->begin(), pub->end(), derived.begin())) << where << ": the public key is not the private key's";
}

TEST(ExampleConfig, HoldsEveryKeyTheLoaderKnows) {
  const std::string text = read_file(kRoot / "docs/example.toml");
  const auto keys = key_paths(text);
  EXPECT_EQ(unknown_keys(text), std::vector<std::string>{});

  // Written back, the example says the same: no key of its records is lost.
  auto config = config_from_toml(text);
  ASSERT_TRUE(config) << config.error().full_text();
  auto written = config_to_toml(*config);
  ASSERT_TRUE(written) << written.error().full_text();
  EXPECT_EQ(key_paths(*written), keys);

  // One top-level key per field of the record (flags_record is never in the
  // document), one hosting key per cap, one flag per entry of the flag table.
  EXPECT_EQ(top_level_count(keys), optional_field_count<Config>() - 1) << "a top-level key is missing";
  EXPECT_EQ(count_under(keys, "hosting"), optional_field_count<HostingConfig>()) << "a [hosting] key is missing";
  for (size_t i = 0; i < kFlagCount; ++i) {
    EXPECT_TRUE(keys.contains("flags." + std::string(flag_key(i)))) << "flags." << flag_key(i) << " is missing";
  }
  ASSERT_TRUE(config->flags);
  EXPECT_TRUE(flags_from_table(*config->flags));
}

TEST(ExampleConfig, LoadsQuietlyWithTheDefaultFlags) {
  const std::string text = read_file(kRoot / "docs/example.toml");
  std::optional<TomlConfigLoader> loader;
  EXPECT_EQ(load_quietly(text, loader), "");
  ASSERT_TRUE(loader);
  expect_node_accepts(*loader, "docs/example.toml");
  // The flags it lists are the defaults, except the two limits a TOML
  // integer cannot hold at their default, which mean no limit either way.
  FlagsInConfig want = gen_default_flags();
  want.foreign_relay_bps_limit = loader->get_flags().foreign_relay_bps_limit;
  want.instance_recv_bps_limit = loader->get_flags().instance_recv_bps_limit;
  EXPECT_EQ(loader->get_flags(), want);
  EXPECT_EQ(hosting_limits(loader->get_hosting()).max_network_memory, HostingLimits{}.max_network_memory);
}

// The ```toml blocks of a Markdown text, with the line each starts on.
std::vector<std::pair<size_t, std::string>> toml_blocks(const std::string& markdown) {
  std::vector<std::pair<size_t, std::string>> out;
  std::istringstream in(markdown);
  std::string line;
  std::optional<std::pair<size_t, std::string>> open;
  for (size_t n = 1; std::getline(in, line); ++n) {
    if (open) {
      if (line.starts_with("```")) {
        out.push_back(std::move(*open));
        open.reset();
      } else {
        open->second += line + "\n";
      }
    } else if (line == "```toml") {
      open.emplace(n + 1, "");
    }
  }
  return out;
}

TEST(DocumentedConfigs, EveryTomlBlockLoadsQuietlyWithKnownKeys) {
  std::vector<fs::path> docs = {kRoot / "README.md"};
  for (const auto& entry : fs::directory_iterator(kRoot / "docs")) {
    if (entry.path().extension() == ".md") docs.push_back(entry.path());
  }
  size_t blocks = 0;
  for (const auto& doc : docs) {
    for (const auto& [line, text] : toml_blocks(read_file(doc))) {
      const std::string where = fs::relative(doc, kRoot).string() + ":" + std::to_string(line);
      ++blocks;
      EXPECT_EQ(unknown_keys(text), std::vector<std::string>{}) << where;
      std::optional<TomlConfigLoader> loader;
      EXPECT_EQ(load_quietly(text, loader), "") << where;
      if (loader) expect_node_accepts(*loader, where);
    }
  }
  // The README's relay and node at least.
  EXPECT_GE(blocks, 2u);
}

TEST(DocumentedConfigs, UnknownKeysAreFound) {
  // The check itself: a misspelt key, a misspelt flag and a key of the
  // wrong record are all reported.
  EXPECT_EQ(unknown_keys("hostnme = \"a\"\n[flags]\nmtu = 1400\nmut = 1\n[[peer]]\nuri = \"tcp://1.2.3.4:1\"\ncidr = \"x\"\n"),
            (std::vector<std::string>{"flags.mut", "hostnme", "peer.cidr"}));
}

}  // namespace
}  // namespace tessarin::config
