// A connection's receive loop:
//   1. read the next packet (or the stream's end or error), then the packets
//      the stream already holds, without waiting: one batch; the packets that
//      came during the handshake first;
//   2. a packet without a peer header ends the loop (after the batch so far);
//   3. a repeat of the handshake message this side answered last (its
//      answer was lost on a UDP tunnel): the same answer again, until the
//      peer shows it is done; any other handshake message is dropped;
//      Ping: answer with the same packet as Pong on the same connection;
//      Pong: publish to the pinger; anything else joins the batch for the
//      packet hub, whose receive step runs here, on this thread, on the
//      whole batch (the inbox's channel only until the hub has set its
//      receiver);
//   4. charge the receive limiter per packet; one it has no tokens for ends
//      the batch, and the loop waits for them once the batch is handed on,
//      which paces the next read;
//   5. at the end, fire the connection's close notification.
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/log_span.h"
#include "peers/conn/handshake_common.h"
#include "peers/core/packet_kinds.h"

namespace tessarin::peers {

TESSARIN_LOGGER("tessarin::peers::peer_conn")

namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

std::shared_ptr<node::TokenBucket> choose_limiter(const node::GlobalCtx& ctx, const std::string& network) {
  const auto flags = ctx.get_flags();
  auto bucket = [&](const std::string& name, uint64_t bps) {
    pb::common::LimiterConfig cfg;
    cfg.bps = bps;
    return ctx.get_token_bucket_manager()->get_or_create(name, node::token_bucket_params(cfg));
  };
  if (network != ctx.get_network_identity().network_name && flags.foreign_relay_bps_limit != kNoLimit) {
    return bucket(network + ":recv", flags.foreign_relay_bps_limit);
  }
  if (flags.instance_recv_bps_limit != kNoLimit) return bucket("instance:recv", flags.instance_recv_bps_limit);
  return nullptr;
}

// Waits until the bucket gave `n` tokens; a charge above the bucket's
// capacity is cut to it, so one large packet cannot stall the loop forever.
boost::asio::awaitable<void> charge(node::TokenBucket& bucket, async::Clock& clock, uint64_t n) {
  n = std::min(n, bucket.params().capacity);
  while (!bucket.try_consume(n)) co_await clock.sleep_for(bucket.params().refill_period);
}

// The read was aborted because this side closed the connection (its pinger
// gave up on it, or the node stops): the loop's normal end.
bool closed_here(const tunnel::TunnelError& e) {
  const auto* io = e.get_if<tunnel::TunnelError::IOError>();
  return io && io->code == std::errc::operation_canceled;
}

// A peer that stops or is killed resets its end: worth a warning, not an
// error.
spdlog::level::level_enum recv_error_level(const tunnel::TunnelError& e) {
  if (closed_here(e)) return spdlog::level::info;
  return e.peer_went_away() ? spdlog::level::warn : spdlog::level::err;
}

struct LoopParts {
  tunnel::StreamPtr stream;
  std::deque<tunnel::ZCPacket> early;
  PacketRecvChan chan;
  std::shared_ptr<node::TokenBucket> limiter;
  tunnel::MpscTunnelSender sink;
  async::Broadcast<CtrlPacket> ctrl;
  std::shared_ptr<CloseNotifier> notifier;
  std::shared_ptr<node::GlobalCtx> ctx;
  PeerConnInfo info;
  HandshakeResend resend;
  std::shared_ptr<Throughput> throughput;
};

boost::asio::awaitable<void> recv_loop(LoopParts p);

}  // namespace

boost::asio::awaitable<void> PeerConn::start_recv_loop(PacketRecvChan packet_recv_chan) {
  tunnel::StreamPtr stream;
  std::deque<tunnel::ZCPacket> early;
  HandshakeResend resend;
  {
    auto guard = co_await stream_mu_->lock();
    stream = std::move(stream_);
    early = std::move(early_);
    resend = std::move(resend_);
  }
  if (!stream) {
    logger().error("peer conn recv loop started without a stream");
    signal_closed();
    co_return;
  }
  auto info = get_conn_info();
  auto limiter = choose_limiter(*deps_.ctx, info.network_name);
  tasks_.spawn(recv_loop(LoopParts{std::move(stream), std::move(early), std::move(packet_recv_chan), std::move(limiter), sink_,
                                   ctrl_resp_sender_, close_notifier_, deps_.ctx, std::move(info),
                                   std::move(resend), throughput_}),
               "peer conn recv loop");
}

namespace {

// What the loop holds between reads, and its steps that never wait.
struct RecvLoop {
  explicit RecvLoop(LoopParts parts) : p(std::move(parts)) { batch.reserve(kInboxBatch); }

  bool take(tunnel::ZCPacket packet);
  void answer_ping(tunnel::ZCPacket packet, size_t len);
  bool pay(size_t len);
  std::optional<tunnel::ZCPacket> ready();

