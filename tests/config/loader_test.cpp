#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "config/secret_hash.h"
#include "config/stun_defaults.h"
#include "config/toml_config_loader.h"

namespace tessarin::config {
namespace {

namespace ip = boost::asio::ip;

TomlConfigLoader load(std::string_view text) {
  auto loader = TomlConfigLoader::from_str(text);
  if (!loader) ADD_FAILURE() << loader.error().full_text();
  return loader ? std::move(*loader) : TomlConfigLoader();
}

Ipv4Network net4(const char* text, unsigned short len) { return Ipv4Network(ip::make_address_v4(text), len); }

TEST(TomlConfigLoader, EmptyTextGivesTheDefaults) {
  TomlConfigLoader loader;
  const Config c = loader.snapshot();
  EXPECT_FALSE(c.flags);
  EXPECT_FALSE(c.hostname);
  EXPECT_EQ(c.flags_record, gen_default_flags());
  EXPECT_EQ(loader.get_network_identity().network_name, "default");
  EXPECT_EQ(loader.get_network_identity().network_secret, std::optional<std::string>(""));
  EXPECT_EQ(loader.get_network_identity().network_secret_digest, network_secret_digest("default", ""));
  EXPECT_EQ(loader.get_inst_name(), "default");
  EXPECT_TRUE(loader.get_listener_uris().empty());
  EXPECT_FALSE(loader.get_listeners());
  EXPECT_EQ(loader.get_source(), ConfigSource::User);
  EXPECT_EQ(loader.dump(), "[network_identity]\nnetwork_name = \"default\"\nnetwork_secret = \"\"\n\n[flags]\n");
}

TEST(TomlConfigLoader, FlagsMergeOverDefaultsAndDumpOnlyTheDifferences) {
  auto loader = load("[flags]\nmtu = 1400\ncolour = \"blue\"\nMTU = 1\n");
  FlagsInConfig expected = gen_default_flags();
  expected.mtu = 1400;
  EXPECT_EQ(loader.get_flags(), expected);
  EXPECT_TRUE(loader.snapshot().flags->contains("colour"));
  EXPECT_NE(loader.dump().find("[flags]\nmtu = 1400\n"), std::string::npos) << loader.dump();
  EXPECT_EQ(loader.dump().find("colour"), std::string::npos);

  FlagsInConfig flags = loader.get_flags();
  flags.latency_first = true;
  flags.bind_device = true;  // the default already
  flags.enable_ipv6 = false;
  ASSERT_TRUE(loader.set_flags(flags));
  // Sorted, only what differs from the defaults.
  EXPECT_NE(loader.dump().find("[flags]\nenable_ipv6 = false\nlatency_first = true\nmtu = 1400\n"),
            std::string::npos)
      << loader.dump();
}

TEST(TomlConfigLoader, ParseErrorNamesThePlaceOnly) {
  auto loader = TomlConfigLoader::from_str("network_identity = { network_name = \"n\", network_secret = \"pw-1\" }\n"
                                           "dhcp = \"yes\"\n");
  ASSERT_FALSE(loader);
  EXPECT_EQ(loader.error().full_text(),
            "failed to parse config file: TOML parse error at line 2, column 8, key `dhcp`: invalid type: string "
            "\"yes\", expected a boolean");
  EXPECT_EQ(loader.error().full_text().find("pw-1"), std::string::npos);
}

TEST(TomlConfigLoader, FlagsThatDoNotFitAreRefusedAtLoad) {
  for (const char* doc : {"[flags]\nmtu = 40\n", "[flags]\nmtu = -1\n", "[flags]\nmulti_thread = 1\n",
                          "[flags]\nenable_encryption = false\nmtu = 67\n"}) {
    auto loader = TomlConfigLoader::from_str(doc);
    ASSERT_FALSE(loader) << doc;
    EXPECT_EQ(loader.error().text(), "failed to parse config file") << doc;
  }
  EXPECT_TRUE(TomlConfigLoader::from_str("[flags]\nenable_encryption = false\nmtu = 68\n"));
}

// The runtime starts one thread per worker: a count in the thousands would
// start thousands of threads before anything could refuse them.
TEST(TomlConfigLoader, WorkerCountAboveTheCapIsRefused) {
  struct Case {
    uint32_t count;
    bool loads;
  };
  for (const Case c : {Case{0, true}, Case{3, true}, Case{kMaxMultiThreadCount, true},
                       Case{kMaxMultiThreadCount + 1, false}, Case{5000, false}, Case{4294967295u, false}}) {
    SCOPED_TRACE(c.count);
    const std::string doc = "[flags]\nmulti_thread_count = " + std::to_string(c.count) + "\n";
    auto loader = TomlConfigLoader::from_str(doc);
    ASSERT_EQ(loader.has_value(), c.loads);
    if (!c.loads) {
      EXPECT_EQ(loader.error().full_text(),
                "failed to parse config file: multi_thread_count " + std::to_string(c.count) +
                    " is above the maximum of " + std::to_string(kMaxMultiThreadCount));
    }
  }
  TomlConfigLoader loader;
  FlagsInConfig flags = gen_default_flags();
  flags.multi_thread_count = 25837;
  EXPECT_FALSE(loader.set_flags(flags));
  EXPECT_EQ(loader.get_flags(), gen_default_flags());
}

TEST(TomlConfigLoader, IdentitySourceAndStunListsInTheDump) {
  auto loader = load("source = { source = \"user\" }\n[network_identity]\nnetwork_name = \"n1\"\n");
  EXPECT_FALSE(loader.snapshot().source);
  EXPECT_EQ(loader.get_network_identity(), NetworkIdentity::make("n1", ""));
  EXPECT_EQ(loader.get_network_identity().network_secret, std::optional<std::string>(""));

  loader.set_stun_servers(default_stun_servers_v4());
  loader.set_stun_servers_v6(default_stun_servers_v6());
  EXPECT_EQ(loader.dump().find("stun_servers"), std::string::npos);
  auto reversed = default_stun_servers_v4();
  std::reverse(reversed.begin(), reversed.end());
  loader.set_stun_servers(reversed);
  EXPECT_NE(loader.dump().find("stun_servers = [\n    \"stun.sipgate.net\","), std::string::npos) << loader.dump();

  loader.set_source(ConfigSource::Webhook);
  EXPECT_NE(loader.dump().find("[source]\nsource = \"webhook\"\n"), std::string::npos);
  EXPECT_EQ(loader.get_source(), ConfigSource::Webhook);
  loader.set_source(ConfigSource::User);
  EXPECT_FALSE(loader.snapshot().source);
  EXPECT_EQ(loader.get_source(), ConfigSource::User);

  auto webhook = load("[source]\nsource = \"webhook\"\n");
  EXPECT_EQ(webhook.get_source(), ConfigSource::Webhook);
}

TEST(TomlConfigLoader, ConcurrentFirstGetIdAgrees) {
  for (int round = 0; round < 20; ++round) {
    TomlConfigLoader loader;
    std::vector<Uuid> ids(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i) {
      threads.emplace_back([&, i] { ids[i] = loader.get_id(); });
    }
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(ids[0].data[6] >> 4, 4);          // version 4
    EXPECT_EQ(ids[0].data[8] & 0xc0, 0x80);     // variant bits 1 0
    EXPECT_EQ(loader.snapshot().instance_id, ids[0]);
  }
}

TEST(TomlConfigLoader, HostnameIsCleanedAndStored) {
  struct Case {
    std::string stored;
    std::string expected;
    std::optional<std::string> after;  // the record afterwards
  };
  std::string forty_two_byte;
  for (int i = 0; i < 40; ++i) forty_two_byte += "é";
  const Case cases[] = {
      {std::string(40, 'a'), std::string(32, 'a'), std::string(32, 'a')},
      {"ho\tst\nname", "hostname", "hostname"},
      {std::string("a\x7f") + "\xc2\x85" + "b", "ab", "ab"},  // DEL and U+0085 are controls
      {forty_two_byte, forty_two_byte.substr(0, 64), forty_two_byte.substr(0, 64)},
      {"\t\n\r", "computer", std::nullopt},
      {"", "computer", std::nullopt},
  };
  for (const auto& c : cases) {
    TomlConfigLoader loader;
    loader.set_computer_name_source([] { return std::string("computer"); });
    loader.set_hostname(c.stored);
    EXPECT_EQ(loader.get_hostname(), c.expected) << c.stored;
    EXPECT_EQ(loader.snapshot().hostname, c.after) << c.stored;
  }
  TomlConfigLoader unset;
  unset.set_computer_name_source([] { return std::string("computer"); });
  EXPECT_EQ(unset.get_hostname(), "computer");
  EXPECT_FALSE(unset.snapshot().hostname);
}

TEST(TomlConfigLoader, AddressesWithNetworkLength) {
  struct Case {
    const char* stored;
    std::optional<Ipv4Network> expected;
  };
  const Case cases[] = {
      {"10.1.2.3", net4("10.1.2.3", 24)},
      {"10.1.2.3/32", net4("10.1.2.3", 32)},  // an explicit /32 stays /32
      {"10.1.2.3/16", net4("10.1.2.3", 16)},
      {"10.1.2.3/33", std::nullopt},
      {"no address", std::nullopt},
  };
  for (const auto& c : cases) {
    auto loader = load(std::string("ipv4 = \"") + c.stored + "\"");
    EXPECT_EQ(loader.get_ipv4(), c.expected) << c.stored;
  }
  TomlConfigLoader loader;
  loader.set_ipv4(net4("10.1.2.3", 32));
  EXPECT_EQ(loader.get_ipv4(), net4("10.1.2.3", 32));
  loader.set_ipv4(net4("10.1.2.3", 16));
  EXPECT_EQ(loader.snapshot().ipv4, "10.1.2.3/16");
  loader.set_ipv4(std::nullopt);
  EXPECT_FALSE(loader.get_ipv4());

  loader.set_ipv6(ip::network_v6(ip::make_address_v6("fd00::1"), 128));
  EXPECT_EQ(loader.snapshot().ipv6, "fd00::1");
  EXPECT_EQ(loader.get_ipv6()->prefix_length(), 128);
  auto prefix = load("ipv6_public_addr_prefix = \"2001:db8::/64\"");
  EXPECT_EQ(prefix.get_ipv6_public_addr_prefix(), ip::network_v6(ip::make_address_v6("2001:db8::"), 64));
  auto host_bits = load("ipv6_public_addr_prefix = \"2001:db8::1/64\"");
  EXPECT_FALSE(host_bits.get_ipv6_public_addr_prefix());
}

TEST(TomlConfigLoader, ProxyCidrs) {
  TomlConfigLoader loader;
  auto refused = loader.add_proxy_cidr(net4("10.0.0.0", 24), net4("192.168.0.0", 16));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "Mapped CIDR must have the same network length as the original CIDR: 24 != 16");
  EXPECT_FALSE(loader.snapshot().proxy_network);  // a refused call changes nothing

