// A side that restarts behind a relay: "p" and "s" reach each other only
// through relay "r" over UDP, and a ping runs from p's adapter to s's. s stops
// with SIGTERM and starts again from the same configuration: a new peer id
// with the same host name and virtual address. The relay lets the old
// instance go, the pings come back within a bound, and from the first reply
// on every ping is answered: nothing goes to the old instance any more.
// The outage is printed for the record.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "node_process.h"
#include "ping_probe.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

constexpr int kPort = 11050;
constexpr const char* kVirtP = "10.150.0.1";
constexpr const char* kVirtS = "10.150.0.2";
// Replies in a row that show traffic flows (two seconds of the probe).
constexpr size_t kFlowing = 10;
// Replies in a row after the restart before the test ends: ten seconds,
// longer than the old instance would take to be noticed by its silence.
constexpr size_t kSettled = 50;
// Bounds from the moment the old instance has exited, far above what a
// healthy run needs (see the printed record) yet below the seconds that
// silence alone takes to retire a dead instance.
constexpr auto kLetGoBound = std::chrono::seconds(3);
constexpr auto kRecoverBound = std::chrono::seconds(20);

uint32_t peer_id_of(NodeProcess& n) {
  auto info = n.wait_running_info();
  return info.is_null() ? 0 : info["my_node_info"]["peer_id"].get<uint32_t>();
}

uint32_t as_id(const nlohmann::ordered_json& v) {
  return v.is_number() ? v.get<uint32_t>() : uint32_t(std::stoul(v.get<std::string>()));
}

// Whether `node` lists `peer` among its directly connected peers; nullopt
// when the call failed.
std::optional<bool> lists_peer(NodeProcess& node, uint32_t peer) {
  auto o = node.call("list_peer");
  if (o.status != 0) return std::nullopt;
  auto list = nlohmann::ordered_json::parse(o.out, nullptr, false);
  if (list.is_discarded()) return std::nullopt;
  for (const auto& p : list["peer_infos"]) {
    if (as_id(p["peer_id"]) == peer && !p["conns"].empty()) return true;
  }
  return false;
}

// p 10.88.1.1 <-> 10.88.1.2 r 10.88.2.2 <-> 10.88.2.1 s; r listens, p and s
// dial it.
struct SideRestart : ::testing::Test {
  const std::string pid = std::to_string(::getpid());
  TestNetns r{"srs-r-" + pid}, p{"srs-p-" + pid}, s{"srs-s-" + pid};

  void SetUp() override {
    ASSERT_TRUE(r.ok() && p.ok() && s.ok());
    join_veth(p, r, "10.88.1.", "srsp", "srsr1");
    join_veth(s, r, "10.88.2.", "srss", "srsr2");
  }

  static std::string dialler(const std::string& name, const std::string& virt, const std::string& relay) {
    return fleet_node_toml(name, virt + "/24",
                           "listeners = []\n[[peer]]\nuri = \"udp://" + relay + ":" + std::to_string(kPort) + "\"");
  }
};

TEST_F(SideRestart, PingsComeBackAndNothingGoesToTheOldInstance) {
  NodeProcess nr("srs-relay", r.name(),
                 fleet_node_toml("srs-relay", "10.150.0.254/24",
                                 "listeners = [\"udp://0.0.0.0:" + std::to_string(kPort) + "\"]"));
  NodeProcess np("srs-p", p.name(), dialler("srs-p", kVirtP, "10.88.1.2"));
  const std::string side_toml = dialler("srs-s", kVirtS, "10.88.2.2");
  auto ns = std::make_unique<NodeProcess>("srs-s", s.name(), side_toml);
  ASSERT_FALSE(nr.wait_running_info().is_null()) << nr.stderr_text();
  const uint32_t old_id = peer_id_of(*ns);
  ASSERT_NE(old_id, 0u) << ns->stderr_text();
  ASSERT_FALSE(wait_for_route(np, kVirtS).is_null()) << np.stderr_text();

  Probe probe(p.name(), kVirtS, "srs-probe");
  ASSERT_TRUE(probe.spawned());
  ASSERT_TRUE(eventually([&] { return outages(probe.replies()).replies_after >= kFlowing; }))
      << describe(outages(probe.replies())) << np.stderr_text() << nr.stderr_text();

  // A clean stop, then the same configuration again.
  ASSERT_EQ(ns->terminate(), 0) << ns->stderr_text();
  const Seconds stopped_at = wall_now();
  const bool let_go = eventually([&] { return lists_peer(nr, old_id) == false; }, kLetGoBound);
  const Seconds let_go_at = wall_now();
  EXPECT_TRUE(let_go) << "the relay still holds the old instance " << old_id << "\n" << nr.stderr_text();
  ns = std::make_unique<NodeProcess>("srs-s2", s.name(), side_toml);
  const uint32_t new_id = peer_id_of(*ns);
  ASSERT_NE(new_id, 0u) << ns->stderr_text();
  ASSERT_NE(new_id, old_id);

  // The pings come back...
  const bool back = eventually([&] { return !outages(probe.replies()).windows.empty(); }, kRecoverBound);
  EXPECT_TRUE(back) << describe(outages(probe.replies())) << np.stderr_text() << nr.stderr_text();
  // ...and keep coming: one outage, none after it.
  ASSERT_TRUE(eventually([&] { return outages(probe.replies()).replies_after >= kSettled; }, kRecoverBound * 3))
      << describe(outages(probe.replies())) << np.stderr_text() << nr.stderr_text();
  const auto o = outages(probe.replies());
  EXPECT_EQ(o.windows.size(), 1u) << describe(o) << np.stderr_text() << nr.stderr_text();
  EXPECT_NE(lists_peer(nr, old_id), true);

  auto secs = [](Seconds d) { return std::to_string(d) + " s"; };
  std::string report = "side restart: " + describe(o) + "; relay let the old instance go " +
                       secs(let_go_at - stopped_at) + " after it exited (" + (let_go ? "" : "not ") + "seen)";
  if (!o.windows.empty()) report += "; first reply " + secs(o.windows.front().to - stopped_at) + " after the exit";
  std::printf("%s\n", report.c_str());
  RecordProperty("outage", report);

  EXPECT_EQ(ns->terminate(), 0) << ns->stderr_text();
  EXPECT_EQ(np.terminate(), 0) << np.stderr_text();
  EXPECT_EQ(nr.terminate(), 0) << nr.stderr_text();
}

}  // namespace
}  // namespace tessarin::e2e
