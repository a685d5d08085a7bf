// A secure pair heals by itself: node "a" dials node "b" over UDP, both in
// secure mode with adapters, and a ping runs from a's adapter to b's. Each
// case breaks the pair once:
//  - the link goes down long enough for a to drop its connection, comes back,
//    and the message 3 of a's first handshake after that never arrives (an
//    nftables rule at b drops the first one it sees), so a holds a session
//    answer that b never committed;
//  - a moves its session to a key b never got (the node program's test hook
//    TESSARIN_TEST_BREAK_SESSION_AFTER), while the ping runs;
//  - the same on an idle link: the ping stops before the break and starts
//    again once a replaced its connection, so only the pingers can notice.
// The outage must be one window after which traffic flows again. The window
// is printed, not asserted: the only bound is a generous one against a hung
// run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "node_process.h"
#include "ping_probe.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

constexpr int kPort = 11040;
constexpr const char* kLinkA = "shla";  // a's end, 10.86.0.1
constexpr const char* kLinkB = "shlb";  // b's end, 10.86.0.2
constexpr const char* kVirtA = "10.149.0.1";
constexpr const char* kVirtB = "10.149.0.2";
// How long after a started its hook moves the session: well after the pair
// met and carried traffic, so the break meets a working session.
constexpr const char* kBreakAfterEnv = "TESSARIN_TEST_BREAK_SESSION_AFTER";
constexpr int kBreakAfterSeconds = 20;
constexpr const char* kBreakLine = "test hook: moved";
// Replies in a row that show traffic flows (two seconds of the probe).
constexpr size_t kFlowing = 10;
// Replies in a row after the outage before the test ends: long enough for
// the pair to re-choose its preferred connections twice.
constexpr size_t kSettled = 50;
// A bound against a hung run, well above the idle pinger's 32 s pace plus
// its five failed pings and a redial.
constexpr auto kHealBound = std::chrono::seconds(180);

// The time of the first log line of `log` that holds `text`.
std::optional<Seconds> logged_at(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    std::tm tm{};
    double sec = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%lfZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &sec) != 6) {
      return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return Seconds(::timegm(&tm)) + sec;
  }
  return std::nullopt;
}

uint32_t peer_id_of(NodeProcess& n) {
  auto info = n.wait_running_info();
  return info.is_null() ? 0 : info["my_node_info"]["peer_id"].get<uint32_t>();
}

// The ids of `node`'s open connections to `peer`; none when the call failed.
std::optional<std::set<std::string>> conn_ids(NodeProcess& node, uint32_t peer) {
  auto o = node.call("list_peer");
  if (o.status != 0) return std::nullopt;
  auto list = nlohmann::ordered_json::parse(o.out, nullptr, false);
  if (list.is_discarded()) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& p : list["peer_infos"]) {
    const auto& id = p["peer_id"];
    if ((id.is_number() ? id.get<uint32_t>() : uint32_t(std::stoul(id.get<std::string>()))) != peer) continue;
    for (const auto& c : p["conns"]) ids.insert(c["conn_id"].get<std::string>());
  }
  return ids;
}

// nftables in a namespace: a table per job, removed with the namespace.
bool nft(const TestNetns& ns, const std::string& script) {
  const auto file = kWorkDir / (ns.name() + ".nft");
  std::ofstream(file) << script;
  return test::sh("ip netns exec " + ns.name() + " nft -f " + file.string()) == 0;
}

// Everything arriving over `dev` is dropped in the input hook, ahead of any
// other filter: the sender sees no error, as on a cut link.
bool cut(const TestNetns& ns, const std::string& dev) {
  return nft(ns, "table inet shl_cut {\n chain in { type filter hook input priority -10; iifname \"" + dev +
                     "\" drop; }\n}\n");
}
bool mend(const TestNetns& ns) {
  return test::sh("ip netns exec " + ns.name() + " nft delete table inet shl_cut") == 0;
}

