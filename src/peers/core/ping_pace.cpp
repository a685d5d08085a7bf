#include "peers/core/ping_pace.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tessarin::peers {

PingIntervalController::PingIntervalController(TrafficValues start,
                                               std::shared_ptr<const std::atomic<uint32_t>> loss_counter,
                                               uint64_t seed)
    : loss_counter_(std::move(loss_counter)), last_throughput_(start), rng_(seed) {}

bool PingIntervalController::tick(const TrafficValues& now, uint64_t unopened) {
  ++logic_time_;
  // Unanswered traffic, a lost ping or a packet that did not open: check the
  // link every tick. Anyone on the path can send the latter; it costs them
  // at most a ping a second.
  if (loss_counter_->load() != 0 ||
      (now.tx_packets > last_throughput_.tx_packets && now.rx_packets <= last_throughput_.rx_packets) ||
      unopened != last_unopened_) {
    backoff_idx_ = 0;
  }
  last_throughput_ = now;
  last_unopened_ = unopened;
  if (logic_time_ - last_send_logic_time_ < (uint64_t{1} << backoff_idx_)) return false;
  backoff_idx_ = std::min(backoff_idx_ + 1, kMaxBackoffIdx);
  if (backoff_idx_ > kMaxBackoffIdx - 2 && std::bernoulli_distribution(0.2)(rng_)) --backoff_idx_;
  last_send_logic_time_ = logic_time_;
  return true;
}

uint64_t PingIntervalController::idle_ticks(const TrafficValues& now, uint64_t unopened) const {
  if (loss_counter_->load() != 0 || now != last_throughput_ || unopened != last_unopened_) return 0;
  const uint64_t due = last_send_logic_time_ + (uint64_t{1} << backoff_idx_);
  return due > logic_time_ + 1 ? due - logic_time_ - 1 : 0;
}

std::string PingIntervalController::debug_string() const {
  return fmt::format(
      "PingIntervalController {{ throughput: {}, loss_counter: {}, logic_time: {}, last_send_logic_time: {}, "
      "last_throughput: Throughput {{ tx_bytes: {}, rx_bytes: {}, tx_packets: {}, rx_packets: {} }}, "
      "backoff_idx: {}, max_backoff_idx: {} }}",
      "Throughput", loss_counter_->load(), logic_time_, last_send_logic_time_, last_throughput_.tx_bytes,
      last_throughput_.rx_bytes, last_throughput_.tx_packets, last_throughput_.rx_packets, backoff_idx_,
      kMaxBackoffIdx);
}

uint32_t loss_rate_percent(double mean) {
  const double v = mean * 100.0;
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

PingLossTracker::PingLossTracker(std::shared_ptr<SampleWindow> latency,
                                 std::shared_ptr<std::atomic<uint32_t>> loss_rate_cell, Received at_start)
    : latency_(std::move(latency)), loss_rate_cell_(std::move(loss_rate_cell)), last_(at_start) {}

PingLossTracker::Outcome PingLossTracker::on_result(const PingResult& result, Received now) {
  if (result.ok()) {
    latency_->record(static_cast<uint32_t>(*result.rtt_us));
    loss_window_.record(0);
  } else {
    loss_window_.record(1);
    loss_counter_->fetch_add(1);
  }
  Outcome out{.loss_rate = loss_window_.mean_f64()};
  // Anything received since the previous result proves the link alive.
  if (now.proven != last_.proven) {
    loss_counter_->store(0);
    last_ = now;
  }
  if (loss_counter_->load() >= kMaxLostPings) {
    out.close = true;
    out.session_dead = now.unopened != last_.unopened;
    return out;
  }
  loss_rate_cell_->store(loss_rate_percent(out.loss_rate));
  return out;
}

}  // namespace tessarin::peers
