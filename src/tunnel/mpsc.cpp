#include "tunnel/mpsc.h"

#include <algorithm>

#include "async/errors.h"
#include "async/timeout.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::tunnel::mpsc")

namespace tessarin::tunnel {
namespace {

using Queue = MpscQueue;

std::optional<ZCPacket> try_recv(Queue& q) {
  auto r = q.ch.try_recv();
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The next queued packet; nullopt once the queue is closed or the task is
// cancelled (both end the forward loop the same way).
asio::awaitable<std::optional<ZCPacket>> recv(Queue& q) {
  try {
    auto r = co_await q.ch.recv();
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  } catch (const boost::system::system_error& e) {
    if (!async::is_cancellation(e)) throw;
  }
  co_return std::nullopt;
}

// Feeds `first` and what is already queued (at most a batch), then flushes once.
asio::awaitable<TunnelResult<void>> forward_step(ZCPacketSink& sink, Queue& queue, ZCPacket first) {
  auto r = co_await sink.feed(std::move(first));
  if (!r) co_return r;
  for (size_t n = 1; n < kMpscMaxBatch; ++n) {
    auto next = try_recv(queue);
    if (!next) break;
    auto fed = co_await sink.feed(std::move(*next));
    if (!fed) {
      logger().error("feed error, e: {}", fed.error().debug_string());
      co_return fed;
    }
  }
  co_return co_await sink.flush();
}

// Nullopt when the queue closed or the task was cancelled: the tunnel was
// dropped, which is no error.
asio::awaitable<std::optional<TunnelError>> forward_loop(ZCPacketSink& sink, Queue& queue,
                                                         MpscTunnel::Options& opts) {
  for (;;) {
    auto received = co_await recv(queue);
    if (!received) co_return std::nullopt;
    ZCPacket first = std::move(*received);
    if (!opts.send_timeout) {
      auto r = co_await forward_step(sink, queue, std::move(first));
      if (!r) co_return r.error();
      continue;
    }
    auto timed = co_await async::with_timeout(*opts.clock, forward_step(sink, queue, std::move(first)),
                                              *opts.send_timeout);
    if (!timed) {
      TunnelError e = TunnelError::Timeout{};
      logger().error("forward timeout, e: {}", e.debug_string());
      co_return e;
    }
    if (!*timed) {
      logger().error("forward error, e: {}", timed->error().debug_string());
      co_return timed->error();
    }
  }
}

asio::awaitable<void> forward_task(SinkPtr sink, std::shared_ptr<Queue> queue, MpscTunnel::Options opts) {
  auto e = co_await forward_loop(*sink, *queue, opts);
  if (e)
    logger().error("forward error, e: {}", e->debug_string());
  else
    logger().debug("forward error, e: {}", TunnelError::general(Error("recv error")).debug_string());
  queue->close();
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
  bool sent = false;
  try {
    sent = (co_await ch_->ch.send(std::move(packet))).has_value();
  } catch (const boost::system::system_error& e) {
    if (!async::is_cancellation(e)) throw;
  }
  if (!sent) co_return tunnel_error(TunnelError::general(Error("send error")));
  co_return TunnelResult<void>{};
}

TunnelResult<void> MpscTunnelSender::try_send(ZCPacket packet, Lane lane) {
  const size_t cap = ch_->capacity;
  const size_t limit = lane == Lane::Data ? cap - kMpscControlReserve : cap;
  auto r = ch_->ch.try_send_within(std::move(packet), limit);
  if (r) return {};
  if (r.error().code == async::Errc::full) return tunnel_error(TunnelError::BufferFull{});
  return tunnel_error(TunnelError::general(Error("send error")));
}

MpscTunnel::MpscTunnel(asio::any_io_executor ex, TunnelPtr tunnel, Options options)
    : ch_(std::make_shared<MpscQueue>(std::max(options.capacity, kMpscControlReserve + 1))),
      tunnel_(std::move(tunnel)),
      tasks_(ex) {
  info_ = tunnel_->info();
  auto [stream, sink] = tunnel_->split();
  stream_ = std::move(stream);
  tasks_.spawn(forward_task(std::move(sink), ch_, std::move(options)), "mpsc forward");
}

MpscTunnel::~MpscTunnel() { stop(); }

void MpscTunnel::stop() {
  tasks_.stop();
  // Senders that outlive us fail instead of queueing into nothing.
  ch_->close();
}

void MpscQueue::close() {
  ch.close();
  while (ch.try_recv()) {
  }
}

}  // namespace tessarin::tunnel