  ASSERT_TRUE(loader.add_proxy_cidr(net4("10.9.0.0", 16), std::nullopt));
  ASSERT_TRUE(loader.add_proxy_cidr(net4("10.0.0.0", 24), std::nullopt));
  ASSERT_TRUE(loader.add_proxy_cidr(net4("10.0.0.0", 24), std::nullopt));
  ASSERT_TRUE(loader.add_proxy_cidr(net4("10.0.0.0", 24), net4("192.168.0.0", 24)));
  ASSERT_TRUE(loader.add_proxy_cidr(net4("10.7.0.0", 16), std::nullopt));
  EXPECT_EQ(loader.get_proxy_cidrs().size(), 4u);

  loader.remove_proxy_cidr(net4("10.0.0.0", 24));
  auto left = loader.get_proxy_cidrs();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].cidr, net4("10.9.0.0", 16));
  EXPECT_EQ(left[1].cidr, net4("10.7.0.0", 16));

  loader.clear_proxy_cidrs();
  EXPECT_TRUE(loader.get_proxy_cidrs().empty());
  EXPECT_FALSE(loader.snapshot().proxy_network);
}

TEST(TomlConfigLoader, SettersRefuseWhatTheDumpCannotWrite) {
  TomlConfigLoader loader;
  FlagsInConfig flags = gen_default_flags();
  flags.foreign_relay_bps_limit = (uint64_t{1} << 63) + 5;
  EXPECT_FALSE(loader.set_flags(flags));
  flags.foreign_relay_bps_limit = 1000;
  flags.mtu = 50;
  EXPECT_FALSE(loader.set_flags(flags));
  EXPECT_EQ(loader.get_flags(), gen_default_flags());  // unchanged

  EXPECT_FALSE(loader.set_credential_file(std::filesystem::path("/tmp/\xff")));
  EXPECT_FALSE(loader.get_credential_file());
  ASSERT_TRUE(loader.set_credential_file(std::filesystem::path("/etc/cred")));
  EXPECT_NE(loader.dump().find("credential_file = \"/etc/cred\""), std::string::npos);
}

