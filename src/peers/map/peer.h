// The connection set of one directly connected peer: every authenticated
// connection to that peer id, the identity its first connection pinned, and
// the connection the send path prefers (lowest latency among those that
// are not stale, re-chosen every 5 s while there is a choice). A redial of
// the peer (same direction, transport and way in, and the same pinned
// identity, so the same running instance) carries the traffic at once; the
// connections it redials are closed at once when stale, and probed
// otherwise (several connectors may dial one listener from one host).
//
// Lifetime: shared, held by the peer map. Its tasks (close watchers, the
// preference reset while there is a choice) hold it only weakly and end
// with it. Dropping it reports
// the connections still in the set as removed.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_set.h"
#include "peers/conn/peer_conn.h"

namespace tessarin::peers {

inline constexpr std::chrono::seconds kDefaultConnResetInterval{5};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  static std::shared_ptr<Peer> create(uint32_t peer_id, PacketRecvChan packet_recv_chan,
                                      std::shared_ptr<node::GlobalCtx> ctx, boost::asio::any_io_executor ex);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The result of add_peer_conn on a peer the map already let go: the caller
  // looks the peer up again.
  static constexpr std::string_view kRetiredText = "peer retired";

  // Admits `conn` (its identity type and remote static key must match what
  // the first connection pinned, compared and pinned together under one
  // lock), starts its receive loop and pinger, and issues PeerConnAdded. On
  // failure the connection is dropped.
  boost::asio::awaitable<CoreResult<void>> add_peer_conn(std::shared_ptr<PeerConn> conn);

  // The preferred connection (see above); null with an empty set.
  std::shared_ptr<PeerConn> preferred_conn();
  // Sends through the preferred connection; PeerNoConnectionError with an
  // empty set, TunnelError when the write fails.
  boost::asio::awaitable<CoreResult<void>> send_msg(tunnel::ZCPacket packet);

  // The connections in the set now.
  std::vector<std::shared_ptr<PeerConn>> conns() const;
  // Open connections; closed ones are removed on the way.
  std::vector<PeerConnInfo> list_peer_conns();
  // NotFound when the set does not hold `id`.
  CoreResult<void> close_peer_conn(const ConnId& id);
  // close_peer_conn with a reset of the connection's transport, so the peer
  // drops its end at once too.
  CoreResult<void> reset_peer_conn(const ConnId& id);
  std::set<ConnId> get_directly_connections() const;
  size_t open_conn_count() const;
  bool empty() const;
  ConnId default_conn_id() const;
  uint32_t peer_id() const { return peer_id_; }
  // What the first connection pinned (for the route): its identity type and
  // its remote static key.
  std::optional<pb::peer_rpc::PeerIdentityType> pinned_identity_type() const;
  std::optional<std::vector<uint8_t>> pinned_public_key() const;

  // Called by the peer map when it lets the peer go: later admissions fail
  // with kRetiredText. Returns false (and retires nothing) while the set
  // still holds a connection and `only_if_empty` is set.
  bool retire(bool only_if_empty);
  // True the first time only: the caller issues PeerAdded.
  bool take_announcement() { return !announced_.exchange(true); }

 private:
  struct Private {};

 public:
  Peer(Private, uint32_t peer_id, PacketRecvChan chan, std::shared_ptr<node::GlobalCtx> ctx,
       boost::asio::any_io_executor ex);

 private:
  static boost::asio::awaitable<void> watch_close(std::weak_ptr<Peer> weak, std::shared_ptr<CloseNotifier> notifier);
  // Whether `newer` is a redial of `older`: same direction, transport and
  // way in (see peer.cpp).
  static bool same_origin(const PeerConn& older, const PeerConn& newer);
  // Sends through `conn` instead of the connections it redials; closes
  // those that are stale and probes the others.
  void supersede_older(const std::shared_ptr<PeerConn>& conn);
  void remove_conn(const ConnId& id);
  void start();
  void start_reset_locked();
  static boost::asio::awaitable<void> reset_preference(std::weak_ptr<Peer> weak);

  const uint32_t peer_id_;
  const PacketRecvChan packet_recv_chan_;
  const std::shared_ptr<node::GlobalCtx> ctx_;

  // The set and the identity it pinned, changed together.
  struct State {
    std::map<ConnId, std::shared_ptr<PeerConn>> conns;
    std::optional<pb::peer_rpc::PeerIdentityType> identity_type;
    std::optional<std::vector<uint8_t>> peer_public_key;
    ConnId default_conn_id{};
    bool retired = false;
  };
  mutable std::mutex mu_;
  State state_;  // guarded by mu_
  bool reset_running_ = false;  // the preference reset task runs; guarded by mu_
  async::TimePoint born_{};     // the reset's beat counts from here
  std::atomic<bool> announced_{false};
  async::TaskSet tasks_;
};

// The event payload of a connection's information.
proto::RegisteredMessage conn_event_info(const PeerConnInfo& info);

}  // namespace tessarin::peers
