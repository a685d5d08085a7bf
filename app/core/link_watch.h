// Which of the node's connections have gone quiet: sent and heard nothing
// back, seen across the status polls. A connection that kept sending (its
// pinger probes every second once nothing comes back) and heard nothing for
// kQuietAfter, or for kProbeAnswered after a probe went out on the path,
// carries nothing now, whatever latency it last measured.
//
// Thread-safety: one user at a time (the caller serialises).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "app/core/status_classify.h"
#include "async/clock.h"

namespace tessarin::app {

inline constexpr auto kQuietAfter = std::chrono::seconds(3);
// A probe is answered within a round trip, or its connection's ping within
// a second and a round trip.
inline constexpr auto kProbeAnswered = std::chrono::milliseconds(1500);

class LinkWatch {
 public:
  // Feeds one poll's connections seen at `now`; the ids of the open ones
  // that are quiet. Connections no longer listed are forgotten.
  std::set<std::string> quiet(const NodeStatus& status, async::TimePoint now);
  // A probe went out on the path right after the last poll.
  void probed();
  void reset() { conns_.clear(); }

 private:
  struct Seen {
    uint64_t rx = 0, tx = 0;
    async::TimePoint at{};
    // The earliest a send may have gone unanswered: the poll before the one
    // that saw it.
    std::optional<async::TimePoint> unanswered_since;
    bool probed = false;        // a probe went out right after this sample
    bool since_probed = false;  // ... after the one `unanswered_since` names
  };
  std::map<std::string, Seen> conns_;
};

// `status` with the `quiet` connections counted as closed.
NodeStatus without_conns(NodeStatus status, const std::set<std::string>& quiet);

}  // namespace tessarin::app
