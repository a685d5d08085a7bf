// Claims are believed only as far as someone entitled vouches for them. In
// secure mode everywhere, a relay of network "fleet" hosts network "veh";
// an outsider took veh's name there with a secret of its own before veh's
// members came, and stays: it gets a network of its own, and veh's members
// join theirs regardless. An attacker that is a plain member of "fleet"
// tries to speak for others:
// it injects a route record into "veh" through the relay, syncs in another
// member's name, and re-issues another member's record. Then a node that
// holds the attacker's key but not veh's secret tries to join "veh". Veh
// admits nobody without its secret, routes stay as they were, and the honest
// members keep talking.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

uint32_t my_peer_id(NodeProcess& n) {
  auto info = n.wait_running_info();
  return info.is_null() ? 0 : info["my_node_info"]["peer_id"].get<uint32_t>();
}

// Peer ids in `node`'s route table.
std::vector<uint32_t> route_ids(NodeProcess& node) {
  std::vector<uint32_t> ids;
  auto info = node.wait_running_info();
  if (info.is_null()) return ids;
  for (const auto& r : info["routes"]) ids.push_back(r["peer_id"].get<uint32_t>());
  return ids;
}

bool has(const std::vector<uint32_t>& ids, uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Relay "r" (fleet, hosts veh) linked to "f" (fleet member), "x" (the
// attacker, a fleet member, and the squatter), "v" and "w" (veh members) and
// "y" (holds the attacker's key, not veh's secret); link i is 10.84.i.0/24,
// .1 at the relay.
// Link 6 joins "y" to "v" (.1 at "v"), where the vehicle side listens.
struct Trust : ::testing::Test {
  const std::string pid = std::to_string(::getpid());
  TestNetns r{"ttr-r-" + pid}, f{"ttr-f-" + pid}, x{"ttr-x-" + pid}, v{"ttr-v-" + pid}, w{"ttr-w-" + pid},
      y{"ttr-y-" + pid};

  void SetUp() override {
    ASSERT_TRUE(r.ok() && f.ok() && x.ok() && v.ok() && w.ok() && y.ok());
    int i = 1;
    for (const TestNetns* far : {&f, &x, &v, &w, &y}) {
      const auto n = std::to_string(i++);
      join_veth(r, *far, "10.84." + n + ".", "ttr" + n + "n", "ttr" + n + "f");
    }
    // The imposter also reaches the vehicle side directly.
    join_veth(v, y, "10.84.6.", "ttr6n", "ttr6f");
  }

  static std::string relay_url(int link) { return "tcp://10.84." + std::to_string(link) + ".1:11010"; }
};

TEST_F(Trust, AFleetMemberCannotSpeakForOthers) {
  const Keypair kr = keygen(), kf = keygen(), kx = keygen(), kv = keygen(), kw = keygen();
  ASSERT_FALSE(kx.pub.empty());
  NodeProcess relay("tr-relay", r.name(),
                    secure_toml("tr-relay", "fleet", "fleet-secret", kr, "10.148.0.1/24", {}, "\"tcp://0.0.0.0:11010\""));
  ASSERT_FALSE(relay.wait_running_info().is_null()) << relay.stderr_text();
  // Before veh's members start: the relay hosts "veh" with the squatter's digest.
  NodeProcess squatter("tr-squatter", x.name(),
                       secure_toml("tr-squatter", "veh", "made-up", keygen(), "", {relay_url(2)}));
  ASSERT_TRUE(eventually([&] { return !route_ids(squatter).empty(); })) << squatter.stderr_text();
  NodeProcess member("tr-member", f.name(),
                     secure_toml("tr-member", "fleet", "fleet-secret", kf, "10.148.0.2/24", {relay_url(1)}));
  NodeProcess vehicle("tr-vehicle", v.name(),
                      secure_toml("tr-vehicle", "veh", "veh-secret", kv, "10.147.0.1/24", {relay_url(3)},
                                  "\"tcp://0.0.0.0:11010\""));
  NodeProcess diag("tr-diag", w.name(),
                   secure_toml("tr-diag", "veh", "veh-secret", kw, "10.147.0.2/24", {relay_url(4)}));
  ASSERT_FALSE(wait_for_route(relay, "10.148.0.2").is_null()) << member.stderr_text();
  ASSERT_FALSE(wait_for_route(vehicle, "10.147.0.2").is_null()) << vehicle.stderr_text();
  const uint32_t member_id = my_peer_id(member);
  ASSERT_NE(member_id, 0u);
  // Where veh lives at the relay: an attacker can learn these ids in many
  // ways; the test just hands them over.
  const std::string hosted_params = R"({"include_trusted_keys":false})";
  const auto hosted = nlohmann::ordered_json::parse(relay.call("list_foreign_network", hosted_params).out);
  ASSERT_TRUE(hosted["foreign_networks"].contains("veh")) << hosted.dump();
  const auto entry_id = hosted["foreign_networks"]["veh"]["my_peer_id_for_this_network"].get<uint32_t>();

  // Each round: a record for veh peer 11 with the attacker's key, through the
  // relay's hosted network; a sync in the member's name; and the member's
  // record re-issued without its address.
  constexpr uint32_t kFakeId = 11;
  NodeProcess attacker("tr-attacker", x.name(),
                       secure_toml("tr-attacker", "fleet", "fleet-secret", kx, "10.148.0.3/24", {relay_url(2)}),
                       TESSARIN_HOSTILE_BIN,
                       {"--attack", "inject-foreign,forge-requester,hijack", "--network", "veh", "--fake-id",
                        std::to_string(kFakeId), "--host-id", std::to_string(my_peer_id(relay)), "--entry-id",
                        std::to_string(entry_id), "--victim-ip", "10.148.0.2"});
  ASSERT_TRUE(eventually([&] { return full_rounds(attacker) >= 5 || attacker.has_exited(); }))
      << attacker.stdout_text() << attacker.stderr_text();
  ASSERT_FALSE(attacker.has_exited()) << attacker.stderr_text();

  // Holds the attacker's key and not veh's secret.
  NodeProcess imposter("tr-imposter", y.name(),
                       secure_toml("tr-imposter", "veh", "", kx, "", {relay_url(5), "tcp://10.84.6.1:11010"}));
  ASSERT_TRUE(eventually([&] { return full_rounds(attacker) >= 10; })) << attacker.stdout_text();

  // Veh never learnt the injected peer and admitted nobody new.
  for (NodeProcess* n : {&vehicle, &diag}) {
    const auto ids = route_ids(*n);
    EXPECT_FALSE(has(ids, kFakeId)) << n->call("running_info").out;
    EXPECT_FALSE(has(ids, my_peer_id(imposter))) << n->call("running_info").out;
  }
  EXPECT_TRUE(route_ids(imposter).empty()) << imposter.call("running_info").out;
  const auto after = nlohmann::ordered_json::parse(relay.call("list_foreign_network", hosted_params).out);
  EXPECT_EQ(after["foreign_networks"]["veh"]["peers"].size(), 2u) << after.dump();

  // The member's record is the member's own: the relay still routes its
  // address to it, and traffic gets through.
  auto route = wait_for_route(relay, "10.148.0.2");
  ASSERT_FALSE(route.is_null()) << relay.call("running_info").out;
  EXPECT_EQ(route["peer_id"].get<uint32_t>(), member_id);
  EXPECT_TRUE(pings(r.name(), "10.148.0.2")) << relay.stderr_text();
  EXPECT_TRUE(pings(v.name(), "10.147.0.2")) << vehicle.stderr_text();
  EXPECT_EQ(relay.stderr_text().find("veh-secret"), std::string::npos);

  // The squatter is still at the relay, in a network of its own: it holds
  // the relay's id there and none of veh's members, nor they it.
  ASSERT_FALSE(squatter.has_exited()) << squatter.stderr_text();
  const uint32_t squatter_id = my_peer_id(squatter);
  const auto squatted = route_ids(squatter);
  EXPECT_TRUE(has(squatted, entry_id)) << squatter.call("running_info").out;
  for (NodeProcess* n : {&vehicle, &diag}) {
    EXPECT_FALSE(has(squatted, my_peer_id(*n))) << squatter.call("running_info").out;
    EXPECT_FALSE(has(route_ids(*n), squatter_id)) << n->call("running_info").out;
  }

  for (NodeProcess* n : {&squatter, &imposter, &attacker, &diag, &vehicle, &member, &relay}) n->terminate();
}

}  // namespace
}  // namespace tessarin::e2e
