// Which connections have gone quiet, from the counters that successive polls
// see: sending with nothing heard back across more than one poll interval.
#include <gtest/gtest.h>

#include "app/core/link_watch.h"

namespace tessarin::app {
namespace {

using std::chrono::seconds;

NodeStatus one_conn(uint64_t rx, uint64_t tx, bool closed = false) {
  NodeStatus s;
  s.peers.emplace_back();
  auto& c = s.peers.back().conns.emplace_back();
  c.conn_id = "c1";
  c.is_closed = closed;
  c.stats.emplace();
  c.stats->rx_packets = rx;
  c.stats->tx_packets = tx;
  return s;
}

struct Sample {
  int at_s;
  uint64_t rx, tx;
  bool quiet;
  bool probe_after = false;
};

struct WatchCase {
  const char* name;
  std::vector<Sample> polls;
};

TEST(LinkWatch, QuietOnlyWhenSendsGoUnanswered) {
  const WatchCase cases[] = {
      // Nothing sent, nothing heard: an idle link is no news of a dead one.
      {"idle", {{0, 5, 5, false}, {2, 5, 5, false}, {4, 5, 5, false}, {6, 5, 5, false}}},
      {"answered", {{0, 5, 5, false}, {2, 6, 7, false}, {4, 8, 9, false}, {6, 9, 9, false}}},
      // A send answered just after one poll shows by the next.
      {"answer_late_for_one_poll", {{0, 5, 5, false}, {2, 5, 6, false}, {4, 6, 7, false}, {6, 6, 7, false}}},
      // Sent at two polls running with nothing back: quiet, until it hears.
      {"cut", {{0, 5, 5, false}, {2, 5, 6, false}, {4, 5, 8, true}, {6, 5, 9, true}, {8, 6, 10, false}}},
      // Once it sent without answer, it stays quiet while it only waits.
      {"cut_then_silent", {{0, 5, 5, false}, {2, 5, 6, false}, {4, 5, 6, true}}},
      // A probe that had a whole poll interval to be answered tells at once.
      {"probe_unanswered", {{0, 5, 5, false, true}, {2, 5, 6, true}}},
      {"probe_answered", {{0, 5, 5, false, true}, {2, 6, 6, false, true}, {4, 7, 8, false}}},
      // A send just before a poll without a probe is no proof yet.
      {"send_without_probe", {{0, 5, 5, false}, {2, 5, 6, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkWatch watch;
    const async::TimePoint t0{};
    for (const auto& p : c.polls) {
      SCOPED_TRACE(p.at_s);
      EXPECT_EQ(watch.quiet(one_conn(p.rx, p.tx), t0 + seconds(p.at_s)).contains("c1"), p.quiet);
      if (p.probe_after) watch.probed();
    }
  }
}

TEST(LinkWatch, ClosedAndGoneConnectionsAreForgotten) {
  LinkWatch watch;
  const async::TimePoint t0{};
  (void)watch.quiet(one_conn(5, 5), t0);
  (void)watch.quiet(one_conn(5, 6), t0 + seconds(2));
  // Closed: never reported, and its history goes.
  EXPECT_TRUE(watch.quiet(one_conn(5, 7, true), t0 + seconds(4)).empty());
  // Seen again (a new connection of the same id): judged afresh.
  EXPECT_TRUE(watch.quiet(one_conn(5, 8), t0 + seconds(6)).empty());
  EXPECT_TRUE(watch.quiet(one_conn(5, 9), t0 + seconds(8)).empty());
  EXPECT_TRUE(watch.quiet(one_conn(5, 10), t0 + seconds(10)).contains("c1"));

  const auto marked = without_conns(one_conn(5, 5), {"c1"});
  EXPECT_TRUE(marked.peers[0].conns[0].is_closed);
}

}  // namespace
}  // namespace tessarin::app
