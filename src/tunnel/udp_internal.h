// Pieces shared by the UDP listener, connector and receive path. Internal to
// the tunnel module.
#pragma once

#include <map>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/channel.h"
#include "base/random.h"
#include "tunnel/udp_batch.h"
#include "tunnel/udp_tunnel.h"

namespace tessarin::tunnel::udp_detail {

using asio::ip::udp;

inline auto tuple_awaitable() { return asio::as_tuple(asio::use_awaitable); }

inline uint64_t random_u64() { return thread_rng()(); }

inline TunnelError io_error(boost::system::error_code ec) { return TunnelError::io(ec); }

inline UDPTunnelHeader header_of(const ZCPacket& p) { return *UDPTunnelHeader::read(p.inner().span()); }

inline Url udp_url(const udp::endpoint& ep) {
  return build_url_from_socket_addr(SocketAddr::from(ep).to_string(), "udp");
}

inline TunnelPtr make_tunnel(const std::shared_ptr<RingTunnel>& to_user, const std::shared_ptr<RingTunnel>& from_user,
                             TunnelInfo info) {
  return std::make_unique<TunnelWrapper>(std::make_unique<RingStream>(to_user),
                                         std::make_unique<RingSink>(from_user), std::move(info));
}

// Logs why a socket's receive loop ends: closing the socket is how tunnels
// stop, anything else is an error.
void log_recv_end(const boost::system::error_code& ec);

// Checks one received datagram; malformed ones are counted in `drops` (when
// given) and come back empty.
std::optional<ZCPacket> accept_datagram(BytesMut bytes, const udp::endpoint& from, bool stun_allowed,
                                        UdpListenerDrops* drops);

// Sends what the tunnel's user writes into the ring to the peer as Data, a
// batch of queued packets per system call.
asio::awaitable<TunnelResult<void>> forward_from_ring_to_udp(RingStream& ring, udp::socket& socket,
                                                             std::shared_ptr<UdpSocketOffloads> offloads,
                                                             udp::endpoint addr, uint32_t conn_id);

// Receives for one dialled connection until the socket fails or the task is
// cancelled.
asio::awaitable<void> connector_receive(UdpSocketPtr socket, std::shared_ptr<UdpSocketOffloads> offloads,
                                        std::shared_ptr<RingSink> to_user, uint32_t conn_id);

struct UdpConnection {
  udp::endpoint remote;
  uint32_t conn_id = 0;
  std::unique_ptr<RingSink> to_user;  // what the peer sends
  std::atomic<bool> removed{false};   // set once it has left the listener's map
  bool pending = true;  // its far end has not authenticated yet; guarded by the listener's mu
};

}  // namespace tessarin::tunnel::udp_detail

namespace tessarin::tunnel::detail {

// What the listener shares with its receive loops and forward tasks.
struct UdpListenerCore : std::enable_shared_from_this<UdpListenerCore> {
  using udp = asio::ip::udp;
  UdpListenerCore(Url url, UdpListenerOptions opts)
      : made_url(std::move(url)),
        options(opts),
        offloads(std::make_shared<udp_detail::UdpSocketOffloads>(opts.offloads)),
        drops_owner(opts.drops ? opts.drops : std::make_shared<UdpListenerDrops>()),
        accepted(kUdpAcceptQueueCapacity) {}
  Url made_url;
  const UdpListenerOptions options;
  // Every socket on the listener's port, each with its own receive loop. A
  // connection's replies leave from the socket its Syn came in on, the one
  // the kernel steers that sender to.
  std::vector<UdpSocketPtr> sockets;
  const std::shared_ptr<udp_detail::UdpSocketOffloads> offloads;
  const std::shared_ptr<UdpListenerDrops> drops_owner;
  UdpListenerDrops& drops = *drops_owner;
  std::atomic<size_t> stun_in_flight{0};
  // The listener's task set, for the forward tasks of accepted connections;
  // weak so that a forward task never keeps it.
  std::weak_ptr<async::TaskSet> tasks;

  std::mutex mu;
  // Keyed by address and conn_id, so a Syn (spoofed or not) never replaces
  // a live connection; each ends by its own close.
  std::map<std::pair<udp::endpoint, uint32_t>, std::shared_ptr<udp_detail::UdpConnection>> conns;  // guarded by mu
  std::map<asio::ip::address, size_t> conns_per_addr;  // guarded by mu
  // The connections still pending (see UdpConnection::pending).
  size_t pending_total = 0;                              // guarded by mu
  std::map<asio::ip::address, size_t> pending_per_addr;  // guarded by mu
  async::Channel<TunnelPtr> accepted;  // closed by stop()
  std::mutex stun_mu;  // the receive loops share the sockets below
  std::optional<udp::socket> other_socket_v4, other_socket_v6;  // for CHANGE-REQUEST answers; guarded by stun_mu

