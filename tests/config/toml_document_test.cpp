#include <gtest/gtest.h>

#include "config/toml_document.h"

namespace tessarin::config {
namespace {

// Every key of the document, records in header, inline and array forms, and
// unknown keys at every level.
constexpr const char* kFullDocument = R"(
colour = "unknown top-level key"
source = { source = "webhook", extra = 1 }
credential_file = "/etc/node/cred.json"
stun_servers_v6 = ["txt:v6.example.org"]
stun_servers = ["stun1.example.org:3478", "stun2.example.org"]
udp_whitelist = ["53"]
tcp_whitelist = ["80", "8000-9000"]
socks5_proxy = "socks5://0.0.0.0:1080"
routes = ["10.1.0.0/16", "10.2.3.4"]
exit_nodes = ["10.0.0.9", "fd00::9"]
mapped_listeners = ["tcp://203.0.113.5:11010"]
listeners = ["tcp://0.0.0.0:11010", "UDP://0.0.0.0:11010", "wg://[::]:11011"]
dhcp = false
ipv6_public_addr_prefix = "2001:db8::/64"
ipv6_public_addr_auto = true
ipv6_public_addr_provider = false
ipv6 = "fd00::1/64"
ipv4 = "10.144.144.1/24"
instance_id = "{87EE6E5D-3A44-4C5B-9F8A-0C2D1B1A4E5F}"
instance_name = "node-a"
hostname = "host-a"
netns = "ns1"
vpn_portal_config = ["10.14.14.0/24", "0.0.0.0:11013"]
secure_mode = { enabled = true, local_private_key = "cHJpdmF0ZQ==", local_public_key = "cHVibGlj" }
proxy_network = [{ cidr = "192.168.1.0/24", mapped_cidr = "10.8.1.0/24", allow = ["tcp", "udp"] }, ["192.168.2.0/24", "192.168.2.0/24", []]]

[network_identity]
network_secret = "s3cret"
network_name = "net1"
network_secret_digest = "ignored"

[[peer]]
uri = "tcp://198.51.100.1:11010"
peer_public_key = "a2V5"
comment = "unknown record key"

[[peer]]
uri = "udp://[2001:db8::1]:11010"

[[port_forward]]
proto = "tcp"
bind_addr = "0.0.0.0:8080"
dst_addr = "10.144.144.2:80"

[[port_forward]]
bind_addr = "[::]:53"
dst_addr = "[fd00::2]:53"
proto = "udp"

[flags]
mtu = 1400
enable_ipv6 = false
colour = "blue"
list = [1, -2, 1.5]
nested = { b = "x", a = true }

[acl.acl_v1]
unknown = 3

[[acl.acl_v1.chains]]
name = "inbound"
chain_type = 1
enabled = true
default_action = 2

[[acl.acl_v1.chains.rules]]
name = "web"
priority = 10
enabled = true
protocol = 1
ports = ["80", "443"]
action = 1

[[acl.acl_v1.chains.rules]]
name = "dns"
protocol = 2

[[acl.acl_v1.chains]]
name = "outbound"
chain_type = 2

[acl.acl_v1.group]
members = ["ops"]

[[acl.acl_v1.group.declares]]
group_name = "ops"
group_secret = "ops-secret"
)";

constexpr const char* kFullDump = R"(netns = "ns1"
hostname = "host-a"
instance_name = "node-a"
instance_id = "87ee6e5d-3a44-4c5b-9f8a-0c2d1b1a4e5f"
ipv4 = "10.144.144.1/24"
ipv6 = "fd00::1/64"
ipv6_public_addr_provider = false
ipv6_public_addr_auto = true
ipv6_public_addr_prefix = "2001:db8::/64"
dhcp = false
listeners = [
    "tcp://0.0.0.0:11010",
    "udp://0.0.0.0:11010",
    "wg://[::]:11011",
]
mapped_listeners = ["tcp://203.0.113.5:11010"]
exit_nodes = [
    "10.0.0.9",
    "fd00::9",
]
routes = [
    "10.1.0.0/16",
    "10.2.3.4",
]
socks5_proxy = "socks5://0.0.0.0:1080"
tcp_whitelist = [
    "80",
    "8000-9000",
]
udp_whitelist = ["53"]
stun_servers = [
    "stun1.example.org:3478",
    "stun2.example.org",
]
stun_servers_v6 = ["txt:v6.example.org"]
credential_file = "/etc/node/cred.json"

[network_identity]
network_name = "net1"
network_secret = "s3cret"

[[peer]]
uri = "tcp://198.51.100.1:11010"
peer_public_key = "a2V5"

[[peer]]
uri = "udp://[2001:db8::1]:11010"

[[proxy_network]]
cidr = "192.168.1.0/24"
mapped_cidr = "10.8.1.0/24"
allow = [
    "tcp",
    "udp",
]

[[proxy_network]]
cidr = "192.168.2.0/24"
mapped_cidr = "192.168.2.0/24"
allow = []

[vpn_portal_config]
client_cidr = "10.14.14.0/24"
wireguard_listen = "0.0.0.0:11013"

[[port_forward]]
bind_addr = "0.0.0.0:8080"
dst_addr = "10.144.144.2:80"
proto = "tcp"

[[port_forward]]
bind_addr = "[::]:53"
dst_addr = "[fd00::2]:53"
proto = "udp"

[secure_mode]
enabled = true
local_private_key = "cHJpdmF0ZQ=="
local_public_key = "cHVibGlj"

[flags]
colour = "blue"
enable_ipv6 = false
list = [
    1,
    -2,
    1.5,
]
mtu = 1400

[flags.nested]
a = true
b = "x"

[[acl.acl_v1.chains]]
name = "inbound"
chain_type = 1
description = ""
enabled = true
default_action = 2

[[acl.acl_v1.chains.rules]]
name = "web"
description = ""
priority = 10
enabled = true
protocol = 1
ports = [
    "80",
    "443",
]
source_ips = []
destination_ips = []
source_ports = []
action = 1
rate_limit = 0
burst_limit = 0
stateful = false
source_groups = []
destination_groups = []

[[acl.acl_v1.chains.rules]]
name = "dns"
description = ""
priority = 0
enabled = false
protocol = 2
ports = []
source_ips = []
destination_ips = []
source_ports = []
action = 0
rate_limit = 0
burst_limit = 0
stateful = false
source_groups = []
destination_groups = []

[[acl.acl_v1.chains]]
name = "outbound"
chain_type = 2
description = ""
enabled = false
rules = []
default_action = 0

[acl.acl_v1.group]
members = ["ops"]

[[acl.acl_v1.group.declares]]
group_name = "ops"
group_secret = "ops-secret"

[source]
source = "webhook"
)";

