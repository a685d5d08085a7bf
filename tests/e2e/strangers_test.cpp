// What strangers make a listening node do costs it counters, not its log:
// junk connections and handshakes with a wrong secret add a few summary
// lines at info and above, not a line per attempt.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

// Relay "r" listens on 10.152.0.1; the stranger "s" at 10.152.0.2.
struct Strangers : ::testing::Test {
  const std::string pid = std::to_string(::getpid());
  TestNetns r{"tst-r-" + pid}, s{"tst-s-" + pid};
  void SetUp() override {
    ASSERT_TRUE(r.ok() && s.ok());
    join_veth(r, s, "10.152.0.", "tst1n", "tst1f");
  }
};

TEST_F(Strangers, JunkAndWrongSecretsAddOnlyAFewLines) {
  NodeProcess relay("strangers-relay", r.name(),
                    secure_toml("strangers-relay", "fleet", "fleet-secret", keygen(), "", {},
                                "\"tcp://0.0.0.0:11010\", \"udp://0.0.0.0:11010\""));
  ASSERT_FALSE(relay.wait_running_info().is_null()) << relay.stderr_text();
  const size_t before = relay.stderr_text().size();

  // 200 junk connections: 100 that send bytes no tunnel speaks, 100 that
  // close at once; and junk datagrams to the UDP listener.
  const auto script = kWorkDir / "junk.sh";
  std::ofstream(script) << "for i in $(seq 100); do exec 3<>/dev/tcp/10.152.0.1/11010 && "
                           "printf '\\xff\\xff\\xff\\xffjunk-junk-junk' >&3; exec 3>&-; done\n"
                           "for i in $(seq 100); do exec 3<>/dev/tcp/10.152.0.1/11010; exec 3>&-; done\n"
                           "for i in $(seq 100); do printf 'junk-%d' $i >/dev/udp/10.152.0.1/11010; done\n"
                           "exit 0\n";
  ASSERT_EQ(std::system(("ip netns exec " + s.name() + " bash " + script.string() + " >/dev/null 2>&1").c_str()), 0);

  // 100 handshakes of network "fleet" with a wrong secret: 50 in secure
  // mode (the Noise exchange), 50 without (the legacy exchange).
  const std::string legacy = "instance_name = \"stranger\"\nhostname = \"stranger\"\nstun_servers = []\n"
                             "stun_servers_v6 = []\nlisteners = []\n[flags]\nno_tun = true\n"
                             "[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"not-the-secret\"\n";
  const std::vector<std::pair<std::string, std::string>> strangers = {
      {"stranger-noise", secure_toml("stranger-noise", "fleet", "not-the-secret", keygen(), "", {})},
      {"stranger-legacy", legacy},
  };
  for (const auto& [name, toml] : strangers) {
    SCOPED_TRACE(name);
    NodeProcess stranger(name, s.name(), toml, TESSARIN_HOSTILE_BIN,
                         {"--attack", "dial", "--url", "tcp://10.152.0.1:11010", "--dials", "50", "--rounds", "1"});
    ASSERT_TRUE(stranger.spawned());
    EXPECT_EQ(stranger.wait_exit(std::chrono::seconds(120)), 0) << stranger.stderr_text();
    EXPECT_NE(stranger.stdout_text().find("round 1 dial sent 50"), std::string::npos) << stranger.stdout_text();
  }

  // Past the handshake deadline, so every attempt has ended one way or another.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  ASSERT_FALSE(relay.has_exited()) << relay.stderr_text();
  const std::string during = relay.stderr_text().substr(before);
  const auto by_level = lines_by_level(during);
  std::cout << "lines at info and above while strangers called: " << lines_total(by_level);
  for (const auto& [level, n] : by_level) std::cout << " " << level << "=" << n;
  std::cout << std::endl;
  EXPECT_LE(lines_total(by_level), 12) << during;
  EXPECT_EQ(during.find("send noise msg"), std::string::npos);
  EXPECT_EQ(relay.terminate(), 0) << relay.stderr_text();
}

}  // namespace
}  // namespace tessarin::e2e