  size_t conn_count() {
    std::lock_guard lock(mu);
    return conns.size();
  }

  void remove_conn(const std::shared_ptr<udp_detail::UdpConnection>& c) {
    std::lock_guard lock(mu);
    auto it = conns.find({c->remote, c->conn_id});
    if (it == conns.end() || it->second != c) return;
    conns.erase(it);
    c->removed.store(true, std::memory_order_release);
    release_locked(conns_per_addr, c->remote.address());
    end_pending_locked(*c);
  }

  // The far end of `c` has authenticated: it leaves the pending share.
  void mark_authenticated(const std::shared_ptr<udp_detail::UdpConnection>& c) {
    std::lock_guard lock(mu);
    if (!c->removed.load(std::memory_order_relaxed)) end_pending_locked(*c);
  }

  // Why a Syn from `a` gets no connection, or nothing when it may have one.
  std::optional<DropReason> refusal_locked(const asio::ip::address& a) const {
    if (conns.size() >= options.max_connections || held_locked(conns_per_addr, a) >= options.max_connections_per_addr)
      return DropReason::ConnectionCap;
    if (pending_total >= options.max_pending || held_locked(pending_per_addr, a) >= options.max_pending_per_addr)
      return DropReason::PendingCap;
    return std::nullopt;
  }

  void insert_locked(const std::shared_ptr<udp_detail::UdpConnection>& c) {
    conns[{c->remote, c->conn_id}] = c;
    ++conns_per_addr[c->remote.address()];
    ++pending_total;
    ++pending_per_addr[c->remote.address()];
  }

  static size_t held_locked(const std::map<asio::ip::address, size_t>& m, const asio::ip::address& a) {
    auto n = m.find(a);
    return n == m.end() ? 0 : n->second;
  }
  static void release_locked(std::map<asio::ip::address, size_t>& m, const asio::ip::address& a) {
    auto n = m.find(a);
    if (n != m.end() && --n->second == 0) m.erase(n);
  }
  void end_pending_locked(udp_detail::UdpConnection& c) {
    if (!c.pending) return;
    c.pending = false;
    --pending_total;
    release_locked(pending_per_addr, c.remote.address());
  }

  // What one receive loop works with.
  struct Receiving {
    const UdpSocketPtr& socket;
    // The connection of the last Data datagram: a batch mostly goes to one
    // connection, so it skips the locked lookup. Weak, so a closed
    // connection still goes at once.
    std::weak_ptr<udp_detail::UdpConnection> last_conn;
    // The connection whose reader has not been woken for its latest packets.
    std::shared_ptr<udp_detail::UdpConnection> unwoken;
    void wake_reader() {
      if (unwoken) unwoken->to_user->wake_reader();
      unwoken.reset();
    }
  };

  // Sends a reply without waiting (the socket is non-blocking for Asio); a
  // full send buffer drops it. A receive loop must never stall on a send.
  bool send_now(udp::socket& socket, std::span<const uint8_t> bytes, const udp::endpoint& to, const char* what);

  void dispatch(Receiving& r, ZCPacket p, const udp::endpoint& from);
  void handle_syn(Receiving& r, ZCPacket p, udp::endpoint from);
  // The checks and the insert of a new connection for a Syn; null when it
  // is refused or repeated (a repeat gets the Sack again).
  // Nothing is allocated for a Syn that is refused. `from_user` receives
  // the ring the connection's forward task reads.
  std::shared_ptr<udp_detail::UdpConnection> accept_locked(Receiving& r, uint32_t conn_id,
                                                           std::span<const uint8_t, kSynMagicSize> magic,
                                                           const udp::endpoint& from,
                                                           std::shared_ptr<RingTunnel>& from_user);
  void handle_data(Receiving& r, ZCPacket p, const udp::endpoint& from);
  void handle_hole_punch(Receiving& r, const ZCPacket& p, const udp::endpoint& from, UdpPacketType type);
  void answer_stun(Receiving& r, ZCPacket p, udp::endpoint from);
  asio::awaitable<void> receive_loop(UdpSocketPtr socket);
};

}  // namespace tessarin::tunnel::detail
