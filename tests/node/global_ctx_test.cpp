#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <unistd.h>

#include "node/ctx_fixture.h"
#include "config/secret_hash.h"
#include "config/stun_defaults.h"
#include "node/log_capture.h"
#include "tunnel/udp_tunnel.h"

namespace tessarin::node {
namespace {

namespace ip = boost::asio::ip;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CtxFixture;
using testing::LogCapture;

using GlobalCtxTest = CtxFixture;

TEST_F(GlobalCtxTest, PeriodicTasksRunOnTheRuntimeAndEndWithTheContext) {
  auto ctx = make_ctx();
  bool collected = false;
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<IpCollector> c, bool& done) -> boost::asio::awaitable<void> {
        co_await c->collect_ip_addrs();
        done = true;
      }(ctx->get_ip_collector(), collected),
      boost::asio::detached);
  io.poll();
  ASSERT_TRUE(collected);
  // Statistics cleanup, token-bucket upkeep, ACL cache upkeep, address refresh.
  EXPECT_EQ(clock->sleepers(), 4u);
  clock->advance(30s);
  io.poll();
  EXPECT_EQ(acl->ticks(), 1);

  std::weak_ptr<GlobalCtx> weak = ctx;
  ctx.reset();
  io.poll();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(clock->sleepers(), 0u);
  clock->advance(1h);
  EXPECT_EQ(io.poll(), 0u);
  EXPECT_EQ(acl->ticks(), 1);
}

TEST_F(GlobalCtxTest, StopEndsTasksButLeavesTheContextUsable) {
  auto ctx = make_ctx();
  io.poll();
  ctx->stop();
  io.poll();
  EXPECT_EQ(clock->sleepers(), 0u);
  ctx->set_hostname("h2");
  EXPECT_EQ(ctx->get_hostname(), "h2");
  EXPECT_EQ(ctx->config().get_hostname(), "h2");
}

TEST_F(GlobalCtxTest, WeakReferenceToAReleasedContextFails) {
  auto ctx = make_ctx();
  std::weak_ptr<GlobalCtx> weak = ctx;
  EXPECT_TRUE(lock_global_ctx(weak));
  ctx.reset();
  auto r = lock_global_ctx(weak);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tessarin::common::global_ctx::GlobalCtx not available");
}

TEST_F(GlobalCtxTest, StunServersFromConfigurationOrBuiltIn) {
  make_ctx();
  EXPECT_EQ(stun->stun_servers(), config::default_stun_servers_v4());
  EXPECT_EQ(stun->stun_servers().size(), 4u);
  EXPECT_EQ(stun->stun_servers_v6(), config::default_stun_servers_v6());
  make_ctx("stun_servers = []\nstun_servers_v6 = [\"txt:v6.example.org\"]\n");
  EXPECT_TRUE(stun->stun_servers().empty());
  EXPECT_EQ(stun->stun_servers_v6(), std::vector<std::string>{"txt:v6.example.org"});
}

TEST_F(GlobalCtxTest, Ipv4CacheFollowsTheSetter) {
  auto ctx = make_ctx("ipv4 = \"10.144.144.1/24\"\n");
  EXPECT_EQ(ctx->get_ipv4(), ip::make_network_v4("10.144.144.1/24"));
  ctx->set_ipv4(ip::make_network_v4("10.0.0.2/16"));
  EXPECT_EQ(ctx->get_ipv4(), ip::make_network_v4("10.0.0.2/16"));
  ctx->set_ipv4(std::nullopt);
  EXPECT_EQ(ctx->get_ipv4(), std::nullopt);
}

// Readers race each change; once they are joined, the cache must hold the
// last value set (a reader storing the old value would keep it for good).
TEST_F(GlobalCtxTest, AddressCacheHoldsTheLastValueSetAfterRacingReaders) {
  auto ctx = make_ctx("ipv4 = \"10.0.0.1/24\"\nipv6 = \"fd00::1/64\"\n");
  for (int i = 0; i < 200; ++i) {
    const auto v4 = ip::make_network_v4("10.0." + std::to_string(i % 250) + ".2/24");
    const auto v6 = ip::make_network_v6("fd00::" + std::to_string(i + 2) + "/64");
    std::atomic<bool> done = false;
    std::thread reader([&] {
      while (!done.load()) {
        (void)ctx->get_ipv4();
        (void)ctx->get_ipv6();
      }
    });
    ctx->set_ipv4(v4);
    ctx->set_ipv6(v6);
    done = true;
    reader.join();
    ASSERT_EQ(ctx->get_ipv4(), v4) << "round " << i;
    ASSERT_EQ(ctx->get_ipv6(), v6) << "round " << i;
  }
}

