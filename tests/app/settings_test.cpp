// The relay server's settings: the six peer URLs in their fixed order, the
// file's keys, what it refuses, and the environment over the file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <unistd.h>

#include "app/core/settings.h"

namespace tessarin::app {
namespace {

TEST(RelaySettings, DefaultsNameOneLocalRelay) {
  EXPECT_EQ(default_peer_urls({}), (std::vector<std::string>{"quic://127.0.0.1:11012", "quic://localhost:11012",
                                                            "udp://127.0.0.1:11010", "udp://localhost:11010",
                                                            "tcp://127.0.0.1:11010", "tcp://localhost:11010"}));
}

TEST(RelaySettings, Ipv6AddressBracketed) {
  RelaySettings s;
  s.address = "fd00::1";
  EXPECT_EQ(default_peer_urls(s)[0], "quic://[fd00::1]:11012");
}

TEST(RelaySettings, FileKeys) {
  auto s = parse_relay_settings(
      "address = \"10.1.2.3\"\nhost = \"relay.site\"\nquic_port = 443\nudp_port = 5000\ntcp_port = 5001\n"
      "stun_servers = []\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(default_peer_urls(*s), (std::vector<std::string>{"quic://10.1.2.3:443", "quic://relay.site:443",
                                                            "udp://10.1.2.3:5000", "udp://relay.site:5000",
                                                            "tcp://10.1.2.3:5001", "tcp://relay.site:5001"}));
  EXPECT_EQ(s->stun_servers, std::vector<std::string>{});
}

TEST(RelaySettings, RefusedValues) {
  for (const char* text : {"address = \"10.0.0.1/24#x\"", "host = \"a b\"", "host = \"\"", "quic_port = 0",
                           "udp_port = 70000", "tcp_port = \"80\"", "stun_servers = \"x\"", "address = ["}) {
    EXPECT_FALSE(parse_relay_settings(text)) << text;
  }
}

TEST(RelaySettings, EnvironmentOverFileAndBrokenFileKeepsDefaults) {
  const auto file = std::filesystem::temp_directory_path() / ("relay-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(file) << "address = \"10.1.2.3\"\nhost = \"relay.site\"\n";
  std::map<std::string, std::string> env = {{"TESSARIN_RELAY_HOST", "other.site"}};
  auto lookup = [&](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto s = load_relay_settings(file, lookup);
  EXPECT_EQ(s.address, "10.1.2.3");
  EXPECT_EQ(s.host, "other.site");
  std::ofstream(file) << "address = [";
  s = load_relay_settings(file, lookup);
  EXPECT_EQ(s.address, "127.0.0.1");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tessarin::app