// The first handshake message 3 that reaches b's listener is dropped, later
// ones pass. Over UDP the tunnel's 8-byte header comes first (its type, 3 for
// data, at byte 4), then the peer header (its packet type at byte 8; 15 is
// message 3): bytes 12 and 24 after the start of the UDP header.
std::string lose_first_msg3() {
  const std::string match = "udp dport " + std::to_string(kPort) + " @th,96,8 3 @th,192,8 15";
  return "table inet shl_msg3 {\n set seen { type ipv4_addr; flags dynamic; }\n"
         " chain in {\n  type filter hook input priority 0;\n"
         "  " + match + " ip saddr @seen counter accept\n"
         "  " + match + " add @seen { ip saddr } counter drop\n }\n}\n";
}

// The packets that the rule of lose_first_msg3() dropped, and that it let pass.
std::pair<int, int> msg3_counts(const TestNetns& ns) {
  const auto text = ns.capture("nft list table inet shl_msg3");
  int passed = -1, dropped = -1;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto pos = line.find("counter packets ");
    if (pos == std::string::npos) continue;
    const int n = std::atoi(line.c_str() + pos + 16);
    (line.find(" drop") != std::string::npos ? dropped : passed) = n;
  }
  return {dropped, passed};
}

enum class Fault { LoseRedialMsg3, MoveSessionKey };

struct Case {
  const char* id;  // the test's name
  const char* name;
  Fault fault;
  bool idle;  // no traffic from just before the break until a replaced its connection
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// ns "a" 10.86.0.1 <-veth-> ns "b" 10.86.0.2; b listens, a dials.
struct SessionHeal : ::testing::TestWithParam<Case> {
  const std::string pid = std::to_string(::getpid());
  TestNetns a{"shl-a-" + pid}, b{"shl-b-" + pid};

  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok());
    join_veth(a, b, "10.86.0.", kLinkA, kLinkB);
  }
};

// Sets an environment variable for the processes started while it lives.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  const char* name_;
};

