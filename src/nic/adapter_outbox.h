// The packets the mesh delivers to this node's adapter. A bounded queue
// that the adapter's writer task drains in batches; while that queue is
// empty and no write runs, whoever delivers writes its run of packets to the
// adapter itself with non-blocking writes, so an idle adapter takes a packet
// without waking the writer task. What the adapter does not take at once,
// and every packet delivered behind it, goes through the queue.
//
// Lanes: with writers attached to several lanes, packets are spread over
// them by flow (addresses, protocol, ports), each lane a queue of its own
// with its own writer task and device queue, so separate flows reach the
// host side by side. A deliverer writes its run's first lane itself and
// queues the others for their tasks, which the runtime's other threads take.
//
// Order: a deliverer writes directly only while nothing is queued or being
// written in that lane, so a direct write never overtakes a queued packet,
// and each deliverer's packets of one flow keep their order. A full queue
// drops the newest packets (the rest of the run, or of its part for that
// lane) and says how many; nothing here waits.
//
// Lifetime: shared by the mesh (deliverers) and the adapter's writer task;
// a direct write holds the attached writer while it runs.
// Thread-safety: every member may be called from any thread; one writer task
// at a time takes batches.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/write_through.h"
#include "tunnel/packet/packet.h"

namespace tessarin::nic {

// Writes packets for the host to the adapter without waiting.
class AdapterDirectWriter {
 public:
  virtual ~AdapterDirectWriter() = default;
  // Writes the leading packets of `run` that the adapter takes at once, in
  // order, and returns how many it took (a packet the adapter refuses as
  // malformed counts as taken: it is dropped). The rest is untouched.
  virtual size_t try_write(std::span<tunnel::ZCPacket> run) = 0;
};

// What became of a delivered run.
struct Delivered {
  size_t written = 0;  // by the deliverer, directly
  size_t queued = 0;   // for the writer task
  size_t full = 0;     // dropped: the queue had no room
  size_t closed = 0;   // dropped: the outbox is closed
};

class AdapterOutbox {
 public:
  // `capacity` packets per lane.
  explicit AdapterOutbox(size_t capacity, size_t lanes = 1);
  AdapterOutbox(const AdapterOutbox&) = delete;
  AdapterOutbox& operator=(const AdapterOutbox&) = delete;

  // Takes the packets of `run` in order (they are moved from, and with
  // several lanes reordered by lane). Never waits.
  Delivered deliver(std::span<tunnel::ZCPacket> run);
  Delivered deliver(tunnel::ZCPacket packet) { return deliver(std::span(&packet, 1)); }

  // --- a lane's writer task
  // Waits for the lane's next packet and appends it and those queued behind
  // it, `max` in all, to `batch`; the lane is then the writer task's until
  // done(), which the task owes even when its write is cancelled. False once
  // the outbox is closed and drained.
  boost::asio::awaitable<bool> next_batch(std::vector<tunnel::ZCPacket>& batch, size_t max, size_t lane = 0);
  // The batch's `n` packets are written: direct writes may resume.
  void done(size_t n, size_t lane = 0);
  // The next packet for a consumer that writes it nowhere (no adapter; the
  // outbox then uses one lane).
  boost::asio::awaitable<std::optional<tunnel::ZCPacket>> recv();
  // While attached, deliverers write the lane directly through `w`; the
  // first attach to a lane past the first spreads the flows over the lanes
  // up to it. detach() lets go of `w` only (a newer writer may have taken
  // its place).
  void attach(std::shared_ptr<AdapterDirectWriter> w, size_t lane = 0);
  void detach(const AdapterDirectWriter* w, size_t lane = 0);

  // Later deliveries are dropped; the writer task takes what is queued,
  // then next_batch() returns false. Idempotent.
  void close();

  size_t capacity() const { return lanes_.front()->capacity(); }
  size_t lanes() const { return lanes_.size(); }

 private:
  using Lane = async::WriteThroughQueue<tunnel::ZCPacket, AdapterDirectWriter>;

  // `run` into `lane`: written directly when `direct` and the lane is
  // idle, else (and what the adapter left) queued.
  void deliver_lane(Lane& lane, std::span<tunnel::ZCPacket> run, bool direct, Delivered& d);
  // Queues `run` behind what waits; under the lane's lock.
  static void queue_locked(Lane& lane, std::span<tunnel::ZCPacket> run, Delivered& d);
  void spread(std::span<tunnel::ZCPacket> run, size_t lanes, Delivered& d);

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<size_t> spread_{1};  // lanes in use
};

}  // namespace tessarin::nic
