#include "kcp_endpoint/endpoint.h"

#include <limits>

#include <fmt/ranges.h>

#include "async/periodic.h"
#include "async/timeout.h"
#include "base/log.h"
#include "base/log_span.h"
#include "base/random.h"
#include "kcp_endpoint/connection.h"

TESSARIN_LOGGER("vennick::endpoint")

namespace tessarin::kcp_endpoint {

namespace {

using Tables = KcpEndpointData::Tables;

KcpPacket control(const ConnId& id, uint8_t flag) {
  KcpPacket p;
  p.header_mut().set_flag(flag);
  p.set_conn_id(id);
  return p;
}

std::string outcome(const Result<void, KcpEndpointError>& r) { return r ? "Ok(())" : r.error().debug_string(); }

// A connect dropped before its handshake ended (its caller raced it
// against others and lost interest) leaves no half-open entry behind, and
// the peer, which may already count the connection as established, is
// told to let it go.
struct ConnectAbandon {
  std::shared_ptr<KcpEndpointData> data;
  ChannelSender<KcpPacket> output;
  ConnId id;
  bool armed = true;
  ~ConnectAbandon() {
    if (!armed) return;
    data->with_tables([&](Tables& t) { t.erase_state(id); });
    (void)output.try_send(control(id, flags::kRst));
  }
};

// Liveness probe: answered from a copy of the packet itself.
KcpPacket pong_for(KcpEndpointData& data, const KcpPacket& packet, const ConnId& id) {
  // A side that closed its half still answers: its peer may be sending.
  const bool accepted = data.with_tables([&](Tables& t) {
    const auto* st = t.find_state(id);
    return st && st->fsm != KcpFsmState::Closed;
  });
  KcpPacket pong = packet.clone();
  auto ph = pong.header_mut();
  if (accepted) {
    ph.add_flags(flags::kPong);
  } else {
    ph.clear_flags(flags::kPing);
    ph.add_flags(flags::kRst);
  }
  if (logger().should_log(spdlog::level::trace)) logger().trace("sending pong packet: {}", pong);
  return pong;
}

// Data reaches the engine whenever the record exists, whatever the state
// machine decides.
void feed_engine(KcpEndpointData& data, const KcpPacket& packet, const ConnId& id) {
  auto conn = data.with_tables([&](Tables& t) { return t.find_conn(id); });
  if (!conn) {
    logger().debug("no conn for conv when handling data packet conv={} packet={}", id, packet);
    return;
  }
  auto& s = *conn->shared();
  std::expected<void, arq::InputError> r;
  {
    std::lock_guard lock(s.kcp_mu);
    r = s.kcp.input(packet.payload());
  }
  if (!r) {
    const auto e = KcpEndpointError::general(Error(fmt::format("input failed, return: {}", arq::code(r.error()))));
    logger().error("handle input on connection failed e={} conv={}", e, id);
  } else {
    s.notifiers.recv_wanted = true;
    s.notifiers.update.notify_one();
    logger().trace("handle input on connection done conv={}", id);
  }
}

// A packet for a connection with a record: the state machine steps, and the
// connection hears of a close or reset.
void step_known(KcpEndpointData& data, const ChannelSender<ConnId>& new_conn, Tables& t, KcpConnectionState& st,
                const KcpPacket& packet, std::optional<KcpPacket>& answer) {
  const ConnId id = packet.conn_id();
  const KcpFsmState prev = st.fsm;
  const auto ret = kcp_state_on_packet(st.fsm, packet, answer);
  if (st.fsm != prev) {
    st.notify->notify_one();
  } else {
    answer.reset();  // refusals that leave the state as it was get no answer
  }
  logger().trace("handle packet for conn, ret: {} conv={} state={}", outcome(ret), id, to_string(st));
  // Only connections a peer opened go to accept; ours are connect's.
  if (prev == KcpFsmState::SynReceived && st.fsm == KcpFsmState::Established && !new_conn.try_send(id)) {
    // Nobody will take it: tell the peer now rather than let it wait.
    st.fsm = KcpFsmState::Closed;
    answer = control(id, flags::kRst);
    data.drops().add(KcpDropReason::QueueFull);
    logger().debug("accept queue full, reset conv={}", id);
  }
  const auto conn = t.find_conn(id);
  if (st.fsm == KcpFsmState::Closed || st.fsm == KcpFsmState::PeerClosed) {
    logger().debug("peer half closed, close recv conv={}", id);
    if (conn) conn->on_peer_closed();
  }
  if (st.fsm == KcpFsmState::Closed) {
    // The record itself goes once its reader has what arrived in order
    // (its close watcher retires it); a reset stops its sending now.
    logger().debug("connection closed, remove state conv={}", id);
    if (conn && packet.header().is_rst()) conn->on_reset();
  }
}

// A packet for a connection without a record: a Syn makes one, within the caps.
void step_first(KcpEndpointData& data, Tables& t, const KcpPacket& packet, async::TimePoint now,
                std::optional<KcpPacket>& answer) {
  const ConnId id = packet.conn_id();
  if (packet.header().is_rst()) {
    logger().debug("reset packet for conn, but no state conv={}", id);
    return;
  }
  KcpFsmState first = KcpFsmState::Listen;
  const auto ret = kcp_state_on_packet(first, packet, answer);
  if (logger().should_log(spdlog::level::trace)) {
    logger().trace("handle first packet for conn, ret: {} conv={} state={} out_packet={}", outcome(ret), id,
                   to_string(first), answer ? to_string(*answer) : "None");
  }
  if (!ret) return;
  KcpConnectionState st(KcpFsmState::SynReceived, now, id.src_session_id);
  st.conn_data = tunnel::Bytes::copy_from(packet.payload());
  if (!t.insert_state(id, std::move(st))) {
    answer = control(id, flags::kRst);
    data.drops().add(KcpDropReason::OverCap);
  }
}

// Steps 2 to 6 of the input path on one packet; the caller sends the
// answers. Table entries are held only inside with_tables(), never across
// a wait; the engine mutex is taken with no table lock held.
InputAnswers process(KcpEndpointData& data, const ChannelSender<ConnId>& new_conn, KcpPacket packet) {
  InputAnswers out;
  if (!packet.valid()) {
    data.drops().add(KcpDropReason::Malformed);
    logger().trace("drop packet shorter than its header: {}", packet);
    return out;
  }
  if (logger().should_log(spdlog::level::trace)) logger().trace("recv packet: {}", packet);
  const ConnId id = packet.conn_id();
  const KcpPacketHeader h = packet.header();
  const async::TimePoint now = data.clock().now();

  if (h.is_ping() && !h.is_pong()) out.pong = pong_for(data, packet, id);
  data.with_tables([&](Tables& t) {
    if (auto* st = t.find_state(id)) st->last_recv_time = now;
  });
  if (h.is_ping()) return out;
  if (h.is_data() && !packet.payload().empty()) feed_engine(data, packet, id);

  std::optional<KcpPacket> answer;
  data.with_tables([&](Tables& t) {
    if (auto* st = t.find_state(id)) {
      st->last_recv_time = now;
      step_known(data, new_conn, t, *st, packet, answer);
    } else {
      step_first(data, t, packet, now, answer);
    }
  });
  if (answer) {
    answer->set_conn_id(id);
    out.answer = std::move(answer);
  }
  return out;
}

asio::awaitable<void> recv_task(std::shared_ptr<KcpEndpointData> data, ChannelReceiver<KcpPacket> input,
                                ChannelSender<KcpPacket> output, ChannelSender<ConnId> new_conn, uint64_t ep_id) {
  log::Span span(logger(), spdlog::level::trace, "recv_task", [&] { return fmt::format("id={}", ep_id); });
  for (;;) {
    auto packet = co_await input.recv();
    if (!packet) break;
    InputAnswers answers = process(*data, new_conn, std::move(*packet));
    if (answers.pong) {
      auto r = co_await output.send(std::move(*answers.pong));
      if (!r) logger().error("send pong packet failed e={}", r.error().text());
    }
    if (answers.answer) {
      if (logger().should_log(spdlog::level::trace)) {
        logger().trace("sending output packet conv={} out_packet={}", answers.answer->conn_id(), *answers.answer);
      }
      auto r = co_await output.send(std::move(*answers.answer));
      if (!r) logger().error("send output packet failed e={}", r.error().text());
    }
  }
}

std::vector<std::vector<KcpPacket>> collect_probes(KcpEndpointData& data) {
  std::vector<std::vector<KcpPacket>> probes;
  data.with_tables([&](Tables& t) {
    for (const auto& [id, entry] : t.state_map) {
      const auto& st = entry.st;
      if (st.fsm == KcpFsmState::Closed) continue;
      std::vector<KcpPacket> group;
      group.push_back(control(id, flags::kPing));
      // Packets that are sent once and may have been lost: our FIN, and the
      // last step of a handshake we opened (the peer stays SynReceived
      // without it until our first data, which may never come).
      if (st.fsm == KcpFsmState::LocalClosed) group.push_back(control(id, flags::kFin));
      if (st.fsm == KcpFsmState::Established && st.initiator) {
        group.push_back(control(id, flags::kAck | flags::kData));
      }
      probes.push_back(std::move(group));
    }
  });
  return probes;
}

// One round of probes, a group per connection, spaced apart.
asio::awaitable<bool> send_probes(KcpEndpointData& data, ChannelSender<KcpPacket>& output) {
  for (auto& group : collect_probes(data)) {
    for (auto& p : group) {
      auto r = co_await output.send(std::move(p));
      if (!r) logger().error("send ping packet failed e={}", r.error().text());
    }
    co_await data.clock().sleep_for(kPingSpacing);
  }
  co_return true;
}

}  // namespace

KcpEndpoint::KcpEndpoint(asio::any_io_executor ex, std::shared_ptr<async::Clock> clock, KcpEndpointLimits limits)
    : ex_(ex),
      data_(std::make_shared<KcpEndpointData>(std::move(clock), limits, static_cast<uint32_t>(thread_rng()()))),
      id_(thread_rng()()),
      new_conn_mu_(std::make_shared<async::AsyncMutex>()),
      tasks_(ex),
      watchers_(ex) {
  auto [in_tx, in_rx] = make_channel<KcpPacket>(kPacketChannelCapacity);
  input_tx_ = std::move(in_tx);
  input_rx_ = std::move(in_rx);
  auto [out_tx, out_rx] = make_channel<KcpPacket>(kPacketChannelCapacity);
  output_tx_ = std::move(out_tx);
  output_rx_ = std::move(out_rx);
  new_conn_ch_ = std::make_shared<async::Channel<ConnId>>(kNewConnQueueCapacity);
  new_conn_tx_ = ChannelSender<ConnId>(new_conn_ch_);
  new_conn_rx_ = std::make_shared<ChannelReceiver<ConnId>>(new_conn_ch_);
}

KcpEndpoint::~KcpEndpoint() { stop(); }

void KcpEndpoint::run() {
  if (started_.exchange(true)) return;
  tasks_.spawn(recv_task(data_, std::move(*input_rx_), output_tx_, new_conn_tx_, id_), "kcp endpoint recv_task");
  input_rx_.reset();
  async::spawn_periodic(
      tasks_, data_->clock_ptr(), kSweepInterval,
      [data = data_] {
        data->sweep();
        return true;
      },
      "kcp endpoint sweep");
  async::spawn_periodic(
      tasks_, data_->clock_ptr(), kPingInterval,
      async::PeriodicAsyncStep([data = data_, output = output_tx_]() mutable { return send_probes(*data, output); }),
      "kcp endpoint ping");
}

void KcpEndpoint::stop() {
  tasks_.stop();
  watchers_.stop();
  new_conn_ch_->close();
  std::unordered_map<ConnId, KcpEndpointData::ConnPtr, ConnIdHash> conns;
  data_->with_tables([&](Tables& t) { conns.swap(t.conn_map); });
  for (auto& [id, c] : conns) c->dispose();
}

std::optional<ChannelReceiver<KcpPacket>> KcpEndpoint::output_receiver() {
  std::lock_guard lock(output_rx_mu_);
  return std::exchange(output_rx_, std::nullopt);
}

InputAnswers KcpEndpoint::handle_input(KcpPacket packet) { return process(*data_, new_conn_tx_, std::move(packet)); }

std::vector<std::vector<KcpPacket>> KcpEndpoint::ping_probes() const { return collect_probes(*data_); }

asio::awaitable<Result<ConnId, KcpEndpointError>> KcpEndpoint::connect(async::Duration timeout,
                                                                      uint32_t src_session_id,
                                                                      uint32_t dst_session_id,
                                                                      tunnel::Bytes conn_data) {
  log::Span span(logger(), spdlog::level::info, "connect", [&] {
    return fmt::format("self={} timeout_dur={}ms src_session_id={} dst_session_id={} conn_data=[{}]", to_string(*this),
                       std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(), src_session_id,
                       dst_session_id, fmt::join(conn_data.span(), ", "));
  });
  const ConnId id = data_->allocate_conn_id(src_session_id, dst_session_id);
  auto result = co_await connect_inner(timeout, id, std::move(conn_data));
  if (result) {
    logger().info("return={}", to_string(*result));
  } else {
    logger().info("return={}", result.error());
  }
  co_return result;
}

asio::awaitable<Result<ConnId, KcpEndpointError>> KcpEndpoint::connect_inner(async::Duration timeout, ConnId id,
                                                                            tunnel::Bytes conn_data) {
  auto data = data_;
  auto syn = KcpPacket::new_with_payload(conn_data.span());
  syn.header_mut().set_syn(true);
  KcpConnectionState st(KcpFsmState::SynSent, data->clock().now(), id.dst_session_id);
  st.conn_data = std::move(conn_data);
  st.initiator = true;
  const auto notify = st.notify;
  if (!data->with_tables([&](Tables& t) { return t.insert_state(id, std::move(st)); })) {
    co_return std::unexpected(KcpEndpointError::general(Error("too many kcp connections")));
  }
  ConnectAbandon abandon{data, output_tx_, id};
  syn.set_conn_id(id);
  if (logger().should_log(spdlog::level::trace)) logger().trace("connect packet: {} conn_id={}", syn, id);
  auto output = output_tx_;
  if (auto sent = co_await output.send(std::move(syn)); !sent) {
    abandon.armed = false;
    data->with_tables([&](Tables& t) { t.erase_state(id); });
    co_return std::unexpected(KcpEndpointError::general(Error(sent.error().text()).context("send connect packet failed")));
  }

  auto& clock = data->clock();
  bool timed_out = false;
  if (timeout >= async::TimePoint::max() - clock.now()) {
    co_await notify->notified();
  } else {
    auto woken = co_await async::with_timeout(clock, notify->notified(), timeout);
    timed_out = !woken.has_value();
  }
  abandon.armed = false;
  // A state that moved counts even when the deadline passed at the same time.
  auto state = data->with_tables([&](Tables& t) -> std::optional<KcpConnectionState> {
    const auto* s = t.find_state(id);
    if (!s) return std::nullopt;
    return *s;
  });
  if (timed_out && (!state || state->fsm == KcpFsmState::SynSent)) {
    data->with_tables([&](Tables& t) { t.erase_state(id); });
    co_return std::unexpected(KcpEndpointError(KcpEndpointError::Kind::ConnectTimeout));
  }
  if (!state) co_return std::unexpected(KcpEndpointError::general(Error("connect failed")));
  logger().debug("connect done, checkin state conn_id={} state={}", id, to_string(*state));
  if (state->fsm == KcpFsmState::Established) {
    if (auto r = KcpConnection::create(data, output_tx_, id, watchers_, ex_); !r) co_return std::unexpected(r.error());
    co_return id;
  }
  data->with_tables([&](Tables& t) { t.erase_state(id); });
  co_return std::unexpected(KcpEndpointError::general(Error("connect failed")));
}

asio::awaitable<Result<ConnId, KcpEndpointError>> KcpEndpoint::accept() {
  auto data = data_;
  auto mu = new_conn_mu_;
  auto rx = new_conn_rx_;
  for (;;) {
    ConnId id;
    {
      auto guard = co_await mu->lock();
      auto next = co_await rx->recv();
      if (!next) co_return std::unexpected(KcpEndpointError(KcpEndpointError::Kind::Shutdown));
      id = *next;
    }
    const auto fsm = data->with_tables([&](Tables& t) -> std::optional<KcpFsmState> {
      const auto* st = t.find_state(id);
      if (!st) return std::nullopt;
      return st->fsm;
    });
    if (!fsm) {
      logger().debug("no state for conn, ignore conn_id={}", id);
      continue;
    }
    if (*fsm != KcpFsmState::Established) continue;
    if (auto r = KcpConnection::create(data, output_tx_, id, watchers_, ex_); !r) co_return std::unexpected(r.error());
    co_return id;
  }
}

std::string to_string(const KcpEndpoint& ep) { return fmt::format("KcpEndpoint {{ id: {} }}", ep.id()); }

}  // namespace tessarin::kcp_endpoint
