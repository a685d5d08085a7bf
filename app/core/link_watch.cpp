#include "app/core/link_watch.h"

namespace tessarin::app {

std::set<std::string> LinkWatch::quiet(const NodeStatus& status, async::TimePoint now) {
  std::map<std::string, Seen> next;
  std::set<std::string> out;
  for (const auto& peer : status.peers) {
    for (const auto& conn : peer.conns) {
      if (conn.is_closed || !conn.stats || conn.conn_id.empty()) continue;
      Seen seen;
      seen.rx = conn.stats->rx_packets;
      seen.tx = conn.stats->tx_packets;
      seen.at = now;
      if (auto it = conns_.find(conn.conn_id); it != conns_.end()) {
        const Seen& before = it->second;
        if (seen.rx == before.rx) {
          seen.unanswered_since = before.unanswered_since;
          seen.since_probed = before.since_probed;
          if (!seen.unanswered_since && seen.tx != before.tx) {
            seen.unanswered_since = before.at;
            seen.since_probed = before.probed;
          }
        }
      }
      if (seen.unanswered_since) {
        const auto waited = now - *seen.unanswered_since;
        if (waited >= kQuietAfter || (seen.since_probed && waited >= kProbeAnswered)) out.insert(conn.conn_id);
      }
      next[conn.conn_id] = seen;
    }
  }
  conns_ = std::move(next);
  return out;
}

void LinkWatch::probed() {
  for (auto& [id, seen] : conns_) seen.probed = true;
}

NodeStatus without_conns(NodeStatus status, const std::set<std::string>& quiet) {
  if (quiet.empty()) return status;
  for (auto& peer : status.peers) {
    for (auto& conn : peer.conns) {
      if (quiet.contains(conn.conn_id)) conn.is_closed = true;
    }
  }
  return status;
}

}  // namespace tessarin::app