TEST(TomlDocument, FullDocumentWritesBackInTheFixedLayout) {
  auto config = config_from_toml(kFullDocument);
  ASSERT_TRUE(config) << config.error().full_text();
  auto text = config_to_toml(*config);
  ASSERT_TRUE(text) << text.error().full_text();
  EXPECT_EQ(*text, kFullDump);

  // What was written reads back to the same record.
  auto again = config_from_toml(*text);
  ASSERT_TRUE(again) << again.error().full_text();
  auto text2 = config_to_toml(*again);
  ASSERT_TRUE(text2);
  EXPECT_EQ(*text2, *text);
}

TEST(TomlDocument, EmptyAndUnknownOnlyDocumentsWriteNothing) {
  for (const char* doc : {"", "port_forwards = 1\nHostname = \"x\"\n[[peers]]\nuri = 3\n"}) {
    auto config = config_from_toml(doc);
    ASSERT_TRUE(config) << config.error().full_text();
    EXPECT_FALSE(config->hostname);
    EXPECT_FALSE(config->peer);
    EXPECT_FALSE(config->flags_record);
    EXPECT_EQ(config_to_toml(*config).value(), "");
  }
}

struct Refusal {
  const char* name;
  const char* document;
  const char* error;
};

class TomlRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(TomlRefusal, GivesTheExactText) {
  auto config = config_from_toml(GetParam().document);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().full_text(), GetParam().error);
}

