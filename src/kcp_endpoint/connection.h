// One KCP connection of an endpoint: its ARQ engine with the connection
// settings, the engine output hook (engine output -> ACK|DATA packets on
// the endpoint's output channel) and four tasks:
//   1. the update loop: drives the engine clock, wakes the other tasks;
//   2. send_task: feeds the stream's chunks to the engine; once the stream
//      has ended its sending half, waits until the peer acknowledged
//      everything;
//   3. recv_task: hands the engine's data to the stream; after the peer
//      closed it drains the engine first, so no stream ends short;
//   4. the close watcher (in the endpoint's task set, so it outlives the
//      record): after send_task, sends FIN and moves the state on; once the
//      receive side has drained too, retires a closed connection.
//
// Lifetime: the endpoint's connection table owns the record; its tasks hold
// only the shared parts (KcpConnShared), never the record. Disposing of the
// record wakes the close watcher and stops the three engine tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "async/clock.h"
#include "async/notifier.h"
#include "async/task_set.h"
#include "kcp_endpoint/arq/engine.h"
#include "kcp_endpoint/channel_ends.h"
#include "kcp_endpoint/packet_def.h"
#include "kcp_endpoint/state.h"
#include "tunnel/packet/bytes.h"

namespace tessarin::kcp_endpoint {

namespace asio = boost::asio;

class KcpEndpointData;

using Chunk = tunnel::Bytes;

// Engine settings; each applied when present.
struct KcpConfig {
  uint32_t mtu = 1200;
  std::optional<uint32_t> snd_wnd, rcv_wnd;
  std::optional<int> nodelay, interval, resend, nc;

  // What every connection uses: low latency, no congestion window.
  static KcpConfig connection() {
    KcpConfig c;
    c.snd_wnd = 1024;
    c.rcv_wnd = 1024;
    c.nodelay = 1;
    c.interval = 10;
    c.resend = 2;
    c.nc = 1;
    return c;
  }
};

inline constexpr size_t kConnChannelCapacity = 128;

// Wake-ups between the endpoint's input path and a connection's tasks. A
// wake-up with nobody waiting is kept (one permit).
struct KcpConnNotifiers {
  async::Notifier update;
  async::Notifier recv;
  async::Notifier send;
  std::atomic<bool> recv_wanted{false};  // input was fed to the engine
  std::atomic<bool> send_wanted{false};  // send_task waits for room
};

// Everything the record's tasks and the endpoint's input path share.
struct KcpConnShared {
  KcpConnShared(ConnId id, std::shared_ptr<async::Clock> clock, const KcpConfig& config,
                ChannelSender<KcpPacket> output);

  // Engine clock: milliseconds since `created`, wrapping at 2^32.
  uint32_t now_ms() const;

  const ConnId conn_id;
  const std::shared_ptr<async::Clock> clock;
  const async::TimePoint created;
  const KcpConfig config;
  std::mutex kcp_mu;
  arq::Engine kcp;  // guarded by kcp_mu; held for one engine call at a time
  KcpConnNotifiers notifiers;
  // The send channel itself, so that a reset can end it under send_task.
  std::shared_ptr<async::Channel<Chunk>> send_channel;
  async::Notifier send_done;  // send_task ended (or the record was disposed of)
  async::Notifier recv_done;  // recv_task ended (or the record was disposed of)
  std::atomic<bool> peer_closed{false};
  std::atomic<bool> send_aborted{false};  // reset by the peer: stop sending now
  std::atomic<bool> disposed{false};
  // When recv_task last handed a chunk to the stream (clock ticks); a
  // connection still draining to its reader is not idle.
  std::atomic<async::Duration::rep> last_delivery;
};

class KcpConnection {
 public:
  // Builds the engine, channels and tasks and inserts the record into the
  // connection table (replacing and disposing of any record under the same
  // id), unless the state of `id` is no longer Established, which gives
  // GeneralError "connect failed". The close watcher goes into `watchers`.
  static Result<void, KcpEndpointError> create(const std::shared_ptr<KcpEndpointData>& data,
                                               ChannelSender<KcpPacket> output, ConnId id, async::TaskSet& watchers,
                                               const asio::any_io_executor& ex);

  KcpConnection(const KcpConnection&) = delete;
  KcpConnection& operator=(const KcpConnection&) = delete;
  ~KcpConnection() { dispose(); }

  // Wakes the close watcher and stops the engine tasks; idempotent.
  void dispose();

  const std::shared_ptr<KcpConnShared>& shared() const { return s_; }
  const ConnId& conn_id() const { return s_->conn_id; }

  // The stream's ends of the two chunk channels; each can be taken once.
  // Called under the tables' lock.
  std::optional<ChannelSender<Chunk>> take_send_tx() { return std::exchange(send_tx_, std::nullopt); }
  std::optional<ChannelReceiver<Chunk>> take_recv_rx() { return std::exchange(recv_rx_, std::nullopt); }

  // The peer closed (FIN): the stream's reader gets the rest, then the end.
  void on_peer_closed();
  // The peer reset the connection: sending stops at once; what arrived in
  // order still reaches the reader.
  void on_reset();

 private:
  KcpConnection(std::shared_ptr<KcpConnShared> s, const asio::any_io_executor& ex) : s_(std::move(s)), tasks_(ex) {}

  std::shared_ptr<KcpConnShared> s_;
  std::optional<ChannelSender<Chunk>> send_tx_;
  std::optional<ChannelReceiver<Chunk>> recv_rx_;
  async::TaskSet tasks_;
};

}  // namespace tessarin::kcp_endpoint
