// One connection to one peer over one tunnel: the driver of its handshakes
// (the machines of handshake_machine.h: server, client; legacy or Noise XX),
// its receive loop, its send queue, its statistics and its close signal.
//
// The tunnel is split once at creation: the stream and the sink pass the
// connection's tunnel filter (counts, session encryption); the filtered sink
// feeds a bounded queue whose one task writes to the tunnel.
//
// Lifetime: shared; the last reference closes the connection (signal_closed,
// then its tasks and tunnel go). Its tasks hold it only weakly.
// Thread-safety: every member may be called from any thread. The handshakes
// run once, before the connection is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/broadcast.h"
#include "async/channel.h"
#include "async/mutex.h"
#include "async/task_set.h"
#include "async/wall_clock.h"
#include "config/records.h"
#include "node/global_ctx.h"
#include "pb/peer_rpc.pb.h"
#include "peers/conn/close_notifier.h"
#include "peers/conn/conn_info.h"
#include "peers/core/core_error.h"
#include "peers/machines/handshake_resend.h"
#include "peers/conn/packet_inbox.h"
#include "peers/session/peer_session.h"
#include "peers/core/sample_window.h"
#include "peers/conn/session_store.h"
#include "peers/conn/throughput.h"
#include "tunnel/mpsc.h"
#include "tunnel/tunnel.h"

namespace tessarin::peers {

inline constexpr uint32_t kLatencyWindowCapacity = 15;
inline constexpr size_t kCtrlRespCapacity = 8;

// The peer manager's inbox of received packets, shared by its connections.
using PacketRecvChan = std::shared_ptr<PacketInbox>;
// A received Pong as published to the pinger.
using CtrlPacket = std::shared_ptr<const tunnel::ZCPacket>;

// What a connection is built with beside its tunnel.
struct PeerConnDeps {
  boost::asio::any_io_executor ex;
  std::shared_ptr<node::GlobalCtx> ctx;
  std::shared_ptr<PeerSessionStore> sessions;
};

// What the server handshake borrows from the peer manager to choose the
// node's peer id toward a foreign network.
class ServerHandshakeHost {
 public:
  virtual ~ServerHandshakeHost() = default;
  // The node's id inside the hosted foreign network `network`, if hosted.
  virtual std::optional<uint32_t> foreign_network_my_peer_id(const std::string& network) = 0;
  // The id reserved for `network` by handshakes in flight; reserves a fresh
  // random one when none is (atomic get-or-insert).
  virtual uint32_t reserve_peer_id_for_network(const std::string& network) = 0;
};

// What the pinger takes from its connection.
struct PingerHandles {
  tunnel::MpscTunnelSender sink;
  async::Broadcast<CtrlPacket> ctrl_resp_sender;
  std::shared_ptr<SampleWindow> latency;
  std::shared_ptr<std::atomic<uint32_t>> loss_rate;
  std::shared_ptr<Throughput> throughput;
  std::shared_ptr<const PeerEvidence> evidence;
  std::shared_ptr<PeerSession> session;  // null without secure mode
  std::shared_ptr<CloseNotifier> close_notifier;
  // Set while the connection sends without hearing back (conn_liveness.h).
  std::shared_ptr<std::atomic<bool>> stale;
  std::string tunnel_type;
  uint32_t my_peer_id = 0;
  uint32_t peer_id = 0;
  std::string network_name;
};

struct ConnFilterState;
class HandshakeMachine;
struct HandshakeOut;
struct HandshakeSend;
struct HandshakeLockRequest;

class PeerConn : public std::enable_shared_from_this<PeerConn> {
 public:
  // `expected_peer_id` is the dialler's hint (none on the accept path).
  static std::shared_ptr<PeerConn> create(uint32_t my_peer_id, PeerConnDeps deps, tunnel::TunnelPtr tunnel,
                                          std::optional<uint32_t> expected_peer_id,
                                          PacketRecvChan packet_recv_chan);
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  // --- identity
  const ConnId& get_conn_id() const { return conn_id_; }
  uint32_t get_my_peer_id() const;
  // The peer's id from `info`; 0 before a handshake.
  uint32_t get_peer_id() const;
  std::optional<uint32_t> expected_peer_id() const { return expected_peer_id_; }
  // Name and 32-byte digest from `info`, never a secret.
  config::NetworkIdentity get_network_identity() const;
  std::optional<pb::peer_rpc::HandshakeRequest> info() const;
  std::optional<NoiseHandshakeResult> noise_result() const;
  // Legacy connections count as Admin.
  pb::peer_rpc::PeerIdentityType identity_type() const;
  std::vector<uint8_t> local_static_pubkey() const;
  std::vector<uint8_t> remote_static_pubkey() const;
  std::shared_ptr<PeerSession> session() const;
  bool is_client() const { return is_client_.load(); }
  bool is_directly_connected() const { return !not_directly_connected_.load(); }
  void set_not_directly_connected(bool not_directly) { not_directly_connected_.store(not_directly); }
  std::optional<tunnel::TunnelInfo> tunnel_info() const { return tunnel_info_; }
  const std::shared_ptr<node::GlobalCtx>& global_ctx() const { return deps_.ctx; }

