// The four traffic counters of one connection. Each counter has one writer
// (the connection's tunnel filter, per direction); readers accept values a
// few packets behind, so relaxed loads and stores suffice. A watcher that
// has nothing to do until the connection sends (or receives) again can
// sleep on a wake instead of polling the counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "async/notifier.h"
#include "peers/core/ping_pace.h"

namespace tessarin::peers {

// A wake-up for one waiter, fired by a writer only while armed (otherwise
// an event costs one relaxed load). The waiter arms it, reads the state it
// waits on, then waits on notifier(), with a time-out: an event that races
// the arming may go unseen (the writer reads the flag without a fence),
// and a stale fire may wake it once more than needed.
class ArmedWake {
 public:
  void fire() {
    if (armed_.load(std::memory_order_relaxed)) [[unlikely]] {
      if (armed_.exchange(false)) notifier_.notify_one();
    }
  }
  // The waiter's side; it leaves the counters it watches as they are, so it
  // works on a read-only view of them.
  void arm() const { armed_.store(true); }
  void disarm() const { armed_.store(false); }
  async::Notifier& notifier() const { return notifier_; }

 private:
  mutable std::atomic<bool> armed_{false};
  mutable async::Notifier notifier_;
};

class Throughput {
 public:
  using Values = TrafficValues;

  // Writer side: one packet of `bytes` sent / received. A sent `reply`
  // (an RPC response, own or relayed) asks nothing back, as a Pong does:
  // counted among answers_tx(), and no reason to wake the send wake.
  void record_tx(uint64_t bytes, bool reply = false) {
    if (reply) add(replies_tx_, 1);  // first: a reader never sees it as a send
    add(tx_bytes_, bytes), add(tx_packets_, 1);
    if (!reply) tx_wake_.fire();
    traffic_wake_.fire();
  }
  void record_rx(uint64_t bytes) {
    add(rx_bytes_, bytes), add(rx_packets_, 1);
    traffic_wake_.fire();
  }

  // Answers queued (Pongs): sent, but asking nothing back. One writer, the
  // connection's receive loop.
  void record_answer_tx() { add(answers_tx_, 1); }
  // Pongs and replies sent.
  uint64_t answers_tx() const {
    return answers_tx_.load(std::memory_order_relaxed) + replies_tx_.load(std::memory_order_relaxed);
  }

  uint64_t tx_bytes() const { return tx_bytes_.load(std::memory_order_relaxed); }
  uint64_t rx_bytes() const { return rx_bytes_.load(std::memory_order_relaxed); }
  uint64_t tx_packets() const { return tx_packets_.load(std::memory_order_relaxed); }
  uint64_t rx_packets() const { return rx_packets_.load(std::memory_order_relaxed); }
  Values values() const { return {tx_bytes(), rx_bytes(), tx_packets(), rx_packets()}; }

  // The send wake, for one waiter: once armed, the next packet sent fires
  // it. The waiter reads tx_packets() after arming and before it waits; a
  // send that races the arming may still be seen only by the waiter's own
  // time-out. disarm_tx_wake() when it woke for another reason.
  void arm_tx_wake() { tx_wake_.arm(); }
  void disarm_tx_wake() { tx_wake_.disarm(); }
  async::Notifier& tx_wake() { return tx_wake_.notifier(); }
  // The same for any packet, sent or received (the pinger's rest).
  const ArmedWake& traffic_wake() const { return traffic_wake_; }

  // Throughput { tx_bytes: 1, rx_bytes: 2, tx_packets: 3, rx_packets: 4 }
  std::string debug_string() const;

 private:
  // Single writer per counter: a load and a store, no read-modify-write.
  static void add(std::atomic<uint64_t>& c, uint64_t n) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> tx_bytes_{0}, rx_bytes_{0}, tx_packets_{0}, rx_packets_{0};
  std::atomic<uint64_t> answers_tx_{0};
  std::atomic<uint64_t> replies_tx_{0};  // written beside tx_packets_
  ArmedWake tx_wake_, traffic_wake_;
};

// A count with one writer whose every step fires a wake while armed.
struct WakingCount {
  std::atomic<uint64_t> value{0};
  ArmedWake wake;
  uint64_t load(std::memory_order order = std::memory_order_seq_cst) const { return value.load(order); }
};

// What a connection's filter learned of its peer, for the pinger. `proven`:
// packets that opened with the connection's session (any packet that passed,
// on a connection without one). `unopened`: packets of the peer that the
// session should have opened and did not; each wakes a resting pinger. One
// writer each, as above.
struct PeerEvidence {
  std::atomic<uint64_t> proven{0};
  WakingCount unopened;

  static void add(std::atomic<uint64_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  static void add(WakingCount& c) {
    add(c.value);
    c.wake.fire();
  }
};

}  // namespace tessarin::peers
