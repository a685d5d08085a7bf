// The four traffic counters of one connection. Each counter has one writer
// (the connection's tunnel filter, per direction); readers accept values a
// few packets behind, so relaxed loads and stores suffice. A watcher that
// has nothing to do until the connection sends again can sleep on the send
// wake instead of polling the counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "async/notifier.h"
#include "peers/core/ping_pace.h"

namespace tessarin::peers {

class Throughput {
 public:
  using Values = TrafficValues;

  // Writer side: one packet of `bytes` sent / received.
  void record_tx(uint64_t bytes) {
    add(tx_bytes_, bytes), add(tx_packets_, 1);
    if (tx_wake_armed_.load(std::memory_order_relaxed)) [[unlikely]] {
      if (tx_wake_armed_.exchange(false)) tx_wake_.notify_one();
    }
  }
  void record_rx(uint64_t bytes) { add(rx_bytes_, bytes), add(rx_packets_, 1); }

  // Answers queued (Pongs): sent, but asking nothing back. One writer, the
  // connection's receive loop.
  void record_answer_tx() { add(answers_tx_, 1); }
  uint64_t answers_tx() const { return answers_tx_.load(std::memory_order_relaxed); }

  uint64_t tx_bytes() const { return tx_bytes_.load(std::memory_order_relaxed); }
  uint64_t rx_bytes() const { return rx_bytes_.load(std::memory_order_relaxed); }
  uint64_t tx_packets() const { return tx_packets_.load(std::memory_order_relaxed); }
  uint64_t rx_packets() const { return rx_packets_.load(std::memory_order_relaxed); }
  Values values() const { return {tx_bytes(), rx_bytes(), tx_packets(), rx_packets()}; }

  // The send wake, for one waiter: once armed, the next packet sent fires
  // it. The waiter reads tx_packets() after arming and before it waits; a
  // send that races the arming may still be seen only by the waiter's own
  // time-out. disarm_tx_wake() when it woke for another reason.
  void arm_tx_wake() { tx_wake_armed_.store(true); }
  void disarm_tx_wake() { tx_wake_armed_.store(false); }
  async::Notifier& tx_wake() { return tx_wake_; }

  // Throughput { tx_bytes: 1, rx_bytes: 2, tx_packets: 3, rx_packets: 4 }
  std::string debug_string() const;

 private:
  // Single writer per counter: a load and a store, no read-modify-write.
  static void add(std::atomic<uint64_t>& c, uint64_t n) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> tx_bytes_{0}, rx_bytes_{0}, tx_packets_{0}, rx_packets_{0};
  std::atomic<uint64_t> answers_tx_{0};
  std::atomic<bool> tx_wake_armed_{false};
  async::Notifier tx_wake_;
};

// What a connection's filter learned of its peer, for the pinger. `proven`:
// packets that opened with the connection's session (any packet that passed,
// on a connection without one). `unopened`: packets of the peer that the
// session should have opened and did not. One writer each, as above.
struct PeerEvidence {
  std::atomic<uint64_t> proven{0};
  std::atomic<uint64_t> unopened{0};

  static void add(std::atomic<uint64_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

}  // namespace tessarin::peers