const Refusal kRefusals[] = {
    {"dhcp_string", "dhcp = \"true\"",
     "TOML parse error at line 1, column 8, key `dhcp`: invalid type: string \"true\", expected a boolean"},
    {"secure_mode_without_enabled", "[secure_mode]\nlocal_private_key = \"a\"\nlocal_public_key = \"b\"\n",
     "TOML parse error at line 1, column 1, key `secure_mode`: missing field `enabled`"},
    {"identity_without_name", "network_identity = { network_secret = \"x\" }",
     "TOML parse error at line 1, column 20, key `network_identity`: missing field `network_name`"},
    {"port_forward_short_array", "port_forward = [[\"0.0.0.0:1\", \"0.0.0.0:2\"]]",
     "TOML parse error at line 1, column 17, key `port_forward[0]`: invalid length 2, expected struct "
     "PortForwardConfig with 3 elements"},
    {"record_as_string", "vpn_portal_config = \"x\"",
     "TOML parse error at line 1, column 21, key `vpn_portal_config`: invalid type: string \"x\", expected struct "
     "VpnPortalConfig"},
    {"route_host_bits", "routes = [\"10.1.0.1/16\"]",
     "TOML parse error at line 1, column 11, key `routes[0]`: host bits of the IPv4 network are not zero"},
    {"route_prefix_33", "routes = [\"10.1.0.0/33\"]",
     "TOML parse error at line 1, column 11, key `routes[0]`: invalid IP prefix length 33 for IPv4 (maximum 32)"},
    {"route_two_slashes", "routes = [\"10.1.0.0/16/8\"]",
     "TOML parse error at line 1, column 11, key `routes[0]`: invalid IPv4 address syntax"},
    {"socket_address_name", "[vpn_portal_config]\nclient_cidr = \"10.0.0.0/24\"\nwireguard_listen = \"localhost:1\"",
     "TOML parse error at line 3, column 20, key `vpn_portal_config.wireguard_listen`: invalid socket address "
     "syntax"},
    {"socket_address_no_port", "[[port_forward]]\nbind_addr = \"10.0.0.1\"\ndst_addr = \"10.0.0.1:1\"\nproto = \"tcp\"",
     "TOML parse error at line 2, column 13, key `port_forward[0].bind_addr`: invalid socket address syntax"},
    {"exit_node", "exit_nodes = [\"10.0.0.300\"]",
     "TOML parse error at line 1, column 15, key `exit_nodes[0]`: invalid IP address syntax"},
    {"listener_not_url", "listeners = [\"not a url\"]",
     "TOML parse error at line 1, column 14, key `listeners[0]`: failed to parse url: \"not a url\""},
    {"listener_not_string", "listeners = [1]",
     "TOML parse error at line 1, column 14, key `listeners[0]`: invalid type: integer `1`, expected a string "
     "representing an URL"},
    {"uuid_length", "instance_id = \"1234\"",
     "TOML parse error at line 1, column 15, key `instance_id`: invalid UUID length: expected 32, 36, 38 or 45 "
     "characters, found 4"},
    {"uuid_byte_256", "instance_id = [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,256]",
     "TOML parse error at line 1, column 52, key `instance_id[15]`: invalid value: integer `256`, expected u8"},
    {"uuid_short_array", "instance_id = [1,2]",
     "TOML parse error at line 1, column 15, key `instance_id`: invalid length 2, expected a formatted UUID string"},
    {"credential_not_path", "credential_file = 5",
     "TOML parse error at line 1, column 19, key `credential_file`: invalid type: integer `5`, expected path string"},
    {"flags_not_map", "flags = [1]",
     "TOML parse error at line 1, column 9, key `flags`: invalid type: sequence, expected a map"},
    {"peer_not_list", "peer = 1", "TOML parse error at line 1, column 8, key `peer`: invalid type: integer `1`, "
                                  "expected a sequence"},
    {"source_plain_string", "source = \"webhook\"",
     "TOML parse error at line 1, column 10, key `source`: invalid type: string \"webhook\", expected struct "
     "ConfigSourceConfig"},
    {"source_missing", "[source]\nother = 1",
     "TOML parse error at line 1, column 1, key `source`: missing field `source`"},
    {"source_capitalised", "source = { source = \"Webhook\" }",
     "TOML parse error at line 1, column 21, key `source.source`: unknown variant `Webhook`, expected `user` or "
     "`webhook`"},
    {"source_empty_array", "source = []",
     "TOML parse error at line 1, column 10, key `source`: invalid length 0, expected struct ConfigSourceConfig "
     "with 1 element"},
    {"source_inner_number", "source = { source = 1 }",
     "TOML parse error at line 1, column 21, key `source.source`: wanted string or table"},
    {"source_inner_empty_table", "source = { source = {} }",
     "TOML parse error at line 1, column 21, key `source.source`: wanted exactly 1 element, found 0 elements"},
    // The found value of a secret's place is never shown.
    {"secret_number", "network_identity = { network_name = \"n\", network_secret = 12345678 }",
     "TOML parse error at line 1, column 59, key `network_identity.network_secret`: invalid type: integer "
     "<redacted>, expected a string"},
    {"acl_chain_type_name", "[[acl.acl_v1.chains]]\nchain_type = \"Inbound\"",
     "TOML parse error at line 2, column 14, key `acl.acl_v1.chains[0].chain_type`: invalid type: string "
     "\"Inbound\", expected i32"},
    {"acl_priority_2_32", "[[acl.acl_v1.chains]]\n[[acl.acl_v1.chains.rules]]\npriority = 4294967296",
     "TOML parse error at line 3, column 12, key `acl.acl_v1.chains[0].rules[0].priority`: invalid value: integer "
     "`4294967296`, expected u32"},
    {"acl_priority_negative", "[[acl.acl_v1.chains]]\n[[acl.acl_v1.chains.rules]]\npriority = -1",
     "TOML parse error at line 3, column 12, key `acl.acl_v1.chains[0].rules[0].priority`: invalid value: integer "
     "`-1`, expected u32"},
    {"acl_ports_string", "[[acl.acl_v1.chains]]\n[[acl.acl_v1.chains.rules]]\nports = \"80\"",
     "TOML parse error at line 3, column 9, key `acl.acl_v1.chains[0].rules[0].ports`: invalid type: string \"80\", "
     "expected a sequence"},
    {"acl_ports_integer", "[[acl.acl_v1.chains]]\n[[acl.acl_v1.chains.rules]]\nports = [80]",
     "TOML parse error at line 3, column 10, key `acl.acl_v1.chains[0].rules[0].ports[0]`: invalid type: integer "
     "`80`, expected a string"},
    {"acl_enabled_integer", "[[acl.acl_v1.chains]]\nenabled = 1",
     "TOML parse error at line 2, column 11, key `acl.acl_v1.chains[0].enabled`: invalid type: integer `1`, "
     "expected a boolean"},
    {"acl_declare_without_secret", "[[acl.acl_v1.group.declares]]\ngroup_name = \"ops\"",
     "TOML parse error at line 1, column 1, key `acl.acl_v1.group.declares[0]`: missing field `group_secret`"},
    {"acl_declare_empty", "[[acl.acl_v1.group.declares]]",
     "TOML parse error at line 1, column 1, key `acl.acl_v1.group.declares[0]`: missing field `group_name`"},
    {"acl_declare_short_array", "acl = { acl_v1 = { group = { declares = [[\"ops\"]] } } }",
     "TOML parse error at line 1, column 42, key `acl.acl_v1.group.declares[0]`: invalid length 1, expected struct "
     "GroupIdentity with 2 elements"},
    {"acl_not_table", "acl = 1",
     "TOML parse error at line 1, column 7, key `acl`: invalid type: integer `1`, expected struct Acl"},
};