TEST_F(GlobalCtxTest, VirtualNetworkContainment) {
  struct Case {
    std::string toml;
    std::string addr;
    bool in;
  } cases[] = {
      {"ipv4 = \"10.1.2.3/0\"\n", "192.0.2.1", true},
      {"ipv4 = \"10.1.2.3/0\"\n", "fd00::1", false},
      {"ipv4 = \"10.1.2.3/24\"\n", "10.1.2.200", true},
      {"ipv4 = \"10.1.2.3/24\"\n", "10.1.3.1", false},
      {"ipv4 = \"10.1.2.3/32\"\n", "10.1.2.3", true},
      {"ipv4 = \"10.1.2.3/32\"\n", "10.1.2.4", false},
      {"ipv6 = \"fd00:1::5/64\"\n", "fd00:1::ffff", true},
      {"ipv6 = \"fd00:1::5/64\"\n", "fd00:2::5", false},
      {"", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    auto ctx = make_ctx(c.toml);
    EXPECT_EQ(ctx->is_ip_in_virtual_network(ip::make_address(c.addr)), c.in) << c.toml << c.addr;
  }
}

TEST_F(GlobalCtxTest, OwnIpv6IncludesLeaseAndRoutes) {
  auto ctx = make_ctx("ipv6 = \"fd00::1/64\"\n");
  EXPECT_TRUE(ctx->is_local_virtual_ip(ip::make_address("fd00::1")));
  EXPECT_FALSE(ctx->is_own_ipv6(ip::make_address_v6("2001:db8::7")));
  ctx->set_public_ipv6_addr(ip::make_network_v6("2001:db8::7/128"));
  EXPECT_TRUE(ctx->is_local_virtual_ipv6(ip::make_address_v6("2001:db8::7")));
  ctx->set_public_ipv6_routes({ip::make_address_v6("2001:db8::9")});
  EXPECT_TRUE(ctx->is_own_ipv6(ip::make_address_v6("2001:db8::9")));
  EXPECT_TRUE(ctx->set_ipv6_public_addr_prefix(ip::make_network_v6("2001:db8::/64")));
  EXPECT_FALSE(ctx->set_ipv6_public_addr_prefix(ip::make_network_v6("2001:db8::/64")));
}

TEST_F(GlobalCtxTest, RelayWhitelist) {
  struct Case {
    std::string whitelist;
    std::string name;
    bool ok;
  } cases[] = {
      {"net-* lab?", "net-a", true},   {"net-* lab?", "labx", true},  {"net-* lab?", "lab", false},
      {"net-* lab?", "Net-a", false},  {"", "", true},                {"", "x", false},
      {"*", "anything at all", true},  {"a**b", "ab", true},          {"a  b", "", true},
      {"?", "\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    auto ctx = make_ctx();
    auto flags = ctx->get_flags();
    flags.relay_network_whitelist = c.whitelist;
    ASSERT_TRUE(ctx->set_flags(flags));
    auto r = ctx->relay_network_whitelist_match(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << '"' << c.whitelist << "\" / " << c.name;
    if (!r) {
      EXPECT_EQ(r.error().text(), "network " + c.name + " not in whitelist");
    }
  }
}

TEST_F(GlobalCtxTest, FeatureBitsFollowFlags) {
  auto ctx = make_ctx();
  auto f = ctx->get_feature_flags();
  EXPECT_TRUE(f.support_conn_list_sync);
  EXPECT_TRUE(f.kcp_input);
  EXPECT_FALSE(f.is_public_server);

  auto flags = ctx->get_flags();
  flags.disable_kcp_input = true;
  flags.disable_relay_data = true;
  ASSERT_TRUE(ctx->set_flags(flags));
  f = ctx->get_feature_flags();
  EXPECT_FALSE(f.kcp_input);
  EXPECT_TRUE(f.support_conn_list_sync);
  EXPECT_TRUE(f.avoid_relay_data);
  EXPECT_TRUE(ctx->get_flags().disable_kcp_input);
  EXPECT_TRUE(ctx->config().get_flags().disable_kcp_input);

  // The flag keeps the effective bit set whatever the base says.
  EXPECT_FALSE(ctx->set_avoid_relay_data(false));
  EXPECT_TRUE(ctx->get_feature_flags().avoid_relay_data);

  pb::common::PeerFeatureFlag hosted{.is_public_server = true};
  ctx->set_feature_flags(hosted);
  EXPECT_TRUE(ctx->get_feature_flags().is_public_server);
  EXPECT_TRUE(ctx->get_feature_flags().avoid_relay_data);
  EXPECT_TRUE(ctx->set_ipv6_public_addr_provider_feature(true));
  EXPECT_FALSE(ctx->set_ipv6_public_addr_provider_feature(true));
}

TEST_F(GlobalCtxTest, RefusedFlagsChangeNothing) {
  auto ctx = make_ctx();
  auto flags = ctx->get_flags();
  const auto mtu = flags.mtu;
  flags.mtu = 10;
  flags.disable_kcp_input = true;
  EXPECT_FALSE(ctx->set_flags(flags));
  EXPECT_EQ(ctx->get_flags().mtu, mtu);
  EXPECT_TRUE(ctx->get_feature_flags().kcp_input);
}

TEST_F(GlobalCtxTest, RunningListenersKeepOneEntryPerText) {
  auto ctx = make_ctx();
  ctx->add_running_listener(*Url::parse("tcp://0.0.0.0:11010"));
  ctx->add_running_listener(*Url::parse("tcp://0.0.0.0:11010"));
  ctx->add_running_listener(*Url::parse("udp://0.0.0.0:11010"));
  EXPECT_EQ(ctx->get_running_listeners().size(), 2u);
}

TEST_F(GlobalCtxTest, ProxyToOwnListenerOrProtectedPortIsDenied) {
  auto ctx = make_ctx("ipv4 = \"10.144.144.1/24\"\n");
  ctx->add_running_listener(*Url::parse("tcp://0.0.0.0:11010"));
  const ip::udp::endpoint own(ip::make_address("10.144.144.1"), 11010);
  EXPECT_TRUE(ctx->should_deny_proxy(own, false));
  EXPECT_FALSE(ctx->should_deny_proxy(own, true));
  // Not one of this node's addresses: never denied.
  EXPECT_FALSE(ctx->should_deny_proxy({ip::make_address("10.144.144.2"), 11010}, false));
  add_protected_tcp_port(15888);
  EXPECT_TRUE(ctx->should_deny_proxy({ip::make_address("10.144.144.1"), 15888}, false));
  EXPECT_FALSE(ctx->should_deny_proxy({ip::make_address("10.144.144.1"), 15888}, true));
}

TEST_F(GlobalCtxTest, SecretProofNeedsASecretAndBindsIt) {
  const std::array<uint8_t, 4> challenge{1, 2, 3, 4};
  auto none = make_ctx();
  none->config().set_network_identity({"n", std::nullopt, std::nullopt});
  EXPECT_FALSE(none->get_secret_proof(challenge));
  auto a = make_ctx("network_identity = { network_name = \"n\", network_secret = \"s1\" }\n");
  auto b = make_ctx("network_identity = { network_name = \"n\", network_secret = \"s1\" }\n");
  auto c = make_ctx("network_identity = { network_name = \"n\", network_secret = \"s2\" }\n");
  auto pa = a->get_secret_proof(challenge)->finish();
  EXPECT_EQ(pa, b->get_secret_proof(challenge)->finish());
  EXPECT_NE(pa, c->get_secret_proof(challenge)->finish());
  EXPECT_EQ(a->derive_key_128(), config::derive_key_128("s1"));
  EXPECT_EQ(a->derive_key_256(), config::derive_key_256("s1"));
}

TEST_F(GlobalCtxTest, DebugTextHidesTheBus) {
  auto ctx = make_ctx("instance_name = \"n1\"\nnetns = \"ns1\"\n");
  const auto text = ctx->debug_text();
  EXPECT_NE(text.find("inst_name: \"n1\""), std::string::npos) << text;
  EXPECT_NE(text.find("net_ns: Some(\"ns1\")"), std::string::npos) << text;
  EXPECT_NE(text.find("event_bus: EventBus"), std::string::npos) << text;
}

// ---- credential file

struct CredentialFileTest : CtxFixture {
  fs::path dir = fs::temp_directory_path() / ("gctx-cred-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  std::shared_ptr<GlobalCtx> ctx_with_file(const fs::path& p) {
    return make_ctx("credential_file = \"" + p.string() + "\"\n");
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }
};

TEST_F(CredentialFileTest, NoFileConfiguredOrNotThereYetLogsNothing) {
  LogCapture log("tessarin::common::global_ctx");
  auto a = make_ctx();
  auto b = ctx_with_file(dir / "missing.json");
  EXPECT_TRUE(log.lines().empty());
  auto* m = dynamic_cast<JsonCredentialManager*>(b->get_credential_manager().get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->size(), 0u);
  // Nothing was there to lose: the first save creates the file, owner-only.
  ASSERT_TRUE(m->save());
  EXPECT_EQ(read(dir / "missing.json"), "{}");
  EXPECT_EQ(fs::status(dir / "missing.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CredentialFileTest, ValidFileIsLoaded) {
  const auto p = dir / "cred.json";
  write(p, R"({"k1": {"pubkey": "a"}, "k2": {"pubkey": "b"}})");
  LogCapture log("tessarin::common::global_ctx");
  auto ctx = ctx_with_file(p);
  EXPECT_TRUE(log.contains("loaded credentials from " + p.string()));
  auto* m = dynamic_cast<JsonCredentialManager*>(ctx->get_credential_manager().get());
  EXPECT_EQ(m->size(), 2u);
  EXPECT_TRUE(m->save());
}

TEST_F(CredentialFileTest, UnparsableOrUnreadableFileIsReportedAndNeverOverwritten) {
  struct Case {
    std::string name;
    bool directory;
    std::string content;
    std::string log_text;
  } cases[] = {
      {"garbage.json", false, "not json {", "failed to parse credentials file"},
      {"list.json", false, "[1, 2]", "failed to parse credentials file"},
      {"a-directory", true, "", "failed to read credentials file"},
  };
  for (const auto& c : cases) {
    const auto p = dir / c.name;
    if (c.directory) {
      fs::create_directories(p);
    } else {
      write(p, c.content);
    }
    LogCapture log("tessarin::common::global_ctx");
    auto ctx = ctx_with_file(p);
    EXPECT_EQ(log.lines().size(), 1u) << c.name;
    EXPECT_TRUE(log.contains(c.log_text)) << c.name;
    auto m = ctx->get_credential_manager();
    EXPECT_TRUE(m->file_unusable()) << c.name;
    EXPECT_FALSE(m->save()) << c.name;
    if (!c.directory) {
      EXPECT_EQ(read(p), c.content) << c.name;
    }
    EXPECT_EQ(fs::is_directory(p), c.directory);
  }
}

// What the node's UDP listeners drop shows in the statistics by reason, next
// to the packet hub's drops.
TEST_F(GlobalCtxTest, UdpListenerDropsShowInTheStatistics) {
  auto ctx = make_ctx();
  const auto drops = ctx->listener_params().udp_drops;
  ASSERT_TRUE(drops);
  drops->add(tunnel::DropReason::RingFull);
  drops->add(tunnel::DropReason::RingFull);
  drops->add(tunnel::DropReason::Malformed);
  std::map<std::string, uint64_t> by_reason;
  for (const auto& c : ctx->get_stats_manager()->snapshot()) {
    if (c.key.name != "traffic_packets_dropped") continue;
    for (const auto& [k, v] : c.key.labels) {
      if (k == "reason") by_reason[v] += c.value;
    }
  }
  EXPECT_EQ(by_reason, (std::map<std::string, uint64_t>{{"udp_malformed", 1}, {"udp_ring_full", 2}}));
}

}  // namespace
}  // namespace tessarin::node