  // --- statistics
  PeerConnInfo get_conn_info() const;
  PeerConnStats get_stats() const;
  // The loss-rate cell / 100.
  float get_loss_rate() const;
  // Integer mean of the latency window in microseconds, 0 without samples.
  uint32_t mean_latency() const { return latency_->mean_u32(); }
  const std::shared_ptr<Throughput>& throughput() const { return throughput_; }
  // Sent lately without hearing back: the send path prefers another
  // connection to the same peer.
  bool is_stale() const { return stale_->load(std::memory_order_relaxed); }

  // --- close
  // Queues the farewell of a node that stops (conn_filter.h), without
  // waiting for room; the peer closes its end on it. goodbye_sent() once a
  // flush after it returned.
  void say_goodbye();
  bool goodbye_sent() const;
  const std::shared_ptr<CloseNotifier>& close_notifier() const { return close_notifier_; }
  void signal_closed() { close_notifier_->notify(); }
  bool is_closed() const { return close_notifier_->is_closed(); }
  // The tunnel's transport waits out a retransmission back-off (TCP; never
  // for a transport that cannot tell).
  bool transport_stuck() const { return transport_ && transport_->stuck(); }
  // Closing resets the transport where it can, so the peer drops its end at
  // once rather than behind what is queued.
  void reset_on_close() {
    if (transport_) transport_->reset_on_close();
  }

  // --- handshakes (each runs once, before the connection is shared)
  // Server side. `out_foreign_network` receives the client's network name
  // when it differs from the node's own (the caller releases the reserved id).
  boost::asio::awaitable<CoreResult<void>> do_handshake_as_server_ext(
      ServerHandshakeHost& host, std::optional<std::string>& out_foreign_network);
  boost::asio::awaitable<CoreResult<void>> do_handshake_as_server(ServerHandshakeHost& host);
  boost::asio::awaitable<CoreResult<void>> do_handshake_as_client();

  // --- traffic
  // Decides which foreign-network carriers this connection's peer may hand
  // over (conn_filter.h); set before the receive loop starts.
  void set_carrier_gate(std::function<bool(uint32_t via_peer, const tunnel::ZCPacket& carrier)> gate);
  // Decides which relayed senders this connection's peer may hand over
  // packets of (conn_filter.h); set before the receive loop starts.
  void set_relayed_gate(std::function<bool(uint32_t via_peer, uint32_t from)> gate);
  bool has_relayed_gate() const;
  // Takes the stream and spawns the receive loop into the connection's task
  // set; its packets other than Ping/Pong go to `packet_recv_chan`. The loop
  // ends at the stream's end or error, on a packet without a peer header,
  // or when the channel closes; then the close notification fires.
  boost::asio::awaitable<void> start_recv_loop(PacketRecvChan packet_recv_chan);
  // Queues `packet` towards the tunnel; fails once the queue is closed. A
  // frame larger than the peer takes (a super-packet to a peer that did not
  // announce them, or over a tunnel that cannot carry them) is refused.
  // Only this node's own control traffic waits for room, in the task that
  // made it; data and everything passed on for others is dropped with
  // BufferFull when its lane is full, so a stalled peer never holds up the
  // task that routes packets to all the others.
  boost::asio::awaitable<tunnel::TunnelResult<void>> send_msg(tunnel::ZCPacket packet);
  // Data packets queued back to back, as send_msg would each, with one
  // wake-up of the tunnel's writer; what found no room is counted, not sent.
  tunnel::TunnelResult<tunnel::MpscTunnelSender::RunRefused> send_run(std::span<tunnel::ZCPacket> run) {
    return sink_.try_send_run(run, tunnel::Lane::Data);
  }
  // Whether whole super-packets (DataGso) may go over this connection: a TCP
  // tunnel whose peer announced them in the handshake.
  bool carries_super_packets() const { return super_packets_.load(std::memory_order_relaxed); }
  // Whether a super-packet for this connection is cut once, at the sender,
  // and its sealed pieces queued together: a UDP tunnel sends such a run of
  // equal-sized datagrams with one system call.
  bool takes_cut_runs() const { return cut_runs_; }

