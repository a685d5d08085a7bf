// The pinger's decisions without any I/O: when to ping (PingIntervalController,
// one call per 1 s tick) and what each ping result means for the connection
// (PingLossTracker: latency and loss windows, loss rate, the close rule).
//
// A quiet, healthy connection is pinged at ticks 1, 3, 7, 15, then every 8,
// 16 or 32 ticks; one that sends without receiving, just lost a ping, or
// received a packet its session could not open, is pinged every tick. A
// connection closes after 5 failed pings with nothing received in between
// (on a connection with a session: nothing that opened). When packets of the
// peer kept arriving that its session could not open, it is the session
// that died, not the link.
//
// Thread-safety: each object has one user; the loss counter it shares with
// the other is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "peers/core/sample_window.h"

namespace tessarin::peers {

// A connection's four traffic counters at one moment (TrafficValues).
struct TrafficValues {
  uint64_t tx_bytes = 0, rx_bytes = 0, tx_packets = 0, rx_packets = 0;
  bool operator==(const TrafficValues&) const = default;
};

inline constexpr uint32_t kLossWindowCapacity = 100;
// Failed pings without any received packet that close the connection.
inline constexpr uint32_t kMaxLostPings = 5;

class PingIntervalController {
 public:
  static constexpr int32_t kMaxBackoffIdx = 5;

  // `start`: the connection's counters now; `seed` drives the random step
  // that keeps a settled connection between 16 and 32 ticks.
  PingIntervalController(TrafficValues start, std::shared_ptr<const std::atomic<uint32_t>> loss_counter,
                         uint64_t seed);

  // One tick with the connection's counters now and its count of packets
  // that did not open (PeerEvidence::unopened); true when a ping is due.
  bool tick(const TrafficValues& now, uint64_t unopened = 0);

  // The ticks after the last one that would only be counted, as long as
  // the counters stay at `now` and `unopened` and the loss counter at 0:
  // none of them resets the pace or pings. 0 when the next tick may act.
  uint64_t idle_ticks(const TrafficValues& now, uint64_t unopened) const;
  // Counts `n` ticks that idle_ticks() vouched for, without running them.
  void skip_ticks(uint64_t n) { logic_time_ += n; }

  uint64_t logic_time() const { return logic_time_; }
  int32_t backoff_idx() const { return backoff_idx_; }
  // PingIntervalController { throughput, loss_counter, logic_time, ... }
  std::string debug_string() const;

 private:
  std::shared_ptr<const std::atomic<uint32_t>> loss_counter_;
  TrafficValues last_throughput_;
  uint64_t last_unopened_ = 0;
  uint64_t logic_time_ = 0;
  uint64_t last_send_logic_time_ = 0;
  int32_t backoff_idx_ = 0;
  std::mt19937_64 rng_;
};

// Round-trip time in whole microseconds, or why the ping failed.
struct PingResult {
  std::optional<uint64_t> rtt_us;
  std::string error;

  static PingResult success(uint64_t rtt_us) { return {rtt_us, {}}; }
  static PingResult failure(std::string error) { return {std::nullopt, std::move(error)}; }
  bool ok() const { return rtt_us.has_value(); }
};

class PingLossTracker {
 public:
  struct Outcome {
    bool close = false;
    // With `close`: packets of the peer arrived meanwhile that did not open.
    bool session_dead = false;
    double loss_rate = 0.0;  // the loss window's mean
  };
  // The connection's PeerEvidence counts at one moment.
  struct Received {
    uint64_t proven = 0;
    uint64_t unopened = 0;
  };

  PingLossTracker(std::shared_ptr<SampleWindow> latency, std::shared_ptr<std::atomic<uint32_t>> loss_rate_cell,
                  Received at_start);

  // Records one result with the connection's counts now. Unless the
  // connection is to close, the loss-rate cell (percent) is updated.
  Outcome on_result(const PingResult& result, Received now);

  std::shared_ptr<const std::atomic<uint32_t>> loss_counter() const { return loss_counter_; }
  uint64_t last_rx_packets() const { return last_.proven; }

 private:
  std::shared_ptr<SampleWindow> latency_;
  std::shared_ptr<std::atomic<uint32_t>> loss_rate_cell_;
  SampleWindow loss_window_{kLossWindowCapacity};
  std::shared_ptr<std::atomic<uint32_t>> loss_counter_ = std::make_shared<std::atomic<uint32_t>>(0);
  Received last_;  // as of the last result with something proven
};

// The loss window's mean as the stored percent: x100, cut, saturated.
uint32_t loss_rate_percent(double mean);

}  // namespace tessarin::peers
