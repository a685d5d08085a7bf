#include "tunnel/mpsc.h"

#include <algorithm>

#include "async/errors.h"
#include "async/timeout.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::tunnel::mpsc")

namespace tessarin::tunnel {
namespace {

using Queue = MpscQueue;
using TryWrite = ZCPacketSink::TryWrite;

// How many queued packets a lane may fill: data leaves the control reserve.
size_t lane_limit(const Queue& q, Lane lane) {
  return lane == Lane::Data ? q.capacity() - kMpscControlReserve : q.capacity();
}

// A queued packet without bytes: a direct write left bytes in the sink, and
// the forward task flushes them.
bool is_flush_mark(const ZCPacket& p) { return p.size() == 0; }

// The next queued packet with the sink taken for it; nullopt once the queue
// is closed or the task is cancelled (both end the forward loop the same
// way).
asio::awaitable<std::optional<ZCPacket>> next(Queue& q) {
  try {
    co_return co_await q.next();
  } catch (const boost::system::system_error& e) {
    if (!async::is_cancellation(e)) throw;
  }
  co_return std::nullopt;
}

void close_queue(Queue& q) {
  q.close();
  q.drain();
}

// Gives the sink back after a direct write that ended with `r`. False: the
// packet is untouched and goes to the queue. A failed write ends the
// tunnel, as in the forward task.
Result<bool, TunnelError> end_direct(Queue& q, const TunnelResult<TryWrite>& r) {
  auto lock = q.lock();
  q.end_direct_locked();
  if (!r) {
    lock.unlock();
    if (r.error().peer_went_away())
      logger().warn("direct write error, e: {}", r.error().debug_string());
    else if (r.error().normal_end())  // the tunnel was shut under the write
      logger().debug("direct write error, e: {}", r.error().debug_string());
    else
      logger().error("direct write error, e: {}", r.error().debug_string());
    close_queue(q);
    return std::unexpected(r.error());
  }
  switch (*r) {
    case TryWrite::WouldBlock:
      return false;
    case TryWrite::Written:
      return true;
    case TryWrite::Held:
      // A full queue has packets, whose flush takes the held bytes along.
      if (q.channel().try_send(ZCPacket())) q.add_pending_locked(1);
      return true;
  }
  return true;
}

// Writes `packet` to the idle sink; as end_direct.
Result<bool, TunnelError> write_direct(Queue& q, ZCPacketSink& sink, ZCPacket& packet) {
  return end_direct(q, sink.try_write(packet));
}

// Feeds `first` and what is already queued (at most a batch, taken under one
// lock into `batch`), then flushes once. `taken` counts the packets taken
// from the queue.
asio::awaitable<TunnelResult<void>> forward_step(ZCPacketSink& sink, Queue& queue, ZCPacket first,
                                                 std::vector<ZCPacket>& batch, size_t& taken) {
  batch.clear();
  batch.push_back(std::move(first));
  queue.channel().try_recv_many(batch, kMpscMaxBatch - 1);
  taken = batch.size();
  for (size_t i = 0; i < batch.size(); ++i) {
    if (is_flush_mark(batch[i])) continue;
    auto fed = co_await sink.feed(std::move(batch[i]));
    if (!fed) {
      // The forward task logs the end as well, at its level: a peer that
      // reset mid-batch is no error.
      if (i > 0 && !fed.error().normal_end()) logger().error("feed error, e: {}", fed.error().debug_string());
      co_return fed;
    }
  }
  batch.clear();
  co_return co_await sink.flush();
}

// A sink shut down is the tunnel's other half going away, as when a dead
// connection is closed: the normal end of the tunnel, not an error. A peer
// that stops or is killed resets its end: worth a warning, not an error.
void log_forward_error(const TunnelError& e) {
  if (e.kind() == TunnelError::Kind::Shutdown)
    logger().info("forward error, e: {}", e.debug_string());
  else if (e.peer_went_away())
    logger().warn("forward error, e: {}", e.debug_string());
  else
    logger().error("forward error, e: {}", e.debug_string());
}

// Nullopt when the queue closed or the task was cancelled: the tunnel was
// dropped, which is no error.
asio::awaitable<std::optional<TunnelError>> forward_loop(ZCPacketSink& sink, Queue& queue,
                                                         MpscTunnel::Options& opts) {
  std::vector<ZCPacket> batch;
  batch.reserve(kMpscMaxBatch);
  for (;;) {
    auto received = co_await next(queue);
    if (!received) co_return std::nullopt;
    ZCPacket first = std::move(*received);
    size_t taken = 0;
    if (!opts.send_timeout) {
      auto r = co_await forward_step(sink, queue, std::move(first), batch, taken);
      if (!r) co_return r.error();
      queue.release(taken);
      continue;
    }
    auto timed = co_await async::with_timeout(*opts.clock, forward_step(sink, queue, std::move(first), batch, taken),
                                              *opts.send_timeout);
    if (!timed) {
      TunnelError e = TunnelError::Timeout{};
      logger().error("forward timeout, e: {}", e.debug_string());
      co_return e;
    }
    if (!*timed) {
      log_forward_error(timed->error());
      co_return timed->error();
    }
    queue.release(taken);
  }
}

asio::awaitable<void> forward_task(std::shared_ptr<ZCPacketSink> sink, std::shared_ptr<Queue> queue,
                                   MpscTunnel::Options opts) {
  auto e = co_await forward_loop(*sink, *queue, opts);
  if (e)
    log_forward_error(*e);
  else
    logger().debug("forward error, e: {}", TunnelError::general(Error("recv error")).debug_string());
  close_queue(*queue);
  // A producer may still be in its direct write (none starts after close).
  if (!e) co_await queue->take_sink();
  auto closed = co_await async::with_timeout(*opts.clock, sink->close(), kMpscCloseSinkTimeout);
  if (!closed) {
    logger().warn("mpsc close sink, close_ret: Elapsed");
  } else if (!*closed) {
    logger().warn("mpsc close sink, close_ret: Err({})", closed->error().debug_string());
  } else {
    logger().debug("mpsc close sink, close_ret: Ok(())");
  }
}

}  // namespace

asio::awaitable<TunnelResult<void>> MpscTunnelSender::send(ZCPacket packet) {
  auto& q = *ch_;
  std::shared_ptr<ZCPacketSink> sink;
  {
    auto lock = q.lock();
    sink = q.claim_direct_locked();
    if (!sink) q.add_pending_locked(1);
  }
  if (sink) {
    auto done = write_direct(q, *sink, packet);
    if (!done) co_return tunnel_error(TunnelError::general(Error("send error")));
    if (*done) co_return TunnelResult<void>{};
    auto relock = q.lock();
    q.add_pending_locked(1);
  }
  bool sent = false;
  try {
    sent = (co_await q.channel().send(std::move(packet))).has_value();
  } catch (const boost::system::system_error& e) {
    if (!async::is_cancellation(e)) throw;
  }
  if (!sent) {
    q.forget(1);
    co_return tunnel_error(TunnelError::general(Error("send error")));
  }
  co_return TunnelResult<void>{};
}

TunnelResult<void> MpscTunnelSender::try_send(ZCPacket packet, Lane lane) {
  auto& q = *ch_;
  auto lock = q.lock();
  if (auto sink = q.claim_direct_locked()) {
    lock.unlock();
    auto done = write_direct(q, *sink, packet);
    if (!done) return tunnel_error(TunnelError::general(Error("send error")));
    if (*done) return {};
    lock.lock();
  }
  auto r = q.channel().try_send_within(std::move(packet), lane_limit(q, lane));
  if (r) {
    q.add_pending_locked(1);
    return {};
  }
  if (r.error().code == async::Errc::full) return tunnel_error(TunnelError::BufferFull{});
  return tunnel_error(TunnelError::general(Error("send error")));
}

TunnelResult<MpscTunnelSender::RunRefused> MpscTunnelSender::try_send_run(std::span<ZCPacket> run, Lane lane) {
  auto& q = *ch_;
  size_t i = 0;
  auto lock = q.lock();
  if (auto sink = q.claim_direct_locked()) {
    lock.unlock();
    TunnelResult<TryWrite> r = TryWrite::Written;
    for (; i < run.size(); ++i) {
      r = sink->try_write_in_run(run[i]);
      if (!r || *r != TryWrite::Written) break;
    }
    // The run's last packet the sink took but holds; a WouldBlock one is
    // untouched and goes to the queue.
    const bool stopped_held = i < run.size() && r && *r == TryWrite::Held;
    // What the sink gathered may still wait there: then the forward task
    // flushes it before anything queued below.
    const auto ended = sink->end_run();
    TunnelResult<TryWrite> last = r;
    if (last && !ended) {
      last = ended;
    } else if (last && (*last == TryWrite::Held || *ended == TryWrite::Held)) {
      last = TryWrite::Held;
    }
    auto done = end_direct(q, last);
    if (!done) return tunnel_error(TunnelError::general(Error("send error")));
    if (stopped_held) ++i;
    lock.lock();
  }
  RunRefused refused;
  if (i == run.size()) return refused;
  auto queued = q.channel().try_send_many_within(run.subspan(i), lane_limit(q, lane));
  if (!queued) return tunnel_error(TunnelError::general(Error("send error")));
  q.add_pending_locked(*queued);
  for (i += *queued; i < run.size(); ++i) {
    ++refused.packets;
    refused.bytes += run[i].size();
  }
  return refused;
}

MpscTunnel::MpscTunnel(asio::any_io_executor ex, TunnelPtr tunnel, Options options)
    : ch_(std::make_shared<MpscQueue>(std::max(options.capacity, kMpscControlReserve + 1))),
      tunnel_(std::move(tunnel)),
      tasks_(ex) {
  info_ = tunnel_->info();
  auto [stream, sink] = tunnel_->split();
  stream_ = std::move(stream);
  std::shared_ptr<ZCPacketSink> shared(std::move(sink));
  if (shared->writes_without_wait()) ch_->attach(shared);
  tasks_.spawn(forward_task(std::move(shared), ch_, std::move(options)), "mpsc forward");
}

MpscTunnel::~MpscTunnel() { stop(); }

void MpscTunnel::stop() {
  tasks_.stop();
  // Senders that outlive us fail instead of queueing into nothing.
  close_queue(*ch_);
}

}  // namespace tessarin::tunnel