TEST(TomlConfigLoader, DumpToFileIsPrivate) {
  const auto dir = std::filesystem::temp_directory_path() / ("tessarin-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "node.toml";
  auto loader = load("[network_identity]\nnetwork_name = \"n\"\nnetwork_secret = \"s\"\n");
  for (int i = 0; i < 2; ++i) {  // creating and replacing
    ASSERT_TRUE(loader.dump_to_file(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, loader.dump());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
  std::filesystem::remove_all(dir);
}

TEST(Ipv6ProviderCheck, Prefixes) {
  auto net6 = [](const char* a, unsigned short len) { return ip::network_v6(ip::make_address_v6(a), len); };
  EXPECT_TRUE(check_ipv6_public_addr_provider(false, net6("fe80::", 64)));
  EXPECT_TRUE(check_ipv6_public_addr_provider(true, std::nullopt));
  EXPECT_TRUE(check_ipv6_public_addr_provider(true, net6("2001:db8::", 32)));
  for (auto bad : {net6("fd00::", 8), net6("fe80::", 64), net6("ff02::", 16), net6("::", 0), net6("::1", 128)}) {
    auto r = check_ipv6_public_addr_provider(true, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(),
              "the prefix " + bad.address().to_string() + "/" + std::to_string(bad.prefix_length()) +
                  " is not a valid global unicast IPv6 prefix; it must be a routable address range, not a private, "
                  "link-local, or multicast address");
  }
}

}  // namespace
}  // namespace tessarin::config
