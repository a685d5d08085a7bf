// What the UDP punching tasks share around the cores: the node's parts they
// work with, a node-wide cap on the sockets peers' requests may make this
// node bind, one job at a time per requesting peer, the task that drives a
// catch loop over real sockets, and the connect step over a punched socket.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "async/clock.h"
#include "base/budget.h"
#include "base/guarded.h"
#include "connector/peer_host.h"
#include "connector/udp_hole_punch/common.h"
#include "connector/udp_hole_punch/core.h"
#include "nat/port_mapping.h"
#include "node/global_ctx.h"
#include "node/punch_guard.h"
#include "pb/common.pb.h"
#include "tunnel/listener_manager.h"
#include "tunnel/udp_tunnel.h"

namespace tessarin::connector::punch {

namespace asio = boost::asio;
using tunnel::UdpSocketPtr;

// Sockets that peers' requests may hold bound at once, node-wide: listeners
// and the both-easy-symmetric server's arrays count against it.
inline constexpr size_t kMaxPeerSockets = 64;
// Punch jobs that peers may have running at once, node-wide.
inline constexpr size_t kMaxPeerJobs = 8;

// A count of held things under a cap; a taken share gives itself back.
class Budget {
 public:
  using Share = tessarin::Budget<uint32_t>::Share;
  explicit Budget(size_t cap) : b_({.total = cap}) {}
  // Nothing when fewer than `n` are left.
  static std::optional<Share> take(const std::shared_ptr<Budget>& b, size_t n);
  size_t used() const { return b_.used(); }

 private:
  tessarin::Budget<uint32_t> b_;
};

// One job per requesting peer, and at most kMaxPeerJobs in all. The slot is
// freed when the guard goes.
class PeerJobs {
 public:
  using Guard = tessarin::Budget<uint32_t>::Share;
  // Nothing while the peer has a job running or all slots are taken.
  std::optional<Guard> try_begin(uint32_t peer);
  size_t running() const { return jobs_.keys(); }

 private:
  tessarin::Budget<uint32_t> jobs_{{.per_key = 1, .total = kMaxPeerJobs}};
};

// The node's parts the punching tasks use. Every member may be called from
// any task.
struct PunchEnv {
  asio::any_io_executor ex;
  std::shared_ptr<node::GlobalCtx> ctx;
  std::shared_ptr<ConnectorPeerHost> host;
  // Where the tunnels punch listeners accept go (the server side of the
  // peer handshake).
  std::shared_ptr<tunnel::TunnelConsumer> server_sink;
  std::shared_ptr<async::Clock> clock;
  // Where punch listeners count their drops: the node's UDP listener drops,
  // which its statistics show; each listener counts on its own when null.
  std::shared_ptr<tunnel::UdpListenerDrops> udp_drops;
  // The node's NAT findings and the public address of a port it holds; the
  // defaults ask the node's collector.
  std::function<pb::common::StunInfo()> stun_info;
  std::function<asio::awaitable<Result<Endpoint>>(uint16_t)> udp_mapping_of_port;
  std::function<asio::awaitable<Result<Endpoint>>(uint16_t)> tcp_mapping;
  // The public address of a punch listener or a cone attempt's socket,
  // through a gateway mapping (kept while the lease lives) where one can be
  // had.
  std::function<asio::awaitable<Result<nat::PublicAddr>>(Url, UdpSocketPtr)> public_addr;
  // Sends one datagram without waiting (a full buffer drops it); tests
  // record instead.
  std::function<void(const UdpSocketPtr&, const Endpoint&, std::span<const uint8_t>)> send_datagram;
  std::shared_ptr<Budget> sockets = std::make_shared<Budget>(kMaxPeerSockets);
  std::shared_ptr<PeerJobs> jobs = std::make_shared<PeerJobs>();
  // The addresses a peer vouches for as its own: those this node saw it
  // use and those it reports itself over its authenticated connection. The
  // default asks the host and the peer; the peer's report is kept for a
  // while, unless `fresh` asks for a newer one (at most one question every
  // few seconds).
  std::function<asio::awaitable<std::vector<asio::ip::address>>(uint32_t peer, bool fresh)> vouched_addrs;
  // Where and how much peers may make this node punch; shared by the UDP
  // and TCP servers.
  std::shared_ptr<node::PunchGuard> guard = std::make_shared<node::PunchGuard>();

  std::string network_name() const;
  uint32_t my_peer_id() const { return host->my_peer_id(); }
};

// Of `wanted`, the addresses that a job for `caller` may aim at (each
// refused one is counted by the guard).
asio::awaitable<std::vector<asio::ip::address>> vouched_targets(const PunchEnv& env, uint32_t caller,
                                                                std::vector<asio::ip::address> wanted);
// Charges a job that sends `toward` each address at most so many datagrams
// (or connect attempts) to `caller`'s and the node's budgets, and to the
// address's own budget where this node has not seen `caller` use it; the
// refusal's text when over.
std::optional<std::string> admit_job(const PunchEnv& env, uint32_t caller, std::span<const node::PunchAim> toward);

// Fills the NAT functions from the node context's collector where unset.
PunchEnv with_node_collector(PunchEnv env);

Result<UdpSocketPtr> bind_udp_v4(asio::any_io_executor ex, uint16_t port = 0);

// Drives `loop` over `sockets` (socket i of the loop is sockets[i]) until a
// datagram of the attempt arrives or the loop gives up. `remote_done` tells
// the loop that the peer's side has ended. Caught sockets stop being read,
// so the connect step that follows owns them.
struct CatchResult {
  size_t socket = 0;
  Endpoint from;
};
asio::awaitable<std::optional<CatchResult>> drive_catch(const PunchEnv& env, std::shared_ptr<Guarded<CatchLoop>> loop,
                                                        std::vector<UdpSocketPtr> sockets, PunchPacket packet,
                                                        std::function<bool()> remote_done);

// A UDP tunnel over a punched socket towards `remote`, refused when the
// route to `remote` runs through this node's own virtual network.
asio::awaitable<Result<tunnel::TunnelPtr>> try_connect_punched_socket(const PunchEnv& env, UdpSocketPtr socket,
                                                                     Endpoint remote);

}  // namespace tessarin::connector::punch
