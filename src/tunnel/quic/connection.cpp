#include <algorithm>

#include "async/timeout.h"
#include "async/yield.h"
#include "base/log.h"
#include "tunnel/quic/core.h"

TESSARIN_LOGGER("tessarin::tunnel::quic::connection")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel::quic::detail {

namespace {

constexpr size_t kMaxBatch = 64;
// Consumed bytes after which a read flushes the window update itself.
constexpr size_t kCreditFlush = 64 * 1024;

std::error_code closed_error() { return std::make_error_code(std::errc::connection_aborted); }

ngtcp2_connection_close_error liberr(int rv) {
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
  return e;
}

class StreamReadHalf final : public ByteReadHalf {
 public:
  StreamReadHalf(std::shared_ptr<ConnRef> ref, std::shared_ptr<StreamState> s)
      : ref_(std::move(ref)), s_(std::move(s)) {}
  ~StreamReadHalf() override {
    std::lock_guard lock(ref_->core->mu);
    Conn& c = *ref_->conn;
    s_->rx_dropped = true;
    if (c.state == Conn::State::Closed) return;
    const size_t left = s_->rx.size() + credit_;
    s_->rx.clear();
    ngtcp2_conn_extend_max_stream_offset(c.conn, s_->id, left);
    ngtcp2_conn_extend_max_offset(c.conn, left);
    if (!s_->closed && !s_->rx_fin) ngtcp2_conn_shutdown_stream_read(c.conn, s_->id, 0);
    c.write_locked();
  }

  asio::awaitable<Result<size_t, std::error_code>> read_some(std::span<uint8_t> buf) override {
    for (;;) {
      {
        std::lock_guard lock(ref_->core->mu);
        Conn& c = *ref_->conn;
        if (!s_->rx.empty()) {
          const size_t n = s_->rx.read(buf);
          if (c.state != Conn::State::Closed) {
            ngtcp2_conn_extend_max_stream_offset(c.conn, s_->id, n);
            ngtcp2_conn_extend_max_offset(c.conn, n);
            credit_ += n;
            // Window updates ride on the next outgoing packet; flush them
            // ourselves when the reader has drained what was sent.
            if (s_->rx.empty() || credit_ >= kCreditFlush) {
              credit_ = 0;
              c.write_locked();
            }
          }
          co_return n;
        }
        if (s_->rx_fin) co_return size_t{0};
        if (s_->rx_reset) co_return std::unexpected(std::make_error_code(std::errc::connection_reset));
        if (c.state == Conn::State::Closed) co_return std::unexpected(closed_error());
        if (s_->closed) co_return size_t{0};
      }
      co_await s_->rx_ready.notified();
    }
  }

 private:
  std::shared_ptr<ConnRef> ref_;
  std::shared_ptr<StreamState> s_;
  size_t credit_ = 0;
};

class StreamWriteHalf final : public ByteWriteHalf {
 public:
  StreamWriteHalf(std::shared_ptr<ConnRef> ref, std::shared_ptr<StreamState> s)
      : ref_(std::move(ref)), s_(std::move(s)) {}
  ~StreamWriteHalf() override { (void)shutdown_write(); }

  asio::awaitable<Result<size_t, std::error_code>> write_some(std::span<const asio::const_buffer> bufs) override {
    for (;;) {
      {
        std::lock_guard lock(ref_->core->mu);
        Conn& c = *ref_->conn;
        if (c.state == Conn::State::Closed) co_return std::unexpected(closed_error());
        if (s_->tx_stopped || s_->fin_requested) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
        const size_t cap = ref_->core->config.stream_send_buffer;
        size_t room = cap > s_->tx.buffered() ? cap - s_->tx.buffered() : 0;
        if (room > 0) {
          size_t n = 0;
          for (const auto& b : bufs) {
            const size_t take = std::min(room, b.size());
            s_->tx.append(static_cast<const uint8_t*>(b.data()), take);
            n += take;
            room -= take;
            if (room == 0) break;
          }
          c.write_locked();
          co_return n;
        }
      }
      co_await s_->tx_ready.notified();
    }
  }

  Result<void, std::error_code> shutdown_write() override {
    std::lock_guard lock(ref_->core->mu);
    Conn& c = *ref_->conn;
    if (s_->fin_requested) return {};
    s_->fin_requested = true;
    if (c.state == Conn::State::Closed) return std::unexpected(closed_error());
    c.write_locked();
    return {};
  }

 private:
  std::shared_ptr<ConnRef> ref_;
  std::shared_ptr<StreamState> s_;
};

}  // namespace

Conn::~Conn() {
  if (conn) ngtcp2_conn_del(conn);
}

std::shared_ptr<StreamState> Conn::stream_locked(int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

BiStream Conn::make_bi_locked(std::shared_ptr<StreamState> s, std::shared_ptr<ConnRef> ref) {
  BiStream b;
  b.id = s->id;
  b.recv = std::make_unique<StreamReadHalf>(ref, s);
  b.send = std::make_shared<StreamWriteHalf>(std::move(ref), std::move(s));
  return b;
}

void Conn::wake_all_locked() {
  established_ready.notify_one();
  bi_ready.notify_one();
  for (auto& [id, s] : streams) {
    s->rx_ready.notify_one();
    s->tx_ready.notify_one();
  }
}

void Conn::terminate_locked(Error why) {
  if (state == State::Closed) return;
  state = State::Closed;
  logger().debug("quic connection to {} closed: {}", remote, why.full_text());
  error = std::move(why);
  armed = UINT64_MAX;
  rearm->notify_one();  // the timer task sees the close and ends
  wake_all_locked();
  ep->detach_locked(*this);
}

void Conn::close_locked(const ngtcp2_connection_close_error& ccerr, std::string why) {
  if (state == State::Closed) return;
  if (conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_path_storage out;
    ngtcp2_path_storage_zero(&out);
    auto& buf = ep->tx_buf;
    auto n = ngtcp2_conn_write_connection_close(conn, &out.path, nullptr, buf.data(), ep->config.max_udp_payload,
                                                &ccerr, now_ts(*ep->clock));
    if (n > 0) ep->send_locked(from_ngtcp2_addr(out.path.remote), {buf.data(), size_t(n)}, size_t(n));
  }
  CloseInfo info;
  info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  info.code = ccerr.error_code;
  info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  close_info = std::move(info);
  terminate_locked(Error(std::move(why)));
}

void Conn::read_locked(std::span<const uint8_t> data, const SocketAddr& from) {
  if (state == State::Closed) return;
  ngtcp2_path_storage path;
  set_path(path, ep->local, from);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path.path, &pi, data.data(), data.size(), now_ts(*ep->clock));
  switch (rv) {
    case 0:
    case NGTCP2_ERR_DISCARD_PKT:
    case NGTCP2_ERR_DECRYPT:
      return;
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(conn, &e);
      CloseInfo info;
      info.by_peer = true;
      info.application = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      info.code = e.error_code;
      info.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
      std::string why = fmt::format("closed by peer: {} ({})", info.reason, info.code);
      close_info = std::move(info);
      terminate_locked(Error(std::move(why)));
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      terminate_locked(Error("connection dropped"));
      return;
    default:
      close_locked(liberr(rv), fmt::format("connection failed: {}", ngtcp2_strerror(rv)));
  }
}

void Conn::write_locked() {
  // A deadline that is already due when a round ends (the pacing gap was
  // spent assembling it, an ACK fell due) is run here: through the timer
  // it would cost a wake-up and two timer reprogrammings per round. A few
  // rounds at most, so one busy connection cannot hold the endpoint.
  constexpr int kInlineRounds = 4;
  for (int round = 0;; ++round) {
    if (!write_round_locked()) return;
    if (round + 1 == kInlineRounds) break;
    const ngtcp2_tstamp now = now_ts(*ep->clock);
    if (ngtcp2_conn_get_expiry(conn) > now) break;
    if (!handle_expiry_locked(now)) return;
  }
  arm_timer_locked();
}

bool Conn::handle_expiry_locked(ngtcp2_tstamp now) {
  const int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    terminate_locked(Error("idle timeout"));
    return false;
  }
  if (rv != 0) {
    close_locked(liberr(rv), fmt::format("timer failed: {}", ngtcp2_strerror(rv)));
    return false;
  }
  return true;
}

