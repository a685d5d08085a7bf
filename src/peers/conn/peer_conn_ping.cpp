#include "peers/conn/peer_conn_ping.h"

#include <algorithm>
#include <random>
#include <utility>


#include <fmt/format.h>

#include "async/channel.h"
#include "async/notifier.h"
#include "async/task_set.h"
#include "base/byte_order.h"
#include "base/log.h"
#include "base/log_span.h"
#include "peers/machines/conn_liveness.h"
#include "peers/conn/peer_conn.h"

TESSARIN_LOGGER("tessarin::peers::peer_conn_ping")

namespace tessarin::peers {
namespace asio = boost::asio;

namespace {

constexpr int kQuietSamplesBeforeRest = 4;
constexpr uint64_t kMaxRestTicks = 7;

using ResultChan = async::Channel<PingResult>;
// Holds one token per ping task in flight.
using PingSlots = async::Channel<bool>;

// The exit record belongs to the connection's log target.
spdlog::logger& exit_logger() {
  static const auto l = log::get("tessarin::peers::peer_conn");
  return *l;
}

asio::awaitable<PingResult> pingpong_once(PingerParams& p, uint32_t seq) {
  auto pongs = p.link->subscribe_pongs();  // before sending: the Pong may come back at once
  auto sent = co_await p.link->send_ping(seq);
  if (!sent) co_return PingResult::failure(sent.error().text());
  p.control_bytes_tx.add(*sent);
  p.control_packets_tx.add(1);
  const auto start = p.clock->now();
  const auto deadline = start + kPongTimeout;
  for (;;) {
    auto r = co_await pongs->recv_until(*p.clock, deadline);
    if (!r) {
      auto out = PingResult::failure(
          r.error().code == async::Errc::timed_out ? std::string("wait ping response timeout")
          : r.error().code == async::Errc::lagged
              ? fmt::format("wait ping response error: Lagged({})", r.error().lagged)
              : std::string("wait ping response error: Closed"));
      logger().trace("wait ping response done resp={}", out.error);
      co_return out;
    }
    if (*r == seq) {
      const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(p.clock->now() - start);
      logger().trace("wait ping response done resp=Ok({}us)", rtt.count());
      co_return PingResult::success(static_cast<uint64_t>(rtt.count()));
    }
  }
}

asio::awaitable<void> ping_task(PingerParams p, uint32_t seq, std::shared_ptr<ResultChan> results,
                                std::shared_ptr<PingSlots> slots) {
  auto result = co_await pingpong_once(p, seq);
  (void)slots->try_recv();
  if (!(co_await results->send(std::move(result)))) logger().info("pingpong task send result error, exit..");
}

// Sleeps through the ticks that would only be counted (idle_ticks): until
// the first that may ping, or until the connection sends or receives, a
// packet of the peer does not open or a ping result comes in. The ticks
// that passed meanwhile are counted as they would have run, on counters
// that had not changed; returns the time of the last one (the loop's next
// tick follows it). A packet that races the arming may go unseen by the
// wake (its writer reads the flag without a fence): no rest is longer than
// kMaxRestTicks, so such a packet is looked at within 8 ticks. A quiet
// connection thus costs a wake-up per ping or per 8 s, not one per tick.
asio::awaitable<async::TimePoint> rest(const PingerParams& p, PingIntervalController& pace, const async::TaskSet& pings,
                                       const ArmedWake& results_seen, async::TimePoint last_tick) {
  const auto& traffic = p.throughput->traffic_wake();
  const auto& unopened = p.evidence->unopened.wake;
  traffic.arm();
  unopened.arm();
  results_seen.arm();
  const uint64_t n = pings.running() == 0
                         ? std::min(pace.idle_ticks(p.throughput->values(), p.evidence->unopened.load()), kMaxRestTicks)
                         : 0;
  if (n > 0) {
    (void)co_await async::notified_any(*p.clock, last_tick + static_cast<int64_t>(n + 1) * kPingInterval,
                                       {&traffic.notifier(), &unopened.notifier(), &results_seen.notifier()});
  }
  traffic.disarm();
  unopened.disarm();
  results_seen.disarm();
  const auto passed = (p.clock->now() - last_tick) / kPingInterval;
  const uint64_t skipped = std::min<uint64_t>(n, passed > 0 ? static_cast<uint64_t>(passed) : 0);
  pace.skip_ticks(skipped);
  co_return last_tick + static_cast<int64_t>(skipped) * kPingInterval;
}

asio::awaitable<void> controller(PingerParams p, std::shared_ptr<ResultChan> results,
                                 std::shared_ptr<const std::atomic<uint32_t>> loss_counter,
                                 std::shared_ptr<const std::atomic<bool>> stop,
                                 std::shared_ptr<const ArmedWake> results_seen) {
  const log::Span span(logger(), spdlog::level::info, "pingpong_controller",
                       [&] { return fmt::format("my_node_id={} peer_id={}", p.my_peer_id, p.peer_id); });
  auto ex = co_await asio::this_coro::executor;
  async::TaskSet pings(ex);
  auto slots = std::make_shared<PingSlots>(kMaxPingTasks);
  PingIntervalController pace(p.throughput->values(), loss_counter, p.seed);
  uint32_t seq = 0;
  // On the clock's grid, as are all the ticks after it (whole seconds on).
  auto next_tick = p.clock->coalesced(p.clock->now());
  // Rests only after a tick that found the counters as the one before: a
  // connection with traffic every second would wake it at every packet.
  auto seen = p.throughput->values();
  for (;; next_tick += kPingInterval) {
    co_await p.clock->sleep_until(next_tick);  // missed ticks come back to back
    if (stop->load()) co_return;
    (void)co_await slots->send(true);  // at most 6 ping tasks at once
    pings.reap();
    const auto now = p.throughput->values();
    const bool quiet = std::exchange(seen, now) == now;
    if (!pace.tick(now, p.evidence->unopened.load(std::memory_order_relaxed))) {
      (void)slots->try_recv();
      if (quiet) next_tick = co_await rest(p, pace, pings, *results_seen, next_tick);
      continue;
    }
    logger().debug("pingpong controller send pingpong task, seq: {}, node_id: {}, controller: {}", seq,
                   p.my_peer_id, pace.debug_string());
    pings.spawn(ping_task(p, seq, results, slots), "pingpong_once");
    ++seq;  // wraps
  }
}

tunnel::ZCPacket ping_packet(const PingerHandles& h, uint32_t seq) {
  uint8_t payload[4];
  store_u32_le(payload, seq);
  auto packet = tunnel::ZCPacket::new_with_payload(payload);
  packet.fill_peer_manager_hdr(h.my_peer_id, h.peer_id, tunnel::PacketType::Ping);
  return packet;
}

// Pings over a connection's own queue; Pongs from its control channel.
class ConnPingLink final : public PingLink {
 public:
  explicit ConnPingLink(PingerHandles h) : h_(std::move(h)) {}

