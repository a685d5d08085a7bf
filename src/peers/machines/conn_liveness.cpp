#include "peers/machines/conn_liveness.h"

namespace tessarin::peers {

ConnLiveness::Step ConnLiveness::sample(Counts c, SteadyTime now) {
  const bool sent = c.tx_packets != last_.tx_packets;
  if (c.rx_proven != last_.rx_proven) {
    // Heard from; but what was sent in the same interval may have gone
    // after it, so that counts as unanswered from now on.
    since_.reset();
    last_probe_.reset();
    if (sent) since_ = now;
  } else if (sent && !since_) {
    since_ = last_at_;
  }
  last_ = c;
  last_at_ = now;
  Step step;
  if (!since_) return step;
  const auto age = now - *since_;
  if (age >= kProbeAfter && (!last_probe_ || now - *last_probe_ >= kProbeEvery)) {
    step.probe = true;
    last_probe_ = now;
  }
  step.stale = age >= kStaleAfter;
  step.dead = age >= kDeadAfter;
  return step;
}

void ConnLiveness::rest(Counts now_counts, SteadyTime now) {
  last_.rx_proven = now_counts.rx_proven;
  last_at_ = now;
}

}  // namespace tessarin::peers