namespace {

// Packets written one after another into the endpoint's buffer and sent to
// one destination as a segmented batch.
class TxBatch {
 public:
  explicit TxBatch(EndpointCore& ep) : ep_(ep), buf_(ep.tx_buf) {}

  uint8_t* next() { return buf_.data() + off_; }

  // The packet of `n` bytes just written at next(), for `to`.
  void add(const SocketAddr& to, size_t n) {
    if (batch_ > 0 && (to != dest_ || n > seg_)) {
      // Starts a new batch: move this packet to the front.
      const size_t at = off_;
      ep_.send_locked(dest_, {buf_.data(), at}, seg_);
      std::memmove(buf_.data(), buf_.data() + at, n);
      off_ = 0;
      batch_ = 0;
    }
    if (batch_ == 0) {
      dest_ = to;
      seg_ = n;
    }
    off_ += n;
    ++batch_;
    // A short packet ends a segmented batch.
    if (n < seg_ || batch_ >= kMaxBatch) send();
  }

  void send() {
    if (batch_ > 0) ep_.send_locked(dest_, {buf_.data(), off_}, seg_);
    off_ = 0;
    batch_ = 0;
  }

 private:
  EndpointCore& ep_;
  std::vector<uint8_t>& buf_;
  size_t off_ = 0, batch_ = 0, seg_ = 0;
  SocketAddr dest_;
};

// What one write call may take of a stream: its unsent ranges, and FIN when
// they reach the end the user asked to finish at.
struct StreamChunk {
  ngtcp2_vec vecs[16];
  size_t cnt = 0;
  int64_t sid = -1;
  uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
};

StreamChunk chunk_of(StreamState* s) {
  StreamChunk c;
  if (!s) return c;
  c.sid = s->id;
  c.cnt = s->tx.unsent(c.vecs);
  size_t sum = 0;
  for (size_t i = 0; i < c.cnt; ++i) sum += c.vecs[i].len;
  if (s->fin_requested && s->tx.sent() + sum == s->tx.end()) c.flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  return c;
}

void account(StreamState* s, ngtcp2_ssize ndatalen, uint32_t flags) {
  if (!s || ndatalen < 0) return;
  s->tx.mark_sent(size_t(ndatalen));
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && !s->tx.has_unsent()) s->fin_sent = true;
}

}  // namespace

