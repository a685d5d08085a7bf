#include "kcp_endpoint/connection.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/log_span.h"
#include "kcp_endpoint/endpoint_data.h"

TESSARIN_LOGGER("vennick::endpoint")

namespace tessarin::kcp_endpoint {

namespace asio = boost::asio;

namespace {

// The engine refuses a send that needs kMaxFragments segments; send_task
// feeds larger chunks in pieces it takes whole.
size_t max_feed(uint32_t mss) { return static_cast<size_t>(arq::kMaxFragments - 1) * mss; }

void output_hook(const ChannelSender<KcpPacket>& output, const ConnId& id, std::span<const uint8_t> buf) {
  auto p = KcpPacket::new_with_payload(buf);
  p.set_conn_id(id);
  p.header_mut().add_flags(flags::kAck | flags::kData);
  if (logger().should_log(spdlog::level::trace)) logger().trace("sending output data: {} conv={}", p, id);
  if (auto r = output.try_send(std::move(p)); !r) {
    // The engine retransmits what is lost here.
    logger().debug("send output data failed e={} conn_id={}", r.error().code == async::Errc::full ? "Full(..)" : "Closed(..)",
                   id);
  }
}

asio::awaitable<void> update_loop(std::shared_ptr<KcpConnShared> s) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    uint32_t delay;
    {
      std::lock_guard lock(s->kcp_mu);
      const uint32_t now = s->now_ms();
      delay = s->kcp.check(now) - now;
    }
    if (delay > 0) {
      try {
        co_await (s->clock->sleep_for(std::chrono::milliseconds(delay)) || s->notifiers.update.notified());
      } catch (const asio::multiple_exceptions& e) {
        // Cancelled from outside: both branches report it.
        std::rethrow_exception(e.first_exception());
      }
    }
    {
      std::lock_guard lock(s->kcp_mu);
      s->kcp.update(s->now_ms());
    }
    if (s->notifiers.recv_wanted.exchange(false)) s->notifiers.recv.notify_one();
    if (s->notifiers.send_wanted.exchange(false)) s->notifiers.send.notify_one();
    if (s->peer_closed) s->notifiers.recv.notify_one();
  }
}

size_t wait_send(KcpConnShared& s) {
  std::lock_guard lock(s.kcp_mu);
  return s.kcp.wait_send();
}

// Waits until at most `limit` segments wait in the engine (or sending was
// aborted).
asio::awaitable<void> wait_for_room(std::shared_ptr<KcpConnShared> s, size_t limit) {
  while (!s->send_aborted && wait_send(*s) > limit) {
    s->notifiers.send_wanted = true;
    co_await s->notifiers.send.notified();
  }
}

asio::awaitable<void> send_task(std::shared_ptr<KcpConnShared> s, ChannelReceiver<Chunk> rx) {
  log::Span span(logger(), spdlog::level::trace, "send_task", [&] { return fmt::format("conn={}", s->conn_id); });
  const size_t limit = 2 * static_cast<size_t>(s->config.snd_wnd.value_or(32));
  for (;;) {
    auto chunk = co_await rx.recv();
    if (!chunk || s->send_aborted) break;
    std::span<const uint8_t> rest = chunk->span();
    while (!rest.empty() && !s->send_aborted) {
      co_await wait_for_room(s, limit);
      if (s->send_aborted) break;
      std::lock_guard lock(s->kcp_mu);
      const size_t n = std::min(rest.size(), max_feed(s->kcp.mss()));
      if (auto r = s->kcp.send(rest.first(n)); !r) fatal("kcp engine refused a piece sized to fit");
      // Out at once rather than at the next tick.
      s->kcp.flush();
      rest = rest.subspan(n);
    }
    s->notifiers.update.notify_one();
  }
  rx.close();  // writes fail from here on

  logger().debug("connection packet sender close, waiting for waitsnd to be 0 conn_id={}", s->conn_id);
  while (!s->send_aborted && wait_send(*s) > 0) {
    s->notifiers.send_wanted = true;
    co_await s->notifiers.send.notified();
  }
  s->send_done.notify_one();
  logger().debug("connection packet send task done conn_id={}", s->conn_id);
}

asio::awaitable<void> recv_task(std::shared_ptr<KcpConnShared> s, ChannelSender<Chunk> tx) {
  log::Span span(logger(), spdlog::level::trace, "recv_task", [&] { return fmt::format("conn={}", s->conn_id); });
  tunnel::BytesMut buf;
  bool reader_gone = false;
  for (;;) {
    int size;
    {
      std::lock_guard lock(s->kcp_mu);
      size = s->kcp.peek_size();
    }
    if (size < 0) {
      // Only an empty engine ends the stream after the peer closed: it
      // acknowledged nothing it had not received, so all of it is here.
      if (s->peer_closed) break;
      logger().trace("recv nothing, wait for next update");
      co_await s->notifiers.recv.notified();
      continue;
    }
    const auto want = static_cast<size_t>(size);
    if (buf.capacity() - buf.size() < want) buf.reserve(std::max<size_t>(want, 4096));
    size_t n;
    {
      std::lock_guard lock(s->kcp_mu);
      auto r = s->kcp.recv(buf.spare_capacity());
      if (!r) fatal("kcp engine refused a peeked message");
      n = *r;
    }
    buf.commit(n);
    if (n == 0) continue;  // an empty segment
    Chunk chunk = buf.split_to(n).freeze();
    if (logger().should_log(spdlog::level::trace)) {
      logger().trace("recv data ({}): {}", n, fmt::join(chunk.span(), ", "));
    }
    // With the reader gone the data is dropped, so the peer can finish
    // sending instead of stalling on a closed window.
    if (reader_gone) continue;
    if (co_await tx.send(std::move(chunk))) {
      s->last_delivery = s->clock->now().time_since_epoch().count();
    } else {
      reader_gone = true;
    }
  }
  tx = {};  // the reader sees the end
  logger().debug("connection packet recv task done conn_id={}", s->conn_id);
  s->recv_done.notify_one();
}