  // --- for the pinger
  PingerHandles pinger_handles() const;
  async::Broadcast<CtrlPacket>::Receiver subscribe_ctrl_resp() const { return ctrl_resp_sender_.subscribe(); }
  // Spawns a task owned by the connection (ends when the connection goes).
  bool spawn_task(boost::asio::awaitable<void> task, std::string name);

  // PeerConn { conn_id, my_peer_id, peer_id, is_client, network_name }
  std::string debug_string() const;

 private:
  struct Private {};

 public:
  PeerConn(Private, uint32_t my_peer_id, PeerConnDeps deps, tunnel::TunnelPtr tunnel,
           std::optional<uint32_t> expected_peer_id, PacketRecvChan packet_recv_chan);

 private:
  friend struct HandshakeAccess;  // the handshake driver's helpers (handshake_common.h)

  // Drives a handshake machine (handshake_machine.h): carries out its
  // steps on the tunnel, the clock and the session store's lock. `host`:
  // the server's, none on the client.
  boost::asio::awaitable<CoreResult<void>> run_handshake(HandshakeMachine& machine, ServerHandshakeHost* host,
                                                         std::optional<std::string>* out_network);
  // Sends a step's messages and stores its acceptance, in the step's order.
  boost::asio::awaitable<CoreResult<void>> settle_step(HandshakeOut& out, bool is_client);
  boost::asio::awaitable<CoreResult<void>> send_handshake(HandshakeSend sent);
  boost::asio::awaitable<std::optional<HandshakeLock>> take_handshake_lock(const HandshakeLockRequest& request);

  const ConnId conn_id_;
  const PeerConnDeps deps_;
  const std::optional<uint32_t> expected_peer_id_;
  std::optional<tunnel::TunnelInfo> tunnel_info_;
  const std::shared_ptr<tunnel::TransportControl> transport_;
  // Frames above the classic size go only to a peer that takes them.
  const bool classic_frame_limit_;
  const bool cut_runs_;
  PacketRecvChan packet_recv_chan_;

  std::shared_ptr<std::atomic<uint32_t>> my_peer_id_;  // shared copy, read by the filter
  std::shared_ptr<Throughput> throughput_;
  std::shared_ptr<ConnFilterState> filter_;  // session slot, peer-id cell
  std::optional<config::SecureModeConfig> secure_mode_;
  std::string my_encrypt_algo_;

  std::shared_ptr<async::AsyncMutex> stream_mu_;
  std::unique_ptr<tunnel::MpscTunnel> mpsc_;
  tunnel::MpscTunnelSender sink_;
  std::shared_ptr<SampleWindow> latency_;
  std::shared_ptr<std::atomic<uint32_t>> loss_rate_;
  std::shared_ptr<CloseNotifier> close_notifier_;
  std::shared_ptr<std::atomic<bool>> stale_ = std::make_shared<std::atomic<bool>>(false);

  tunnel::StreamPtr stream_;  // guarded by stream_mu_; emptied by the first consumer
  // Guarded by stream_mu_: packets that overtook the last handshake packet
  // on the way (a jittery path); the receive loop takes them first.
  std::deque<tunnel::ZCPacket> early_;
  // Guarded by stream_mu_: what the handshake sends again over a tunnel that
  // loses datagrams; the receive loop takes it to answer late repeats.
  HandshakeResend resend_;
  std::string resend_label_;  // guarded by stream_mu_: the network its sends count on
  std::atomic<bool> is_client_{false};
  std::atomic<bool> super_packets_{false};
  std::atomic<bool> not_directly_connected_{false};
  mutable std::mutex mu_;  // guards info_ and noise_
  std::optional<pb::peer_rpc::HandshakeRequest> info_;
  std::optional<NoiseHandshakeResult> noise_;
  async::Broadcast<CtrlPacket> ctrl_resp_sender_{kCtrlRespCapacity};
  async::TaskSet tasks_;
};

}  // namespace tessarin::peers