INSTANTIATE_TEST_SUITE_P(Table, TomlRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// toml++ must never see these: some non-ASCII characters outside strings
// drive it into undefined behaviour (U+01D5 is the two bytes C7 95).
TEST(TomlDocument, BadTextIsRefusedBeforeParsing) {
  struct Case {
    const char* name;
    std::string document;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"bare_u01d5", "\xC7\x95", "TOML parse error at line 1, column 1: non-ASCII character outside a string or comment"},
      {"value_u01d5", "a = \xC7\x95", "TOML parse error at line 1, column 5: non-ASCII character outside a string or comment"},
      {"array_u01d5", "[\xC7\x95", "TOML parse error at line 1, column 2: non-ASCII character outside a string or comment"},
      {"dotted_key_u3001", "a.\xE3\x80\x81", "TOML parse error at line 1, column 3: non-ASCII character outside a string or comment"},
      {"after_string", "hostname = \"\xC3\xA9\" \xC7\x95",
       "TOML parse error at line 1, column 16: non-ASCII character outside a string or comment"},
      {"after_multiline", "hostname = \"\"\"x\"\"\"\"\xC7\x95",
       "TOML parse error at line 1, column 20: non-ASCII character outside a string or comment"},
      {"second_line", "# \xC3\xA9\n\xD0\x96 = 1", "TOML parse error at line 2, column 1: non-ASCII character outside a string or comment"},
      {"lone_continuation", "a = \"\x95\"", "TOML parse error at line 1, column 6: invalid UTF-8 sequence"},
      {"truncated", "a = \"\xC7", "TOML parse error at line 1, column 6: invalid UTF-8 sequence"},
      {"overlong", "\xC0\x80", "TOML parse error at line 1, column 1: invalid UTF-8 sequence"},
      {"surrogate", "a = 1\n# \xED\xA0\x80", "TOML parse error at line 2, column 3: invalid UTF-8 sequence"},
      {"above_u10ffff", "\xF4\x90\x80\x80", "TOML parse error at line 1, column 1: invalid UTF-8 sequence"},
      {"in_strings_and_comments", "hostname = \"\xC7\x95\xD0\x96\" # \xC7\x95\ninst_name = '\xE3\x80\x81'\n", nullptr},
      {"in_multiline_strings", "hostname = \"\"\"\n\xC7\x95\\\"\"\"\xC7\x95\"\"\"\ninst_name = '''\xC7\x95''''\n", nullptr},
      {"escaped_quote", "hostname = \"\\\"\xC7\x95\"", nullptr},
      // A quote right after a value opens no string: toml++ scans it as part of a bad value.
      {"quote_after_value", "ipv4 = 0\"1.\xEF\xBA\xBF\"",
       "TOML parse error at line 1, column 12: non-ASCII character outside a string or comment"},
      {"after_line_ending_backslash", "hostname = \"\"\"a\\  \n  \xC7\x95\"\"\"",
       "TOML parse error at line 2, column 3: non-ASCII character after a backslash"},
      {"after_backslash", "hostname = \"\"\"\\\xC7\x95\"\"\"",
       "TOML parse error at line 1, column 16: non-ASCII character after a backslash"},
      {"escaped_backslash", "hostname = \"\"\"\\\\\xC7\x95\"\"\"", nullptr},
      {"quote_after_bad_value", "mtu =0=\"t\xC7\x95\"",
       "TOML parse error at line 1, column 10: non-ASCII character outside a string or comment"},
      {"second_string_in_array", "listeners = [\"x\" \"\xC7\x95\"]",
       "TOML parse error at line 1, column 19: non-ASCII character outside a string or comment"},
      {"strings_in_tables_and_arrays", "[a.\"\xC7\x95\"]\nb = [\"\xC7\x95\",\n  {c = '\xC7\x95'}]\n", nullptr},
      {"cjk_after_line_ending_backslash", "hostname = \"\"\"a\\\n\xE4\xB8\xAD\"\"\"", nullptr},
      {"second_key_on_next_line", "hostname = \"a\"\n\"\xC7\x95\" = 1\n", nullptr},
      {"byte_order_mark", "\xEF\xBB\xBFhostname = \"h\"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_from_toml(c.document);
    if (!c.error) {
      EXPECT_TRUE(config) << config.error().full_text();
      continue;
    }
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().full_text(), c.error);
  }
}