TEST_P(SessionHeal, OutageIsOneWindowThatEnds) {
  const Case& c = GetParam();
  const Keypair ka = keygen(), kb = keygen();
  ASSERT_FALSE(ka.pub.empty() || kb.pub.empty());
  NodeProcess nb("shl-b", b.name(),
                 secure_toml("shl-b", "heal", "heal-secret", kb, std::string(kVirtB) + "/24", {},
                             "\"udp://0.0.0.0:" + std::to_string(kPort) + "\""));
  ASSERT_FALSE(nb.wait_running_info().is_null()) << nb.stderr_text();
  // Only a gets the hook, through its environment.
  std::optional<ScopedEnv> hook;
  if (c.fault == Fault::MoveSessionKey) hook.emplace(kBreakAfterEnv, std::to_string(kBreakAfterSeconds));
  NodeProcess na("shl-a", a.name(),
                 secure_toml("shl-a", "heal", "heal-secret", ka, std::string(kVirtA) + "/24",
                             {"udp://10.86.0.2:" + std::to_string(kPort)}));
  hook.reset();
  const uint32_t id_b = peer_id_of(nb);
  ASSERT_NE(id_b, 0u) << nb.stderr_text();
  ASSERT_FALSE(wait_for_route(na, kVirtB).is_null()) << na.stderr_text();

  auto probe = std::make_unique<Probe>(a.name(), kVirtB, "shl-probe");
  ASSERT_TRUE(probe->spawned());
  ASSERT_TRUE(eventually([&] { return outages(probe->replies()).replies_after >= kFlowing; }))
      << describe(outages(probe->replies())) << na.stderr_text();
  ASSERT_TRUE(outages(probe->replies()).windows.empty()) << describe(outages(probe->replies()));
  // The break must meet a pair that carried traffic.
  ASSERT_FALSE(logged_at(na.stderr_text(), kBreakLine)) << "the break came before traffic flowed";

  // When the link was cut, and mended once a had let its connection go;
  // when a moved its key; when the test saw a's new connection (idle).
  std::optional<Seconds> cut_at, mended_at, broken_at, replaced_at;
  if (c.fault == Fault::LoseRedialMsg3) {
    ASSERT_TRUE(nft(b, lose_first_msg3()));
    ASSERT_TRUE(cut(a, kLinkA) && cut(b, kLinkB));
    cut_at = wall_now();
    // a drops its connection (its pinger gives up); its connector then
    // redials into the cut link until it is mended.
    ASSERT_TRUE(eventually([&] {
      auto ids = conn_ids(na, id_b);
      return ids && ids->empty();
    }, kHealBound)) << na.stderr_text();
    ASSERT_TRUE(mend(a) && mend(b));
    mended_at = wall_now();
  } else {
    std::set<std::string> before;
    if (c.idle) {
      auto ids = conn_ids(na, id_b);
      ASSERT_TRUE(ids && !ids->empty());
      before = *ids;
      probe.reset();
    }
    ASSERT_TRUE(eventually([&] { return logged_at(na.stderr_text(), kBreakLine).has_value(); }, kHealBound))
        << na.stderr_text();
    broken_at = logged_at(na.stderr_text(), kBreakLine);
    if (c.idle) {
      // a's connection to b is replaced by a new one.
      ASSERT_TRUE(eventually([&] {
        auto ids = conn_ids(na, id_b);
        if (!ids || ids->empty()) return false;
        for (const auto& id : *ids) {
          if (before.contains(id)) return false;
        }
        return true;
      }, kHealBound)) << na.stderr_text() << nb.stderr_text();
      replaced_at = wall_now();
      probe = std::make_unique<Probe>(a.name(), kVirtB, "shl-probe-after");
      ASSERT_TRUE(probe->spawned());
    }
  }

  // Traffic flows again, and keeps flowing.
  ASSERT_TRUE(eventually([&] {
    const auto o = outages(probe->replies());
    return (c.idle || !o.windows.empty()) && o.replies_after >= kSettled;
  }, kHealBound)) << describe(outages(probe->replies())) << na.stderr_text() << nb.stderr_text();
  const auto replies = probe->replies();
  const auto o = outages(replies);
  EXPECT_EQ(o.windows.size(), c.idle ? 0u : 1u) << describe(o);

  if (c.fault == Fault::LoseRedialMsg3) {
    // The rule met a's message 3 after the link came back, dropped it once,
    // and let a later one through.
    const auto [dropped, passed] = msg3_counts(b);
    EXPECT_EQ(dropped, 1) << b.capture("nft list ruleset");
    EXPECT_GE(passed, 1) << b.capture("nft list ruleset");
  }

  // The measurements, for the record.
  auto secs = [](Seconds d) { return std::to_string(d) + " s"; };
  std::string report = std::string(c.name) + ": " + describe(o);
  if (mended_at && cut_at) report += "; link mended " + secs(*mended_at - *cut_at) + " after the cut";
  if (!o.windows.empty()) {
    const auto& w = o.windows.front();
    if (mended_at) report += "; traffic " + secs(w.to - *mended_at) + " after the link came back";
    if (broken_at) report += "; traffic " + secs(w.to - *broken_at) + " after the break";
  }
  if (c.idle && broken_at && replaced_at && !replies.empty()) {
    report += "; new connection seen " + secs(*replaced_at - *broken_at) + " after the break, first reply " +
              secs(replies.begin()->second - *broken_at) + " after it";
  }
  std::printf("%s\n", report.c_str());
  RecordProperty("outage", report);

  probe.reset();
  EXPECT_EQ(na.terminate(), 0) << na.stderr_text();
  EXPECT_EQ(nb.terminate(), 0) << nb.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SessionHeal,
    ::testing::Values(Case{"LostRedialMsg3", "first msg3 of a redial lost", Fault::LoseRedialMsg3, false},
                      Case{"MovedKeyUnderTraffic", "session key moved under traffic", Fault::MoveSessionKey, false},
                      Case{"MovedKeyOnIdleLink", "session key moved on an idle link", Fault::MoveSessionKey, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace tessarin::e2e
