// A bounded queue in front of a tunnel's sink: any number of producers send on
// one tunnel at once, and one task writes their packets to the sink in
// batches with one flush per batch. A producer that finds nothing queued and
// no write running writes to the sink itself when the transport takes the
// packet without waiting: an idle tunnel sends without waking the task. The
// stream half goes to the owner as is.
//
// Lifetime: the forward task is owned by the MpscTunnel and cancelled when it
// is destroyed; senders may outlive it (their sends then fail).
// Thread-safety: senders may be used from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "async/channel.h"
#include "async/clock.h"
#include "async/task_set.h"
#include "async/write_through.h"
#include "tunnel/tunnel.h"

namespace tessarin::tunnel {

inline constexpr size_t kMpscQueueCapacity = 256;
// Slots that data never takes, so keep-alives, RPC and route sync still get
// through while data fills the queue.
inline constexpr size_t kMpscControlReserve = 64;

enum class Lane : uint8_t { Data, Control };
// Packets written between two flushes at most, so a busy producer cannot
// keep one forward step (and its time-out) running forever.
inline constexpr size_t kMpscMaxBatch = 32;
inline constexpr std::chrono::seconds kMpscCloseSinkTimeout{5};

// The bounded queue, and who writes to the sink. Closing it (close(), then
// drain()) fails waiting and later sends and drops what is queued; sends
// start under its lock, so none can slip past a close.
using MpscQueue = async::WriteThroughQueue<ZCPacket, ZCPacketSink>;

class MpscTunnelSender {
 public:
  // Waits for room; a general "send error" once the forward task has stopped
  // (the packet is dropped then).
  asio::awaitable<TunnelResult<void>> send(ZCPacket packet);
  // Never waits: BufferFull when the lane has no room, and the packet is
  // dropped (the newest goes, so what is queued keeps its order). Data may
  // use the capacity less the control reserve, control all of it.
  TunnelResult<void> try_send(ZCPacket packet, Lane lane);
  // try_send for each packet of `run` in order, with one wake-up of the
  // sink's reader for the run and one lock of the queue. What finds no room
  // (the run's tail, once the lane is full) is counted and stays in `run`,
  // unsent. An error ends the run.
  struct RunRefused {
    size_t packets = 0;
    size_t bytes = 0;
  };
  TunnelResult<RunRefused> try_send_run(std::span<ZCPacket> run, Lane lane);

 private:
  friend class MpscTunnel;
  explicit MpscTunnelSender(std::shared_ptr<MpscQueue> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<MpscQueue> ch_;
};

class MpscTunnel {
 public:
  struct Options {
    std::optional<async::Duration> send_timeout;
    std::shared_ptr<async::Clock> clock = async::system_clock();
    // Packets queued at most; more than the control reserve.
    size_t capacity = kMpscQueueCapacity;
  };

  // Splits `tunnel` and starts the forward task on `ex`.
  MpscTunnel(asio::any_io_executor ex, TunnelPtr tunnel, Options options);
  ~MpscTunnel();
  MpscTunnel(const MpscTunnel&) = delete;
  // Ends the forward task; later sends fail. Idempotent.
  void stop();
  MpscTunnel& operator=(const MpscTunnel&) = delete;

  // The stream half, once; null afterwards.
  StreamPtr take_stream() { return std::move(stream_); }
  MpscTunnelSender new_sender() { return MpscTunnelSender(ch_); }
  std::optional<TunnelInfo> info() const { return info_; }

 private:
  std::shared_ptr<MpscQueue> ch_;
  TunnelPtr tunnel_;  // kept for what the transport ties to its lifetime
  StreamPtr stream_;
  std::optional<TunnelInfo> info_;
  async::TaskSet tasks_;
};

}  // namespace tessarin::tunnel