asio::awaitable<void> close_watcher(std::weak_ptr<KcpEndpointData> weak, std::shared_ptr<KcpConnShared> s,
                                    ChannelSender<KcpPacket> output, const KcpConnection* record) {
  co_await s->send_done.notified();
  const ConnId id = s->conn_id;
  std::optional<KcpFsmState> cur;
  if (auto data = weak.lock()) {
    cur = data->with_tables([&](KcpEndpointData::Tables& t) -> std::optional<KcpFsmState> {
      auto* st = t.find_state(id);
      if (!st) return std::nullopt;
      // A newer connection under the same id is not ours to close.
      if (s->disposed) {
        auto conn = t.find_conn(id);
        if (conn && conn.get() != record) return std::nullopt;
      }
      st->fsm = st->fsm == KcpFsmState::Established ? KcpFsmState::LocalClosed : KcpFsmState::Closed;
      return st->fsm;
    });
  }
  if (!cur) co_return;
  KcpPacket fin;
  fin.header_mut().add_flags(flags::kFin);
  fin.set_conn_id(id);
  // A closed output channel means the endpoint is going: nothing to tell.
  if (!co_await output.send(std::move(fin))) co_return;
  logger().debug("connection close watcher done conn_id={} cur_state={}", id, to_string(*cur));

  // The record goes once the reader has everything (or the record was
  // disposed of meanwhile).
  co_await s->recv_done.notified();
  if (auto data = weak.lock()) data->retire(id, record);
}

}  // namespace

KcpConnShared::KcpConnShared(ConnId id, std::shared_ptr<async::Clock> c, const KcpConfig& cfg,
                             ChannelSender<KcpPacket> output)
    : conn_id(id),
      clock(std::move(c)),
      created(clock->now()),
      config(cfg),
      kcp(id.conv, [output = std::move(output), id](std::span<const uint8_t> buf) { output_hook(output, id, buf); }),
      last_delivery(created.time_since_epoch().count()) {}

uint32_t KcpConnShared::now_ms() const {
  const auto elapsed = clock->now() - created;
  if (elapsed.count() < 0) return 0;
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Result<void, KcpEndpointError> KcpConnection::create(const std::shared_ptr<KcpEndpointData>& data,
                                                      ChannelSender<KcpPacket> output, ConnId id,
                                                      async::TaskSet& watchers, const asio::any_io_executor& ex) {
  const KcpConfig config = KcpConfig::connection();
  auto s = std::make_shared<KcpConnShared>(id, data->clock_ptr(), config, output);
  {
    std::lock_guard lock(s->kcp_mu);
    if (auto r = s->kcp.set_mtu(config.mtu); !r) {
      return std::unexpected(KcpEndpointError::general(Error(fmt::format("setmtu failed, return: {}", r.error()))));
    }
    s->kcp.set_window(config.snd_wnd.value_or(0), config.rcv_wnd.value_or(0));
    s->kcp.set_nodelay(config.nodelay.value_or(-1), config.interval.value_or(-1), config.resend.value_or(-1),
                       config.nc.value_or(-1));
    if (config.interval.value_or(0) > 0) s->kcp.set_interval(static_cast<uint32_t>(*config.interval));
    s->kcp.set_stream(true);
  }

  std::shared_ptr<KcpConnection> conn(new KcpConnection(s, ex));
  auto send_ch = std::make_shared<async::Channel<Chunk>>(kConnChannelCapacity);
  s->send_channel = send_ch;
  auto [recv_tx, recv_rx] = make_channel<Chunk>(kConnChannelCapacity);
  conn->send_tx_ = ChannelSender<Chunk>(send_ch);
  conn->recv_rx_ = std::move(recv_rx);
  conn->tasks_.spawn(update_loop(s), "kcp update");
  conn->tasks_.spawn(send_task(s, ChannelReceiver<Chunk>(send_ch)), "kcp send_task");
  conn->tasks_.spawn(recv_task(s, std::move(recv_tx)), "kcp recv_task");

  std::shared_ptr<KcpConnection> replaced;
  const bool inserted = data->with_tables([&](KcpEndpointData::Tables& t) {
    auto* st = t.find_state(id);
    if (!st || st->fsm != KcpFsmState::Established) return false;
    replaced = std::exchange(t.conn_map[id], conn);
    return true;
  });
  if (!inserted) {
    conn->dispose();
    return std::unexpected(KcpEndpointError::general(Error("connect failed")));
  }
  if (replaced) replaced->dispose();
  watchers.reap();  // watchers of connections that are gone
  watchers.spawn(close_watcher(data, s, std::move(output), conn.get()), "kcp close watcher");
  return {};
}

void KcpConnection::dispose() {
  if (s_->disposed.exchange(true)) return;
  s_->send_done.notify_one();
  s_->recv_done.notify_one();
  tasks_.stop();
  send_tx_.reset();
  recv_rx_.reset();
}

void KcpConnection::on_peer_closed() {
  s_->peer_closed = true;
  s_->notifiers.recv.notify_one();
}

void KcpConnection::on_reset() {
  s_->send_aborted = true;
  s_->send_channel->close();
  s_->notifiers.send.notify_one();
  on_peer_closed();
}

}  // namespace tessarin::kcp_endpoint