  LoopParts p;
  std::optional<tunnel::TunnelError> result;
  // Kept across batches: a steady reader allocates nothing here.
  std::vector<tunnel::ZCPacket> batch;
  // Tokens the limiter could not give for the batch's last packet.
  size_t owed = 0;
};

// Step 3 for one packet; false: it has no peer header, and the loop ends.
bool RecvLoop::take(tunnel::ZCPacket packet) {
  const size_t len = packet.size();
  auto h = packet.mut_peer_manager_header();
  if (!h) {
    logger().error("unexpected packet: {}, cannot decode peer manager hdr", packet.debug_string());
    // A header-less packet is malformed input: end with an error, not success.
    result = tunnel::TunnelError::invalid_packet("cannot decode peer manager hdr");
    return false;
  }
  const auto type = tunnel::PacketType(h->packet_type());
  if (p.resend.active()) [[unlikely]] {
    if (auto again = p.resend.reanswer(packet, p.ctx->clock()->now())) {
      const size_t again_len = again->size();
      if (p.sink.try_send(std::move(*again), tunnel::Lane::Control)) {
        count_control_tx(*p.ctx, p.info.network_name, again_len);
      }
      return true;
    }
    if (!is_handshake_type(h->packet_type())) p.resend.on_peer_done();
  }
  if (is_handshake_type(h->packet_type())) [[unlikely]] {
    // A late repeat of a handshake message: nothing for the hub.
    logger().trace("drop handshake packet type {} after the handshake", h->packet_type());
    return true;
  }
  if (type == tunnel::PacketType::Ping) {
    answer_ping(std::move(packet), len);
  } else if (type == tunnel::PacketType::Pong) {
    count_control_rx(*p.ctx, p.info.network_name, len);
    if (p.ctrl.send(std::make_shared<const tunnel::ZCPacket>(std::move(packet))) == 0) {
      // A Pong after its ping timed out (loss, delay): nobody waits for it.
      logger().debug("peer conn send ctrl resp error, e: no receiver");
    }
  } else {
    batch.push_back(std::move(packet));
  }
  return true;
}

void RecvLoop::answer_ping(tunnel::ZCPacket packet, size_t len) {
  count_control_rx(*p.ctx, p.info.network_name, len);
  packet.mut_peer_manager_header()->set_packet_type(tunnel::PacketType::Pong);
  if (auto r = p.sink.try_send(std::move(packet), tunnel::Lane::Control); r) {
    p.throughput->record_answer_tx();
    count_control_tx(*p.ctx, p.info.network_name, len);
  } else {
    // A full or closing connection loses the pong like any packet; the far
    // pinger copes.
    logger().debug("peer conn send req error, e: {}", r.error());
  }
}

// Step 4 without waiting: false when the limiter has no tokens for `len`
// now; the batch then ends, and the loop waits for them (`owed`) after
// handing it on, as it would after that one packet.
bool RecvLoop::pay(size_t len) {
  if (!p.limiter) return true;
  if (p.limiter->try_consume(std::min<uint64_t>(len, p.limiter->params().capacity))) return true;
  owed = len;
  return false;
}

// A packet that is already here: one from the handshake, else one the
// stream holds.
std::optional<tunnel::ZCPacket> RecvLoop::ready() {
  if (p.early.empty()) return p.stream->try_next();
  std::optional<tunnel::ZCPacket> packet(std::move(p.early.front()));
  p.early.pop_front();
  return packet;
}

// Holds no reference to the connection: it owns what it uses and ends
// with the connection's task set.
boost::asio::awaitable<void> recv_loop(LoopParts parts) {
  RecvLoop loop(std::move(parts));
  auto& [stream, early, chan, limiter, sink, ctrl, notifier, ctx, info, resend, throughput] = loop.p;
  const log::Span span(logger(), spdlog::level::info, "peer conn recv loop",
                       [&] { return "conn_info=" + info.debug_string(); });
  logger().info("start recving peer conn packet, conn_info: {}", info.debug_string());
  auto& batch = loop.batch;
  for (bool more = true; more;) {
    std::optional<tunnel::ZCPacket> first;
    if (!early.empty()) {
      first = loop.ready();
    } else {
      auto item = co_await stream->next();
      if (!item) break;
      if (!*item) {
        logger().log(recv_error_level(item->error()), "peer conn recv error, error: {}", item->error());
        loop.result = item->error();
        break;
      }
      first.emplace(std::move(**item));
    }
    tunnel::release_packets(batch);
    loop.owed = 0;
    // Steps 1, 3 and 4 for each packet the stream holds, up to a batch.
    auto step = [&](tunnel::ZCPacket packet) {
      const size_t len = packet.size();
      more = loop.take(std::move(packet));
      return more && loop.pay(len);
    };
    bool gather = step(std::move(*first));
    for (size_t n = 1; gather && n < kInboxBatch; ++n) {
      auto next = loop.ready();
      if (!next) break;
      gather = step(std::move(*next));
    }
    if (!batch.empty()) {
      if (auto receiver = chan->receiver()) {
        co_await (*receiver)(batch);
      } else {
        for (auto& packet : batch) {
          if (!(co_await chan->send(std::move(packet)))) {
            more = false;
            break;
          }
        }
      }
    }
    if (more && loop.owed > 0) co_await charge(*limiter, *ctx->clock(), loop.owed);
  }
  if (loop.result) {
    logger().info("end recving peer conn packet, result: {}", loop.result->to_string());
  } else {
    logger().info("end recving peer conn packet");
  }
  notifier->notify();
}

}  // namespace

}  // namespace tessarin::peers
