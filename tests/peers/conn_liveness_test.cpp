// The liveness verdicts of a connection from its own counts, sampled every
// 250 ms on a fake time line.
#include "peers/machines/conn_liveness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tessarin::peers {
namespace {

using namespace std::chrono_literals;

// `events`: what happened before each sample: 't' sent, 'r' received, 'b'
// both, '.' nothing; 'z' the watcher rested 10 s and a send woke it, 'y' the
// same with something received during the rest. The verdicts, one letter a sample: '.' none, 'p' a
// probe, 's' stale, 'S' stale and a probe, 'd' dead, 'D' dead and a probe.
std::string verdicts(const std::string& events) {
  ConnLiveness::Counts counts;
  SteadyTime now{};
  ConnLiveness live(counts, now);
  std::string out;
  for (char e : events) {
    if (e == 'z' || e == 'y') {
      now += 10s;
      if (e == 'y') ++counts.rx_proven;
      ++counts.tx_packets;
      live.rest(counts, now);
    }
    now += kLivenessTick;
    if (e == 't' || e == 'b') ++counts.tx_packets;
    if (e == 'r' || e == 'b') ++counts.rx_proven;
    const auto s = live.sample(counts, now);
    EXPECT_TRUE(!s.dead || s.stale);
    out += s.dead ? (s.probe ? 'D' : 'd') : s.stale ? (s.probe ? 'S' : 's') : s.probe ? 'p' : '.';
  }
  return out;
}

TEST(ConnLiveness, VerdictsFollowWhatWasSentAndHeard) {
  struct Case {
    const char* name;
    const char* events;
    const char* verdicts;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"idle: nothing expected, no verdict", "................", "................"},
           {"only receiving", "rrrr....rrrr", "............"},
           {"answered traffic", "bbbbbbbbbbbb", "............"},
           // Counted from the sample before the first unanswered send: a
           // probe at once, stale from 750 ms, dead from 1.5 s.
           {"sending into silence", "tttttttttt", "p.SsSdDdDd"},
           {"one send, then silence", "t.........", "p.SsSdDdDd"},
           {"an answer ends the verdict", "tttt.r..tt", "p.SsS...p."},
           {"a late answer clears a stale link", "ttttrbbbbb", "p.Ss......"},
           // The send may have gone after the answer: unanswered from the
           // sample that saw both.
           {"a send beside the last answer, then silence", "b.......", ".p.SsSdD"},
           {"traffic that stops being answered", "bbbbtttttttt", "....p.SsSdDd"},
           // The send that ends a rest counts from the waking, not from the
           // sample before the rest, and what came in meanwhile answers
           // nothing.
           {"a send after a rest, then silence", "z......", "p.SsSdD"},
           {"received during the rest, then a send into silence", "y......", "p.SsSdD"},
           {"a send after a rest, answered", "zr.....", "p......"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdicts(c.events), c.verdicts);
  }
}

}  // namespace
}  // namespace tessarin::peers