StreamState* Conn::stream_to_write_locked() {
  for (auto& [id, st] : streams) {
    if (st->blocked_round == write_round || st->tx_stopped) continue;
    if (st->tx.has_unsent() || (st->fin_requested && !st->fin_sent)) return st.get();
  }
  return nullptr;
}

bool Conn::write_round_locked() {
  if (state == State::Closed || !conn) return false;
  const size_t max_udp = std::max<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn), 1200);
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  const size_t max_pkts = std::clamp<size_t>(quantum / max_udp, 1, kMaxBatch);
  const ngtcp2_tstamp ts = now_ts(*ep->clock);
  ++write_round;

  ngtcp2_path_storage out;
  ngtcp2_path_storage_zero(&out);
  TxBatch batch(*ep);
  size_t total = 0;
  for (;;) {
    StreamState* s = stream_to_write_locked();
    auto chunk = chunk_of(s);
    ngtcp2_ssize ndatalen = -1;
    const auto n = ngtcp2_conn_writev_stream(conn, &out.path, nullptr, batch.next(), max_udp, &ndatalen,
                                             chunk.flags, chunk.sid, chunk.vecs, chunk.cnt, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account(s, ndatalen, chunk.flags);
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->blocked_round = write_round;
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->tx_stopped = true;
        continue;
      }
      batch.send();
      close_locked(liberr(int(n)), fmt::format("write failed: {}", ngtcp2_strerror(int(n))));
      return false;
    }
    account(s, ndatalen, chunk.flags);
    if (n == 0) break;
    batch.add(from_ngtcp2_addr(out.path.remote), size_t(n));
    if (++total >= max_pkts) break;
  }
  batch.send();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return true;
}