TEST(TomlDocument, SyntaxErrorsNeverQuoteTheDocument) {
  const char* doc = "network_identity = { network_name = \"n\", network_secret = \"hunter2-very-secret\"\n";
  auto config = config_from_toml(doc);
  ASSERT_FALSE(config);
  const std::string text = config.error().full_text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("TOML parse error at line 1, column", 0), 0u) << text;
}

TEST(TomlDocument, ValueForms) {
  auto config = config_from_toml(R"(
instance_id = "URN:UUID:87EE6E5D-3A44-4C5B-9F8A-0C2D1B1A4E5F"
routes = ["0.0.0.0/0", "10.0.0.0/8"]
peer = []
ipv4 = "not an address"
secure_mode = [true, "p", "q"]
source.source = "webhook"
)");
  ASSERT_FALSE(config);  // the URN prefix is lower case only
  config = config_from_toml(R"(
instance_id = "87EE6E5D3A444C5B9F8A0C2D1B1A4E5F"
peer = []
ipv4 = "not an address"
secure_mode = [true, "p", "q"]
source.source = "webhook"
)");
  ASSERT_TRUE(config) << config.error().full_text();
  EXPECT_EQ(config->ipv4, "not an address");
  ASSERT_TRUE(config->peer);
  EXPECT_TRUE(config->peer->empty());
  EXPECT_EQ(config->source->source, ConfigSource::Webhook);
  EXPECT_EQ(config->secure_mode->local_public_key, "q");
  EXPECT_EQ(config_to_toml(*config).value(),
            "instance_id = \"87ee6e5d-3a44-4c5b-9f8a-0c2d1b1a4e5f\"\n"
            "ipv4 = \"not an address\"\n"
            "peer = []\n"
            "\n[secure_mode]\nenabled = true\nlocal_private_key = \"p\"\nlocal_public_key = \"q\"\n"
            "\n[source]\nsource = \"webhook\"\n");

  for (const char* id : {"87ee6e5d-3a44-4c5b-9f8a-0c2d1b1a4e5f", "{87ee6e5d-3a44-4c5b-9f8a-0c2d1b1a4e5f}",
                         "urn:uuid:87ee6e5d-3a44-4c5b-9f8a-0c2d1b1a4e5f"}) {
    auto c = config_from_toml(std::string("instance_id = \"") + id + "\"");
    ASSERT_TRUE(c) << id;
    EXPECT_EQ(*c->instance_id, *config->instance_id) << id;
  }
}

