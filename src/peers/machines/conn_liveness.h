// What a connection's own traffic says about its link, without any I/O: the
// connection is sampled every 250 ms (its sent packets and the received
// ones that proved the peer). Once it has sent and heard nothing back, it is
// "unanswered": after a short while it is stale (the send path prefers
// another connection to the same peer), and a connection whose transport
// cannot tell a dead link by itself (UDP) is dead soon after. While
// unanswered, a probe (an extra Ping) is due every half second, so that a
// peer with nothing to say still answers. Nothing sent means nothing
// expected: an idle connection never gets a verdict, so its watcher may
// rest until the next send instead of sampling (rest()).
//
// Thread-safety: one user.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/time_source.h"

namespace tessarin::peers {

inline constexpr std::chrono::milliseconds kLivenessTick{250};
inline constexpr std::chrono::milliseconds kProbeAfter{250};
inline constexpr std::chrono::milliseconds kProbeEvery{500};
inline constexpr std::chrono::milliseconds kStaleAfter{750};
// Counted from the sample before the first unanswered send, or from the
// sample that saw a send beside the last answer: a dead link is found at
// most 1.75 s after the last packet it delivered.
inline constexpr std::chrono::milliseconds kDeadAfter{1500};
// Probe Pings count from here, far from the pinger's own sequence numbers.
inline constexpr uint32_t kProbeSeqBase = 0x80000000u;
// How long a resting watcher sleeps when no send wakes it (a send that
// races the watcher's going to rest is seen then).
inline constexpr std::chrono::seconds kLivenessRest{5};

class ConnLiveness {
 public:
  struct Counts {
    uint64_t tx_packets = 0;
    uint64_t rx_proven = 0;
  };
  struct Step {
    bool probe = false;  // send a probe now
    bool stale = false;
    bool dead = false;
  };

  ConnLiveness(Counts start, SteadyTime now) : last_(start), last_at_(now) {}

  // One sample of the connection's counts at `now`.
  Step sample(Counts now_counts, SteadyTime now);

  std::optional<SteadyTime> unanswered_since() const { return since_; }
  // Nothing awaits an answer: no verdict can come before the next send.
  bool idle() const { return !since_; }
  // The watcher rested while idle and woke at `now`, on a send or not: what
  // was received meanwhile is old news, and a send since the last sample
  // counts from `now`, as if sampled just before it.
  void rest(Counts now_counts, SteadyTime now);

 private:
  Counts last_;
  SteadyTime last_at_;
  // Where the unanswered time starts (see kDeadAfter).
  std::optional<SteadyTime> since_;
  std::optional<SteadyTime> last_probe_;
};

}  // namespace tessarin::peers
