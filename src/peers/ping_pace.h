// The pinger's decisions without any I/O: when to ping (PingIntervalController,
// one call per 1 s tick) and what each ping result means for the connection
// (PingLossTracker: latency and loss windows, loss rate, the close rule).
//
// A quiet, healthy connection is pinged at ticks 1, 3, 7, 15, then every 8,
// 16 or 32 ticks; one that sends without receiving, or just lost a ping, is
// pinged every tick. A connection closes after 5 failed pings with nothing
// received in between.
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

#include "peers/sample_window.h"
#include "peers/throughput.h"

namespace tessarin::peers {

inline constexpr uint32_t kLossWindowCapacity = 100;
// Failed pings without any received packet that close the connection.
inline constexpr uint32_t kMaxLostPings = 5;

class PingIntervalController {
 public:
  static constexpr int32_t kMaxBackoffIdx = 5;

  // `start`: the connection's counters now; `seed` drives the random step
  // that keeps a settled connection between 16 and 32 ticks.
  PingIntervalController(Throughput::Values start, std::shared_ptr<const std::atomic<uint32_t>> loss_counter,
                         uint64_t seed);

  // One tick with the connection's counters now; true when a ping is due.
  bool tick(const Throughput::Values& now);

  uint64_t logic_time() const { return logic_time_; }
  int32_t backoff_idx() const { return backoff_idx_; }
  // PingIntervalController { throughput, loss_counter, logic_time, ... }
  std::string debug_string() const;

 private:
  std::shared_ptr<const std::atomic<uint32_t>> loss_counter_;
  Throughput::Values last_throughput_;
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
    double loss_rate = 0.0;  // the loss window's mean
  };

  PingLossTracker(std::shared_ptr<SampleWindow> latency, std::shared_ptr<std::atomic<uint32_t>> loss_rate_cell,
                  uint64_t rx_packets_at_start);

  // Records one result; `rx_packets` is the connection's received-packet
  // count now. Unless the connection is to close, the loss-rate cell (percent)
  // is updated.
  Outcome on_result(const PingResult& result, uint64_t rx_packets);

  std::shared_ptr<const std::atomic<uint32_t>> loss_counter() const { return loss_counter_; }
  uint64_t last_rx_packets() const { return last_rx_packets_; }

 private:
  std::shared_ptr<SampleWindow> latency_;
  std::shared_ptr<std::atomic<uint32_t>> loss_rate_cell_;
  SampleWindow loss_window_{kLossWindowCapacity};
  std::shared_ptr<std::atomic<uint32_t>> loss_counter_ = std::make_shared<std::atomic<uint32_t>>(0);
  uint64_t last_rx_packets_;
};

// The loss window's mean as the stored percent: x100, cut, saturated.
uint32_t loss_rate_percent(double mean);

}  // namespace tessarin::peers