TEST(TomlDocument, AclDefaultsAndLooseValues) {
  auto config = config_from_toml(R"(
[[acl.acl_v1.chains]]
name = "only-name"
chain-type = 3
[[acl.acl_v1.chains]]
chain_type = -1
rules = [{ protocol = 9, Priority = 4 }, ["r", "d", 4294967295]]
[acl.acl_v1.group]
)");
  ASSERT_TRUE(config) << config.error().full_text();
  const auto& v1 = *config->acl->acl_v1;
  ASSERT_EQ(v1.chains.size(), 2u);
  EXPECT_EQ(v1.chains[0].name, "only-name");
  EXPECT_EQ(v1.chains[0].chain_type, 0);
  EXPECT_FALSE(v1.chains[0].enabled);
  EXPECT_EQ(v1.chains[0].default_action, 0);
  EXPECT_EQ(v1.chains[1].chain_type, -1);
  ASSERT_EQ(v1.chains[1].rules.size(), 2u);
  EXPECT_EQ(v1.chains[1].rules[0].protocol, 9);
  EXPECT_EQ(v1.chains[1].rules[0].priority, 0u);
  EXPECT_EQ(v1.chains[1].rules[1].name, "r");
  EXPECT_EQ(v1.chains[1].rules[1].priority, 4294967295u);
  ASSERT_TRUE(v1.group);
  EXPECT_TRUE(v1.group->declares.empty());

  auto empty = config_from_toml("acl = {}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->acl->acl_v1);
  EXPECT_EQ(config_to_toml(*empty).value(), "[acl]\n");
}

TEST(TomlDocument, CompactFormKeepsArraysOnOneLine) {
  auto config = config_from_toml("listeners = [\"tcp://0.0.0.0:1\", \"udp://0.0.0.0:1\"]");
  ASSERT_TRUE(config);
  EXPECT_EQ(config_to_toml(*config, false).value(), "listeners = [\"tcp://0.0.0.0:1\", \"udp://0.0.0.0:1\"]\n");
}

TEST(TomlDocument, WriterRefusesWhatTomlCannotHold) {
  Config c;
  c.flags = FlagTable{{"big", FlagValue{uint64_t{1} << 63}}};
  EXPECT_FALSE(config_to_toml(c));
  c.flags = FlagTable{{"null", FlagValue{}}};
  EXPECT_FALSE(config_to_toml(c));
  c.flags.reset();
  c.credential_file = std::filesystem::path("\xff\xfe");
  auto r = config_to_toml(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tessarin::config

namespace tessarin::config {
namespace {

// The hosting caps: keys the table sets replace their defaults, the rest
// keep them, and the table writes back as it was read.
TEST(TomlDocument, HostingTableLaysItsKeysOverTheDefaults) {
  const std::string text = "[hosting]\nmax_networks = 500\nmax_peers_per_source = 4096\nfair_shares = false\n";
  auto config = config_from_toml(text);
  ASSERT_TRUE(config) << config.error().full_text();
  const auto limits = hosting_limits(config->hosting);
  const HostingLimits defaults;
  EXPECT_EQ(limits.max_networks, 500u);
  EXPECT_EQ(limits.max_peers_per_source, 4096u);
  EXPECT_FALSE(limits.fair_shares);
  EXPECT_TRUE(defaults.fair_shares);
  EXPECT_EQ(limits.max_networks_per_address, defaults.max_networks_per_address);
  EXPECT_EQ(limits.max_network_memory, defaults.max_network_memory);
  EXPECT_EQ(hosting_limits(std::nullopt).max_networks, defaults.max_networks);
  auto written = config_to_toml(*config);
  ASSERT_TRUE(written) << written.error().full_text();
  EXPECT_EQ(*written, text);

  auto bad = config_from_toml("[hosting]\nmax_networks = -1\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().full_text().find("key `hosting.max_networks`"), std::string::npos)
      << bad.error().full_text();
}

}  // namespace
}  // namespace tessarin::config
