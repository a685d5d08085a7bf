// Bytes and packets a node sends to and receives from its peers, in total and
// per remote node instance, kept in the node's statistics registry. The
// per-peer counters are labelled with the remote instance id, resolved once
// per peer and cached; until it resolves they count under "unknown". The
// cache holds at most `max_peers` peers per recorder: more count under
// "unknown" without an entry, so no sender can grow it without bound.
// Callers record only senders they authenticated.
//
// Thread-safety: every member may be called from any task. No lock is held
// while the resolver runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/sharded_map.h"
#include "node/stats_manager.h"

namespace tessarin::peers {

// Peer id -> the text form of its instance id, when known.
using InstanceIdResolver = std::function<boost::asio::awaitable<std::optional<std::string>>(uint32_t)>;

// The counters of one direction and kind (data or control).
class TrafficMetricRecorder {
 public:
  struct Kinds {
    std::string total_bytes;
    std::string total_packets;
    std::string peer_bytes;
    std::string peer_packets;
    std::string peer_label;  // "to_instance_id" or "from_instance_id"
  };

  TrafficMetricRecorder(std::shared_ptr<node::StatsManager> stats, std::string network_name, Kinds kinds,
                        size_t max_peers = kDefaultMaxPeers);
  static constexpr size_t kDefaultMaxPeers = 4096;

  boost::asio::awaitable<void> record(uint32_t peer_id, uint64_t bytes, const InstanceIdResolver& resolver,
                                      uint64_t packets = 1);
  // record() without waiting: false, and nothing counted, when the peer's
  // instance id is still to be resolved.
  bool try_record(uint32_t peer_id, uint64_t bytes, uint64_t packets = 1);
  void remove_peer(uint32_t peer_id);
  void clear_peers();
  size_t cached_peers() const { return peer_cache_.size(); }

 private:
  struct Entry {
    bool resolved = false;
    node::Counter bytes;
    node::Counter packets;
  };
  std::shared_ptr<Entry> make_entry(const std::optional<std::string>& instance_id);
  void shrink_cache();

  const std::shared_ptr<node::StatsManager> stats_;
  const std::string network_name_;
  const Kinds kinds_;
  const size_t max_peers_;
  std::shared_ptr<Entry> overflow_;  // "unknown", for peers beyond the cap
  node::Counter total_bytes_;
  node::Counter total_packets_;
  ShardedMap<uint32_t, Entry> peer_cache_;
};

class TrafficMetrics {
 public:
  TrafficMetrics(std::shared_ptr<node::StatsManager> stats, const std::string& network_name,
                 InstanceIdResolver resolver, uint32_t my_peer_id,
                 size_t max_peers = TrafficMetricRecorder::kDefaultMaxPeers);

  boost::asio::awaitable<void> record_tx(uint32_t peer_id, uint64_t bytes, uint8_t packet_type,
                                         uint64_t packets = 1);
  boost::asio::awaitable<void> record_rx(uint32_t peer_id, uint64_t bytes, uint8_t packet_type,
                                         uint64_t packets = 1);
  // record_rx() without waiting: false, and nothing counted, when the
  // peer's instance id is still to be resolved.
  bool try_record_rx(uint32_t peer_id, uint64_t bytes, uint8_t packet_type, uint64_t packets = 1);
  void remove_peer(uint32_t peer_id);
  void clear_peers();
  // Peers with a cache entry, over all four recorders.
  size_t cached_peers() const;

 private:
  TrafficMetricRecorder tx_data_;
  TrafficMetricRecorder tx_control_;
  TrafficMetricRecorder rx_data_;
  TrafficMetricRecorder rx_control_;
  const InstanceIdResolver resolver_;
  const uint32_t my_peer_id_;
};

}  // namespace tessarin::peers