  asio::awaitable<Result<size_t>> send_ping(uint32_t seq) override {
    auto packet = ping_packet(h_, seq);
    const size_t len = packet.size();
    auto r = co_await h_.sink.send(std::move(packet));
    if (!r) co_return make_error(r.error().to_string());
    co_return len;
  }

  std::unique_ptr<PongReceiver> subscribe_pongs() override {
    return std::make_unique<Receiver>(h_.ctrl_resp_sender.subscribe());
  }

 private:
  class Receiver final : public PongReceiver {
   public:
    explicit Receiver(async::Broadcast<CtrlPacket>::Receiver rx) : rx_(std::move(rx)) {}
    asio::awaitable<async::AsyncResult<std::optional<uint32_t>>> recv_until(async::Clock& clock,
                                                                            async::TimePoint deadline) override {
      auto r = co_await rx_.recv_until(clock, deadline);
      if (!r) co_return std::unexpected(r.error());
      const auto& pkt = **r;
      const auto body = pkt.payload();
      if (body.size() < 4) co_return std::optional<uint32_t>();  // can never match a ping
      co_return std::optional<uint32_t>(load_u32_le(body.data()));
    }

   private:
    async::Broadcast<CtrlPacket>::Receiver rx_;
  };
  PingerHandles h_;
};

asio::awaitable<void> run_pinger(std::shared_ptr<PeerConnPinger> pinger, std::shared_ptr<PeerSession> session,
                                 std::shared_ptr<CloseNotifier> notifier) {
  const auto exit = co_await pinger->run();
  if (exit == PingerExit::SessionDead && session) {
    logger().warn("peer session stopped opening packets, next handshake starts afresh pingpong={}",
                  pinger->debug_string());
    session->dg().mark_unusable();  // closes every connection of the session
  }
  notifier->notify();
}

// The watcher's rest: until the connection sends (the caller armed the
// wake and saw nothing sent since), at most kLivenessRest.
asio::awaitable<void> rest_until_send(Throughput& throughput, async::Clock& clock) {
  (void)co_await async::notified_any(clock, clock.coalesced(clock.now() + kLivenessRest), {&throughput.tx_wake()});
}

// One liveness probe; false when the queue had no room. Never waits: a full
// queue says enough about the link already.
bool send_probe(PingerHandles& h, uint32_t seq, node::Counter& bytes_tx, node::Counter& packets_tx) {
  auto packet = ping_packet(h, seq);
  const size_t len = packet.size();
  if (!h.sink.try_send(std::move(packet), tunnel::Lane::Control)) return false;
  bytes_tx.add(len);
  packets_tx.add(1);
  return true;
}

// Samples the connection every liveness tick (conn_liveness.h): sends the
// probes and keeps the stale flag. A UDP connection is closed once dead:
// nothing else would tell, while a stream transport fails its writes. While
// nothing awaits an answer the watcher rests until the connection sends.
asio::awaitable<void> watch_liveness(PingerHandles h, std::shared_ptr<async::Clock> clock, node::Counter bytes_tx,
                                     node::Counter packets_tx) {
  const bool close_when_dead = h.tunnel_type == "udp";
  auto& throughput = *h.throughput;
  // Neither the watcher's own probes nor the answers (Pongs to the peer's
  // pings, replies to its calls) ask for anything: a reply that called for
  // a probe would make every call cost a Ping and a Pong more, and, counted
  // as sends, an answered probe would call for the next one, and the two
  // ends' watchers would keep each other probing for ever. One still queued makes the difference dip for a
  // moment; the count never goes back.
  uint64_t probes = 0, tx_seen = 0;
  auto counts = [&] {
    const uint64_t tx = throughput.tx_packets();
    const uint64_t mute = probes + throughput.answers_tx();
    tx_seen = std::max(tx_seen, tx - std::min(tx, mute));
    return ConnLiveness::Counts{tx_seen, h.evidence->proven.load(std::memory_order_relaxed)};
  };
  ConnLiveness live(counts(), clock->now());
  uint32_t probe_seq = kProbeSeqBase;
  auto next = clock->coalesced(clock->now() + kLivenessTick);
  // Rests only once the connection has been quiet for a while: one that
  // sends often would wake it at every send and tick after it anyway.
  int quiet = 0;
  for (;;) {
    if (live.idle() && quiet >= kQuietSamplesBeforeRest) {
      const uint64_t before = tx_seen;
      throughput.arm_tx_wake();
      if (counts().tx_packets == before) co_await rest_until_send(throughput, *clock);
      throughput.disarm_tx_wake();
      const auto woke = clock->now();
      live.rest(counts(), woke);
      if (h.close_notifier->is_closed()) co_return;
      if (tx_seen == before) continue;  // nothing sent: rest on
      next = clock->coalesced(woke + kLivenessTick);
      quiet = 0;
    }
    co_await clock->sleep_until(next);
    next += kLivenessTick;
    if (h.close_notifier->is_closed()) co_return;
    const uint64_t sent_before = tx_seen;
    const auto step = live.sample(counts(), clock->now());
    quiet = tx_seen == sent_before ? quiet + 1 : 0;
    if (h.stale->exchange(step.stale) != step.stale) {
      logger().debug("connection {} to peer {}", step.stale ? "unanswered, now stale" : "answered again", h.peer_id);
    }
    if (step.dead && close_when_dead) {
      logger().warn("heard nothing back on the connection while sending, closing it my_peer_id={} peer_id={}",
                    h.my_peer_id, h.peer_id);
      h.close_notifier->notify();
      co_return;
    }
    if (step.probe && send_probe(h, probe_seq++, bytes_tx, packets_tx)) ++probes;
  }
}

PingLossTracker::Received received(const PeerEvidence& e) {
  return {e.proven.load(std::memory_order_relaxed), e.unopened.load(std::memory_order_relaxed)};
}

}  // namespace

void start_pingpong(PeerConn& conn) {
  auto h = conn.pinger_handles();
  auto stats = conn.global_ctx()->get_stats_manager();
  const node::LabelSet labels = {{"network_name", h.network_name}};
  PingerParams p{.link = nullptr,
                 .clock = conn.global_ctx()->clock(),
                 .latency = h.latency,
                 .loss_rate = h.loss_rate,
                 .throughput = h.throughput,
                 .evidence = h.evidence,
                 .control_bytes_tx = stats->get_counter("traffic_control_bytes_tx", labels),
                 .control_packets_tx = stats->get_counter("traffic_control_packets_tx", labels),
                 .my_peer_id = h.my_peer_id,
                 .peer_id = h.peer_id,
                 .seed = std::random_device{}()};
  auto notifier = h.close_notifier;
  auto session = h.session;
  conn.spawn_task(watch_liveness(h, p.clock, p.control_bytes_tx, p.control_packets_tx), "conn_liveness");
  p.link = std::make_shared<ConnPingLink>(std::move(h));
  conn.spawn_task(run_pinger(std::make_shared<PeerConnPinger>(std::move(p)), std::move(session), std::move(notifier)),
                  "pingpong");
}

void send_probe(PeerConn& conn) {
  auto h = conn.pinger_handles();
  (void)h.sink.try_send(ping_packet(h, kProbeSeqBase), tunnel::Lane::Control);
}

std::string PeerConnPinger::debug_string() const {
  return fmt::format("PeerConnPinger {{ my_peer_id: {}, peer_id: {} }}", p_.my_peer_id, p_.peer_id);
}

asio::awaitable<PingerExit> PeerConnPinger::run() {
  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<ResultChan>(kPingResultCapacity);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto exit = PingerExit::LinkDead;
  {
    PingLossTracker tracker(p_.latency, p_.loss_rate, received(*p_.evidence));
    async::TaskSet tasks(ex);
    auto results_seen = std::make_shared<ArmedWake>();
    tasks.spawn(controller(p_, results, tracker.loss_counter(), stop, results_seen), "pingpong_controller");
    for (;;) {
      auto r = co_await results->recv();
      if (!r) break;
      auto out = tracker.on_result(*r, received(*p_.evidence));
      results_seen->fire();  // the loss counter may have moved: a resting controller looks again
      logger().trace("pingpong task recv pingpong_once result ret={} self={} loss_rate_1={}",
                     r->ok() ? fmt::format("Ok({})", *r->rtt_us) : r->error, debug_string(), out.loss_rate);
      logger().debug("loss_counter: {}, loss_rate_1: {}, cur_rx_packets: {}, last_rx: {}, node_id: {}",
                     tracker.loss_counter()->load(), out.loss_rate, p_.evidence->proven.load(),
                     tracker.last_rx_packets(), p_.my_peer_id);
      if (out.close) {
        logger().warn(
            "pingpong loss too much pingpong packet and no other ingress packets, closing the connection "
            "ret={} self={} loss_rate_1={} loss_counter={} last_rx_packets={} current_rx_packets={}",
            r->error, debug_string(), out.loss_rate, tracker.loss_counter()->load(), tracker.last_rx_packets(),
            p_.evidence->proven.load());
        if (out.session_dead) exit = PingerExit::SessionDead;
        break;
      }
    }
    stop->store(true);
    results->close();
  }
  exit_logger().warn("pingpong task exit pingpong={}", debug_string());
  co_return exit;
}

}  // namespace tessarin::peers
