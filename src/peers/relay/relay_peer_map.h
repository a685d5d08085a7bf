// End-to-end secure sessions with peers this node reaches only through
// relays, and the send path toward them. Relays forward the two handshake
// packet types (20, 21) like any other; only the end nodes hold keys.
//
// Lifetime: shared; owned by the packet hub (and by each hosted foreign
// network). Handshake tasks run in the map's own task set and hold only a
// weak reference; stop() (or the map's end) cancels them.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "async/oneshot.h"
#include "async/task_set.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/sharded_map.h"
#include "peers/conn/handshake_common.h"
#include "peers/map/peer_map.h"
#include "peers/map/route_trait.h"
#include "peers/conn/session_store.h"
#include "tunnel/packet/packet.h"

namespace tessarin::peers {

class ForeignNetworkClient;

// The queue behind a running handshake had no room: the packet was dropped.
inline constexpr ErrorKind kHandshakeQueueFull{"handshake queue full"};
// No next hop toward the peer, or none with a connection.
inline constexpr ErrorKind kRelayNoNextHop{"no next hop"};

struct RelayPeerMapParams {
  std::shared_ptr<PeerMap> peer_map;
  std::shared_ptr<ForeignNetworkClient> foreign_network_client;  // the hub's map only
  std::shared_ptr<node::GlobalCtx> ctx;
  uint32_t my_peer_id = 0;
  std::shared_ptr<PeerSessionStore> session_store;
};

class RelayPeerMap : public std::enable_shared_from_this<RelayPeerMap> {
 public:
  // Packets held per peer while its handshake runs; later ones are dropped.
  static constexpr size_t kMaxPendingPackets = 32;
  // A peer whose last activity is older than this is forgotten.
  static constexpr async::Duration kIdleTimeout = std::chrono::seconds(60);
  // How long the responder remembers a msg1's connection id.
  static constexpr async::Duration kReplayWindow = std::chrono::minutes(2);
  // Remembered msg1 ids per peer; the oldest goes first.
  static constexpr size_t kMaxRememberedConnIds = 32;

  static std::shared_ptr<RelayPeerMap> create(RelayPeerMapParams params);
  ~RelayPeerMap();

  // `packet` already carries its header addressed to `dst`; it leaves
  // through `via`, the next hop the router chose (without one: the route's
  // next hop by `policy`). Success means sent or queued behind a running
  // handshake; a packet queued there leaves by the route's next hop when
  // the handshake ends. A full queue fails with kHandshakeQueueFull.
  boost::asio::awaitable<Result<void>> send_msg(tunnel::ZCPacket packet, uint32_t dst, NextHopPolicy policy,
                                                std::optional<uint32_t> via = std::nullopt);
  // Every received packet of type 20 or 21 addressed to this node.
  boost::asio::awaitable<Result<void>> handle_responder(tunnel::ZCPacket packet);
  // For a packet addressed to this node with the encrypted flag: true when
  // decrypted in place, false when secure relay is off or no session exists
  // yet (the caller drops it).
  boost::asio::awaitable<Result<bool>> decrypt_if_needed(tunnel::ZCPacket& packet);
  // Forgets peers idle for more than 60 s; its owner calls it every 30 s.
  void evict_idle_peers();
  // Cancels the running handshakes; later ones are not started.
  void stop();

  bool secure_relay_enabled() const { return secure_relay_enabled_; }
  uint32_t my_peer_id() const { return p_.my_peer_id; }

  // --- what the handshake sides share
  // Held by the one handshake task of a peer; released when dropped.
  class HandshakePermit {
   public:
    explicit HandshakePermit(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
    HandshakePermit(HandshakePermit&&) noexcept = default;
    HandshakePermit& operator=(HandshakePermit&&) = delete;
    ~HandshakePermit() {
      if (busy_) busy_->store(false);
    }

   private:
    std::shared_ptr<std::atomic<bool>> busy_;
  };
  // The permit of `peer`'s handshake, when no handshake for it runs.
  std::optional<HandshakePermit> try_handshake_permit(uint32_t peer);

  // The initiator: up to three attempts with back-off, then the queue is
  // flushed (success) or dropped (failure). Runs with the permit held.
  static boost::asio::awaitable<Result<void>> handshake_session(std::weak_ptr<RelayPeerMap> weak,
                                                                HandshakePermit permit, uint32_t dst,
                                                                NextHopPolicy policy);

