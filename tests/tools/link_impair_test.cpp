// The link impairer's core on a fake clock: what it loses, when it lets each
// frame go, the order it lets them go in, and its cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "impair.h"

namespace tessarin::tools {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Time = LinkImpair::Time;

std::vector<uint8_t> tagged(uint32_t id) {
  return {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
}
uint32_t tag_of(const std::vector<uint8_t>& b) { return b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24; }

struct Run {
  std::map<uint32_t, Time> offered_at;  // frames the link kept
  std::vector<std::pair<uint32_t, Time>> released;  // in release order, with the release time
};

// Offers `frames` frames 1 ms apart and steps the clock 100 us at a time
// until the link is empty.
Run drive(LinkImpair& link, uint32_t frames) {
  Run run;
  constexpr Time kStep = microseconds(100);
  Time t{0};
  uint32_t next = 0;
  while (next < frames || link.held() > 0) {
    if (next < frames && t >= milliseconds(next)) {
      if (link.offer(int(next % 2), tagged(next), t)) run.offered_at[next] = t;
      ++next;
    }
    for (auto& f : link.release(t)) {
      EXPECT_EQ(f.port, int(tag_of(f.bytes) % 2));
      run.released.emplace_back(tag_of(f.bytes), t);
    }
    t += kStep;
  }
  return run;
}

TEST(LinkImpair, EveryKeptFrameLeavesOnceWithinItsDelayRange) {
  struct Case {
    const char* name;
    milliseconds delay, jitter;
    bool reorders;
  };
  for (const auto& c : {Case{"no delay", milliseconds(0), milliseconds(0), false},
                        Case{"fixed delay", milliseconds(20), milliseconds(0), false},
                        Case{"jittered", milliseconds(20), milliseconds(10), true}}) {
    SCOPED_TRACE(c.name);
    LinkImpair link({.delay = c.delay, .jitter = c.jitter, .seed = 7});
    const auto run = drive(link, 2000);
    ASSERT_EQ(run.offered_at.size(), 2000u);
    ASSERT_EQ(run.released.size(), 2000u);
    EXPECT_EQ(link.counts().released, 2000u);
    Time min_delay = Time::max(), max_delay = Time::min();
    bool reordered = false;
    uint32_t last_tag = 0;
    std::map<uint32_t, int> seen;
    for (size_t i = 0; i < run.released.size(); ++i) {
      const auto [tag, at] = run.released[i];
      ++seen[tag];
      const auto d = at - run.offered_at.at(tag);
      min_delay = std::min(min_delay, d);
      max_delay = std::max(max_delay, d);
      if (i > 0 && tag < last_tag) reordered = true;
      last_tag = tag;
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](auto& kv) { return kv.second == 1; }));
    // Released on the first 100 us step at or after the due time.
    EXPECT_GE(min_delay, Time(c.delay - c.jitter));
    EXPECT_LT(max_delay, Time(c.delay + c.jitter + microseconds(100)));
    if (c.jitter.count() > 0) {
      // Both ends of the range are reached.
      EXPECT_LT(min_delay, Time(c.delay - c.jitter + milliseconds(1)));
      EXPECT_GT(max_delay, Time(c.delay + c.jitter - milliseconds(1)));
    }
    EXPECT_EQ(reordered, c.reorders);
  }
}

TEST(LinkImpair, LossFollowsTheRateAndTheSeed) {
  struct Case {
    uint32_t ppm;
    uint64_t min_lost, max_lost;  // of 20000
  };
  for (const auto& c : {Case{0, 0, 0}, Case{50'000, 800, 1200}, Case{1'000'000, 20000, 20000}}) {
    SCOPED_TRACE(c.ppm);
    const ImpairParams params{.loss_ppm = c.ppm, .max_held = 20000, .seed = 11};
    LinkImpair link(params);
    std::vector<bool> kept;
    for (uint32_t i = 0; i < 20000; ++i) kept.push_back(link.offer(0, tagged(i), Time(0)));
    EXPECT_GE(link.counts().lost, c.min_lost);
    EXPECT_LE(link.counts().lost, c.max_lost);
    EXPECT_EQ(link.counts().lost + link.held(), 20000u);
    EXPECT_EQ(link.release(Time(0)).size(), link.counts().offered - link.counts().lost);

    // The same seed gives the same frames lost; another seed other ones.
    auto reseeded = params;
    reseeded.seed = 12;
    LinkImpair same(params), other(reseeded);
    bool same_all = true, other_all = true;
    for (uint32_t i = 0; i < 20000; ++i) {
      same_all &= same.offer(0, tagged(i), Time(0)) == kept[i];
      other_all &= other.offer(0, tagged(i), Time(0)) == kept[i];
    }
    EXPECT_TRUE(same_all);
    EXPECT_EQ(other_all, c.ppm == 0 || c.ppm == 1'000'000);
  }
}

TEST(LinkImpair, HeldFramesAreCappedAndTheCapFreesAsFramesLeave) {
  LinkImpair link({.delay = milliseconds(10), .max_held = 3, .seed = 1});
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(link.offer(0, tagged(i), Time(0)));
  EXPECT_FALSE(link.offer(0, tagged(3), Time(0)));
  EXPECT_EQ(link.counts().overflow, 1u);
  EXPECT_EQ(link.next_due(), Time(milliseconds(10)));
  EXPECT_TRUE(link.release(milliseconds(9)).empty());
  const auto out = link.release(milliseconds(10));
  ASSERT_EQ(out.size(), 3u);
  // Equal due times leave in arrival order.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(tag_of(out[i].bytes), i);
  EXPECT_FALSE(link.next_due());
  EXPECT_TRUE(link.offer(0, tagged(4), milliseconds(10)));
}

}  // namespace
}  // namespace tessarin::tools