namespace {

// Sleeps until the connection's armed deadline, then runs its expiry. Holds
// the connection and the endpoint only weakly, and never across a wait.
asio::awaitable<void> timer_loop(std::weak_ptr<Conn> weak, std::weak_ptr<EndpointCore> weak_core,
                                 std::shared_ptr<async::Clock> clock, std::shared_ptr<async::Notifier> rearm) {
  // Spawned under the endpoint's lock, and a spawn may start the task at
  // once: step out before taking that lock.
  co_await async::yield_now();
  for (;;) {
    ngtcp2_tstamp target;
    {
      auto core = weak_core.lock();
      auto c = weak.lock();
      if (!core || !c) co_return;
      std::lock_guard lock(core->mu);
      if (c->state == Conn::State::Closed) co_return;
      target = c->armed;
      c->timer_waiting = true;
      c->waiting_for = target;
    }
    if (target == UINT64_MAX) {
      co_await rearm->notified();
      continue;
    }
    auto woken = co_await async::with_deadline(*clock, rearm->notified(),
                                               async::TimePoint(std::chrono::nanoseconds(target)));
    if (woken) continue;  // re-armed or closed: read the deadline again
    auto core = weak_core.lock();
    auto c = weak.lock();
    if (!core || !c) co_return;
    c->on_timer(target);
  }
}

}  // namespace

void Conn::arm_timer_locked() {
  if (state == State::Closed) return;
  const ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  if (exp == armed) return;
  if (exp == UINT64_MAX) return;  // a pending wait fires and finds nothing to do
  // A wait that fires earlier re-arms after it runs.
  if (armed != UINT64_MAX && armed <= exp) return;
  armed = exp;
  if (timer_started) {
    // A loop that is not waiting reads `armed` before it waits again.
    if (!timer_waiting || exp >= waiting_for) return;
    rearm->notify_one();
    return;
  }
  timer_started = true;
  ep->tasks.reap();  // timers of connections that have closed
  ep->tasks.spawn(timer_loop(weak_from_this(), ep->weak_from_this(), ep->clock, rearm), "quic timer");
}

void Conn::on_timer(ngtcp2_tstamp armed_at) {
  std::lock_guard lock(ep->mu);
  timer_waiting = false;
  if (state == State::Closed || armed != armed_at) return;
  armed = UINT64_MAX;
  if (handle_expiry_locked(now_ts(*ep->clock))) write_locked();
}

ConnRef::~ConnRef() {
  std::lock_guard lock(core->mu);
  if (conn->state == Conn::State::Closed) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_application_error(&e, 0, nullptr, 0);
  conn->close_locked(e, "connection dropped");
}

}  // namespace tessarin::tunnel::quic::detail

namespace tessarin::tunnel::quic {

using detail::Conn;

asio::awaitable<Result<void>> Connection::established() const {
  for (;;) {
    {
      std::lock_guard lock(ref_->core->mu);
      Conn& c = *ref_->conn;
      if (c.state == Conn::State::Established) co_return Result<void>{};
      if (c.state == Conn::State::Closed) co_return std::unexpected(c.error.value_or(Error("connection closed")));
    }
    co_await ref_->conn->established_ready.notified();
  }
}

Result<BiStream> Connection::open_bi() const {
  std::lock_guard lock(ref_->core->mu);
  Conn& c = *ref_->conn;
  if (c.state == Conn::State::Closed) return std::unexpected(c.error.value_or(Error("connection closed")));
  int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
  if (rv != 0) return make_error(fmt::format("open stream failed: {}", ngtcp2_strerror(rv)));
  auto s = std::make_shared<detail::StreamState>(id);
  c.streams.emplace(id, s);
  return c.make_bi_locked(std::move(s), ref_);
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() const {
  for (;;) {
    {
      std::lock_guard lock(ref_->core->mu);
      Conn& c = *ref_->conn;
      while (!c.incoming_bidi.empty()) {
        const int64_t id = c.incoming_bidi.front();
        c.incoming_bidi.pop_front();
        if (auto s = c.stream_locked(id)) co_return c.make_bi_locked(std::move(s), ref_);
      }
      if (c.state == Conn::State::Closed) co_return std::unexpected(c.error.value_or(Error("connection closed")));
    }
    co_await ref_->conn->bi_ready.notified();
  }
}

SocketAddr Connection::remote_addr() const { return ref_->conn->remote; }

void Connection::close(uint64_t code, std::string_view reason) const {
  std::lock_guard lock(ref_->core->mu);
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  ref_->conn->close_locked(e, "closed");
}

bool Connection::is_closed() const {
  std::lock_guard lock(ref_->core->mu);
  return ref_->conn->state == Conn::State::Closed;
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(ref_->core->mu);
  return ref_->conn->close_info;
}

Endpoint Connection::endpoint() const { return Endpoint(ref_->core); }

}  // namespace tessarin::tunnel::quic
