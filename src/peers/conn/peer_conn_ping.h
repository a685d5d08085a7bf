// The connection pinger: sends Ping packets on one connection, matches the
// Pongs that come back, keeps the connection's latency window and loss rate,
// and returns when the connection is dead (5 failed pings, nothing received)
// or when its session is (the same, while packets that did not open kept
// coming). On a connection with a session, Pings and Pongs are sealed each
// way, so an answered Ping proves the session works both ways.
//
// Tasks: run() is the pingpong task (results, close rule); it owns the
// controller task (1 s ticks, PingIntervalController), which owns up to 6
// ping tasks. Stopping run()'s task ends them all.
//
// The link is a narrow interface so that tests drive the pinger over a fake
// connection on a fake clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/broadcast.h"
#include "async/clock.h"
#include "base/error.h"
#include "node/stats_manager.h"
#include "peers/core/ping_pace.h"
#include "peers/core/sample_window.h"
#include "peers/conn/throughput.h"

namespace tessarin::peers {

inline constexpr std::chrono::seconds kPingInterval{1};
inline constexpr std::chrono::seconds kPongTimeout{2};
inline constexpr size_t kMaxPingTasks = 6;
inline constexpr size_t kPingResultCapacity = 100;

// What the pinger sends and receives on its connection.
class PingLink {
 public:
  // The sequence numbers of received Pongs, in order; none for a Pong too
  // short to carry one; Errc::lagged once it fell behind, Errc::timed_out
  // once `deadline` has passed with none.
  class PongReceiver {
   public:
    virtual ~PongReceiver() = default;
    virtual boost::asio::awaitable<async::AsyncResult<std::optional<uint32_t>>> recv_until(async::Clock& clock,
                                                                                            async::TimePoint deadline) = 0;
  };

  virtual ~PingLink() = default;
  // Queues a Ping with `seq`; the queued buffer length, or the sender's error.
  virtual boost::asio::awaitable<Result<size_t>> send_ping(uint32_t seq) = 0;
  // Sees the Pongs received from now on.
  virtual std::unique_ptr<PongReceiver> subscribe_pongs() = 0;
};

struct PingerParams {
  std::shared_ptr<PingLink> link;
  std::shared_ptr<async::Clock> clock;
  std::shared_ptr<SampleWindow> latency;
  std::shared_ptr<std::atomic<uint32_t>> loss_rate;  // percent
  std::shared_ptr<const Throughput> throughput;
  std::shared_ptr<const PeerEvidence> evidence;
  node::Counter control_bytes_tx;
  node::Counter control_packets_tx;
  uint32_t my_peer_id = 0;
  uint32_t peer_id = 0;
  uint64_t seed = 0;  // the pace's random step
};

// Why the pinger gave up on its connection.
enum class PingerExit : uint8_t { LinkDead, SessionDead };

class PeerConnPinger {
 public:
  explicit PeerConnPinger(PingerParams params) : p_(std::move(params)) {}

  // The pingpong task: returns once the close rule fired ("pingpong task
  // exit" is logged); the caller then closes the connection, and on
  // SessionDead makes the session unusable so that the next handshake
  // agrees on a fresh key instead of joining the broken one.
  boost::asio::awaitable<PingerExit> run();

  // PeerConnPinger { my_peer_id: 1, peer_id: 2 }
  std::string debug_string() const;

 private:
  PingerParams p_;
};

class PeerConn;
// Starts the pinger of `conn` in the connection's task set; when the pinger
// gives up it fires the connection's close notification (and on SessionDead
// marks the connection's session unusable). Beside it runs the liveness
// watcher (conn_liveness.h), which probes, keeps the stale flag and closes
// a dead UDP connection.
void start_pingpong(PeerConn& conn);
// Queues one probe Ping on `conn` without waiting for room: its Pong proves
// the connection; its silence makes the connection stale.
void send_probe(PeerConn& conn);

}  // namespace tessarin::peers
