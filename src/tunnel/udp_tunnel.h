// UDP tunnels: many connections over one listening socket, opened with a
// Syn/Sack handshake; each connection's two directions run through packet
// rings. The listener's port also answers our STUN Binding requests and
// relays loopback hole-punch requests.
//
// Lifetime: the listener owns its receive loop and its connections' forward
// tasks, and stop() (or destruction) ends them. A dialled connection's two
// tasks (one per direction) outlive the connector that made them and end
// with the tunnel's sink.
// Thread-safety: a socket is only ever closed by the last task holding it,
// once no other task is inside a call on it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "async/clock.h"
#include "async/task_set.h"
#include "tunnel/drop_reason.h"
#include "tunnel/ring.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_header.h"

namespace tessarin::tunnel {

using UdpSocketPtr = std::shared_ptr<asio::ip::udp::socket>;

inline constexpr size_t kUdpAcceptQueueCapacity = 100;
// STUN answers in flight at once; more requests are dropped and counted.
inline constexpr size_t kMaxStunAnswersInFlight = 32;
inline constexpr std::chrono::seconds kUdpSackTimeout{3};
// A dialler repeats its Syn this often until a Sack comes: a lossy path eats
// some, and a listener that was not up yet (a restarting relay) gets one soon
// after it is.
inline constexpr std::chrono::milliseconds kUdpSynRepeat{250};

// Batched socket calls a UDP tunnel may use. Each is tried at run time and
// given up, once and with a debug log, where the kernel refuses it; turning
// one off here forces its fallback.
struct UdpOffloads {
  bool gso = true;   // UDP_SEGMENT: a run of equal-sized datagrams in one send
  bool gro = true;   // UDP_GRO: runs of datagrams in one receive
  bool mmsg = true;  // sendmmsg/recvmmsg; off: one datagram per call
};

struct UdpListenerDrops;

// Caps on what unauthenticated senders can make a listener hold: each live
// connection costs two packet rings, a task and a tunnel.
struct UdpListenerOptions {
  size_t max_connections = 4096;
  size_t max_connections_per_addr = 64;  // per source IP address
  // Of those, connections whose far end has not authenticated yet (see
  // Tunnel::authenticated_hook): a Syn is all it takes to open one, so a
  // flood of Syns meets these caps and costs a counter.
  size_t max_pending = 256;
  size_t max_pending_per_addr = 8;
  UdpOffloads offloads;
  // Sockets on the port, each with its own receive loop, so that senders
  // spread over the runtime's threads; more than one uses SO_REUSEPORT.
  size_t receive_sockets = 1;
  // Shared with other listeners (the node's statistics read it); the
  // listener counts on its own when null.
  std::shared_ptr<UdpListenerDrops> drops{};
};

// Drops of the listener's receive path, by reason. The named fields are the
// counters of their reasons, kept for existing readers.
struct UdpListenerDrops : ReasonCounters<DropReason, size_t(DropReason::kCount)> {
  const std::atomic<uint64_t>& malformed = at(DropReason::Malformed);
  const std::atomic<uint64_t>& no_connection = at(DropReason::NoConnection);
  const std::atomic<uint64_t>& not_data = at(DropReason::NotData);
  const std::atomic<uint64_t>& ring_full = at(DropReason::RingFull);
  const std::atomic<uint64_t>& stun_refused = at(DropReason::StunRefused);
  const std::atomic<uint64_t>& stun_busy = at(DropReason::StunBusy);
  const std::atomic<uint64_t>& accept_queue_full = at(DropReason::AcceptQueueFull);
  const std::atomic<uint64_t>& stale_syn = at(DropReason::StaleSyn);
  const std::atomic<uint64_t>& connection_cap = at(DropReason::ConnectionCap);
  const std::atomic<uint64_t>& pending_cap = at(DropReason::PendingCap);
};

namespace detail {
struct UdpListenerCore;
}

class UdpTunnelListener : public TunnelListener {
 public:
  UdpTunnelListener(asio::any_io_executor ex, Url addr, UdpListenerOptions options = {});
  ~UdpTunnelListener() override;
  // Ends the receive loop and every connection's forward task, and fails
  // pending and later accepts; the port is free once those tasks have ended
  // (at their next suspension). Idempotent.
  void stop();

  asio::awaitable<TunnelResult<void>> listen() override;
  asio::awaitable<TunnelResult<TunnelPtr>> accept() override;
  Url local_url() const override { return addr_; }
  std::shared_ptr<TunnelConnCounter> get_conn_counter() const override;

  // Runs on this socket instead of binding one at listen.
  void set_socket(UdpSocketPtr socket);
  const UdpListenerDrops& drops() const;

 private:
  asio::any_io_executor ex_;
  Url addr_;
  std::shared_ptr<detail::UdpListenerCore> core_;
  std::shared_ptr<async::TaskSet> tasks_;  // receive loop and forward tasks
  std::atomic<bool> accepting_{false};     // accept() was called before
};

class UdpTunnelConnector : public TunnelConnector {
 public:
  UdpTunnelConnector(asio::any_io_executor ex, Url addr,
                     std::shared_ptr<async::Clock> clock = async::system_clock());

  asio::awaitable<TunnelResult<TunnelPtr>> connect() override;
  Url remote_url() const override { return addr_; }
  void set_ip_version(IpVersion v) override { ip_version_ = v; }
  void set_resolved_addr(SocketAddr a) override { resolved_addr_ = a; }
  void set_bind_addrs(std::vector<SocketAddr> addrs) override { bind_addrs_ = std::move(addrs); }
  void set_offloads(UdpOffloads o) { offloads_ = o; }

  // The handshake on a socket the caller prepared; the tunnel then uses that
  // socket for all its traffic.
  asio::awaitable<TunnelResult<TunnelPtr>> try_connect_with_socket(UdpSocketPtr socket, SocketAddr dst);

 private:
  asio::awaitable<TunnelResult<TunnelPtr>> race_bind_addrs(SocketAddr dst);

  asio::any_io_executor ex_;
  Url addr_;
  std::shared_ptr<async::Clock> clock_;
  IpVersion ip_version_ = IpVersion::Both;
  std::optional<SocketAddr> resolved_addr_;
  std::vector<SocketAddr> bind_addrs_;
  UdpOffloads offloads_;
};

}  // namespace tessarin::tunnel
