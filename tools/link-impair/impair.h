// What the link impairer does to each frame, without any I/O: a seeded
// random loss, then a delay drawn uniformly from [delay - jitter,
// delay + jitter], so frames overtake each other as on a jittery path. Held
// frames are capped; a frame over the cap is dropped and counted.
//
// Thread-safety: one user. Time is what the caller passes in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <queue>
#include <random>
#include <vector>

namespace tessarin::tools {

struct ImpairParams {
  uint32_t loss_ppm = 0;  // parts per million, 0 to 1'000'000
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};  // at most `delay`
  size_t max_held = 16384;
  uint64_t seed = 1;
};

struct ImpairCounts {
  uint64_t offered = 0;
  uint64_t lost = 0;
  uint64_t overflow = 0;
  uint64_t released = 0;
};

class LinkImpair {
 public:
  using Time = std::chrono::nanoseconds;  // since any fixed epoch
  struct Frame {
    int port = 0;  // where it leaves
    std::vector<uint8_t> bytes;
  };

  explicit LinkImpair(const ImpairParams& params);

  // A frame that arrived at `now`, to leave by `port`; false when it is lost
  // or over the cap.
  bool offer(int port, std::vector<uint8_t> bytes, Time now);
  // The held frames due by `now`, earliest first (equal times in arrival
  // order).
  std::vector<Frame> release(Time now);
  std::optional<Time> next_due() const;

  size_t held() const { return held_.size(); }
  const ImpairCounts& counts() const { return counts_; }

 private:
  struct Held {
    Time due;
    uint64_t order;
    Frame frame;
  };
  struct Later {
    bool operator()(const Held& x, const Held& y) const {
      return x.due != y.due ? x.due > y.due : x.order > y.order;
    }
  };

  ImpairParams params_;
  // mt19937_64's output is fixed by the standard, and the draws below map it
  // without a library distribution, so a seed gives the same run anywhere.
  std::mt19937_64 rng_;
  std::priority_queue<Held, std::vector<Held>, Later> held_;
  uint64_t next_order_ = 0;
  ImpairCounts counts_;
};

}  // namespace tessarin::tools
