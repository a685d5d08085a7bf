// A bounded in-process packet queue with one writer and one reader, each of
// which may wait: the writing end is a packet sink, the reading end a packet
// stream, so two rings stand in for a network connection.
//
// Lifetime: a RingTunnel is shared; the halves taken out of it keep the ring's
// storage alive on their own. Dropping the sink ends the stream after the
// queued packets; dropping the stream makes the sink fail with Shutdown.
// Thread-safety: the two halves may be used from different threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "base/error.h"
#include "tunnel/tunnel.h"

namespace tessarin::tunnel {

inline constexpr size_t kRingCapacity = 128;  // the default, in packets

using RingId = boost::uuids::uuid;
// A random (version 4) id.
RingId new_ring_id();
// Hyphenated lower-case text.
std::string ring_id_text(const RingId& id);
// Fails with the parser's message.
Result<RingId> parse_ring_id(std::string_view text);

namespace detail {
struct RingState;
}

class RingTunnel {
 public:
  // A fresh ring with a random id; both halves present. The capacity is
  // rounded up to a power of two.
  static std::shared_ptr<RingTunnel> create(size_t capacity = kRingCapacity);
  static std::shared_ptr<RingTunnel> create_with_id(const RingId& id, size_t capacity = kRingCapacity);
  ~RingTunnel();
  RingTunnel(const RingTunnel&) = delete;
  RingTunnel& operator=(const RingTunnel&) = delete;

  const RingId& id() const { return id_; }
  // RingTunnel { id: ... }
  std::string debug_string() const;

 private:
  friend class RingSink;
  friend class RingStream;
  RingTunnel(const RingId& id, size_t capacity);

  RingId id_;
  std::shared_ptr<detail::RingState> state_;
  std::atomic<bool> writer_taken_{false};
  std::atomic<bool> reader_taken_{false};
};

class RingSink : public ZCPacketSink {
 public:
  // Takes the writing half; taking it twice is fatal.
  explicit RingSink(const std::shared_ptr<RingTunnel>& ring);
  ~RingSink() override;

  asio::awaitable<TunnelResult<void>> ready() override;
  // Only after `ready` succeeded; a full ring here is fatal. The reader
  // hears of what start_send queued at flush() (or when the writer waits
  // for room), once for a batch.
  TunnelResult<void> start_send(ZCPacket packet) override;
  asio::awaitable<TunnelResult<void>> flush() override;
  asio::awaitable<TunnelResult<void>> close() override;

  // Non-waiting push for callers that must not stall: BufferFull when the
  // ring is full, Shutdown when the reader is gone; the packet is gone
  // either way (try_write_in_run keeps it, for a caller that waits and
  // tries again). With Wake::Later the reader is not woken until
  // wake_reader(), so a burst costs one wake-up.
  enum class Wake : bool { Now, Later };
  TunnelResult<void> try_send(ZCPacket packet, Wake wake = Wake::Now);
  // Wakes the reader for what was pushed with Wake::Later.
  void wake_reader();
  // The same for a queue in front of the ring (MpscTunnel): a ring with room
  // takes the packet on the sender's call, without the queue's task.
  bool writes_without_wait() const override { return true; }
  TunnelResult<TryWrite> try_write(ZCPacket& packet) override;
  TunnelResult<TryWrite> try_write_in_run(ZCPacket& packet) override;
  TunnelResult<TryWrite> end_run() override {
    wake_reader();
    return TryWrite::Written;
  }

  const RingId& id() const { return id_; }

 private:
  void release();
  // The push of try_send and try_write: WouldBlock leaves the packet as it was.
  TunnelResult<TryWrite> push_if_room(ZCPacket& packet, Wake wake);

  RingId id_;
  std::shared_ptr<detail::RingState> state_;
  bool unwoken_ = false;  // pushed with Wake::Later since the last wake
};

class RingStream : public ZCPacketStream {
 public:
  // Takes the reading half; taking it twice is fatal.
  explicit RingStream(const std::shared_ptr<RingTunnel>& ring);
  ~RingStream() override;

  asio::awaitable<std::optional<TunnelResult<ZCPacket>>> next() override;
  // A queued packet without waiting, for draining a batch; none when empty.
  // A writer waiting for room is woken when the drain ends (the ring is
  // empty, or next() is called) or every kWakeWriterEvery packets.
  std::optional<ZCPacket> try_next() override;
  static constexpr size_t kWakeWriterEvery = 32;

  const RingId& id() const { return id_; }
  size_t len() const;
  // RingStream { id: ..., len: 5, cap: 128 }
  std::string debug_string() const;

 private:
  void wake_writer();

  RingId id_;
  std::shared_ptr<detail::RingState> state_;
  size_t unwoken_ = 0;  // packets taken by try_next since the writer was last woken
};

}  // namespace tessarin::tunnel