  // Clears the back-off of `peer` (creating its state when absent).
  void reset_peer_state(uint32_t peer);
  // Sends a relay handshake message to `dst`; counted when sent.
  boost::asio::awaitable<Result<void>> send_handshake_packet(uint32_t dst, std::span<const uint8_t> payload,
                                                             tunnel::PacketType type, NextHopPolicy policy);
  // Seals and sends what waited for `dst`'s session, oldest first.
  boost::asio::awaitable<void> flush_pending_packets(uint32_t dst, std::shared_ptr<PeerSession> session);
  // `peer`'s announced static key ("route peer info not found", "remote
  // static pubkey not found").
  Result<std::vector<uint8_t>> get_remote_static_pubkey(uint32_t peer) const;
  // This node's key pair ("secure mode config not set", "invalid private
  // key: "+, "invalid public key: "+).
  Result<StaticKeypair> load_local_static_key() const;

  // Packets waiting for `peer`'s session.
  size_t pending_count(uint32_t peer) const;

 private:
  struct PeerState {
    async::TimePoint last_active;
    std::optional<async::TimePoint> backoff_until;
    uint32_t fail_count = 0;
  };
  struct Pending {
    tunnel::ZCPacket packet;
    NextHopPolicy policy;
  };
  struct Waiter {
    uint64_t attempt = 0;
    async::OneShotSender<tunnel::ZCPacket> tx;
  };
  struct SeenConnId {
    std::vector<uint8_t> id;
    async::TimePoint at;
  };

  explicit RelayPeerMap(RelayPeerMapParams params);

  // Sends to the next hop toward `dst`; the header stays addressed to `dst`.
  boost::asio::awaitable<Result<void>> get_next_hop(tunnel::ZCPacket packet, uint32_t dst, NextHopPolicy policy,
                                                    std::optional<uint32_t> via = std::nullopt);
  // The session with `peer`, or none (and then a handshake task runs).
  std::shared_ptr<PeerSession> queue_while_handshaking(uint32_t peer, NextHopPolicy policy,
                                                       const boost::asio::any_io_executor& ex);
  // The usable session with `peer`, or null.
  std::shared_ptr<PeerSession> get_session(uint32_t peer) const;
  SessionKey session_key(uint32_t peer) const { return {peer, network_name_}; }
  std::shared_ptr<Guarded<PeerState>> peer_state(uint32_t peer);
  void touch(uint32_t peer);
  void record_failure(uint32_t peer, async::Duration backoff);
  bool in_backoff(uint32_t peer);
  void drop_pending(uint32_t peer);

  // An initiator's attempt once msg1 is out: what the answer is read with
  // and checked against.
  struct Msg1Sent {
    std::shared_ptr<async::Clock> clock;
    crypto::NoiseHandshake hs;
    async::OneShotReceiver<tunnel::ZCPacket> rx;
    crypto::Key32 remote_key;
    pb::common::UUID a_conn_id;
    uint64_t attempt;
    // Our session as msg1 left it; an answer counts only if it still is.
    std::shared_ptr<PeerSession> sent_from;
    uint64_t sent_version;
  };
  static boost::asio::awaitable<Result<Msg1Sent>> send_msg1(std::weak_ptr<RelayPeerMap> weak, uint32_t dst,
                                                            NextHopPolicy policy);
  // One attempt of the initiator.
  static boost::asio::awaitable<Result<void>> handshake_session_once(std::weak_ptr<RelayPeerMap> weak,
                                                                     uint32_t dst, NextHopPolicy policy);
  // A new waiter for `dst`'s reply, replacing (and closing) an older one.
  async::OneShotReceiver<tunnel::ZCPacket> insert_waiter(uint32_t dst, uint64_t attempt);
  void remove_waiter(uint32_t dst, uint64_t attempt);
  // The responder.
  boost::asio::awaitable<Result<void>> handle_relay_msg1(tunnel::ZCPacket packet);
  // False when `id` was seen from `peer` within the replay window; else
  // remembers it.
  bool remember_conn_id(uint32_t peer, std::vector<uint8_t> id);

  const RelayPeerMapParams p_;
  const bool secure_relay_enabled_;
  const std::string network_name_;
  const std::string my_algo_;
  const std::shared_ptr<async::Clock> clock_;

  ShardedMap<uint32_t, Guarded<PeerState>> peer_states_;
  ShardedMap<uint32_t, Waiter> handshake_waiters_;
  ShardedMap<uint32_t, std::atomic<bool>> handshake_locks_;
  ShardedMap<uint32_t, Guarded<std::deque<Pending>>> pending_packets_;
  ShardedMap<uint32_t, Guarded<std::deque<SeenConnId>>> seen_conn_ids_;
  std::atomic<uint64_t> next_attempt_{1};

  // Created on the first handshake, on the caller's executor: the map is
  // built before the runtime is known to it.
  Guarded<std::shared_ptr<async::TaskSet>> tasks_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tessarin::peers
