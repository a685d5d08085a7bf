// The TCP proxy (kernel listener): a peer's TCP flow toward a proxied
// network is steered into a listening socket of this node on its virtual
// address; the proxy accepts it there, connects to the real destination
// itself and copies bytes both ways. Segments from the peer are rewritten
// toward the listener on the peer side; the listener's segments back are
// rewritten on the NIC side so that they come from the destination the
// client addressed.
//
// Flow states: SynReceived (SYN seen, not yet accepted; swept after 30 s),
// ConnectingDst, Connected, ClosingSrc, ClosingDst, Closed (listed 10 s more).
// A flow belongs to the peer that sent its SYN; its slot counts against that
// peer's cap until the flow is gone.
//
// The same proxy serves the stream proxies (KCP, QUIC) when built with a
// DstConnector: it then takes only the flows this node's own adapter
// diverted to it (its wrapped-proxy filter re-addresses them to the node
// itself) and hands each accepted flow to the connector instead of a
// kernel socket.
//
// On a node without a virtual adapter (or asked to use it) the listener is a
// user-space TCP/IP network of the proxy's own (start_user_stack()): the
// steered segments go into that network, and what it sends goes straight to
// the flow's peer, rewritten to come from the destination the client
// addressed.
//
// The kernel listener follows the node's virtual address: it is bound when
// the address appears (a DHCP lease may come after the start) and bound
// again when the address changes, so the rewrite always aims at the
// address the adapter holds now.
//
// Lifetime: shared; the pipelines hold it. stop() ends its tasks, which hold
// it weakly, so it goes with its last owner.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "async/channel.h"
#include "async/task_set.h"
#include "base/error.h"
#include "gateway/cidr_set.h"
#include "gateway/drops.h"
#include "gateway/host.h"
#include "gateway/proxy_stream.h"
#include "gateway/user_stack/stack_net.h"
#include "pb/api_instance.pb.h"
#include "peers/hub/packet_pipeline.h"

namespace tessarin::gateway {

struct Target;
struct TcpSegment;

struct Endpoint4 {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const Endpoint4&) const = default;
  ip::address_v4 address() const { return ip::address_v4(ip); }
};
struct Endpoint4Hash {
  size_t operator()(const Endpoint4& e) const { return std::hash<uint64_t>()((uint64_t(e.ip) << 16) | e.port); }
};

using TcpState = pb::api::instance::TcpProxyEntryState;

struct TcpFlow {
  uint64_t id = 0;
  uint32_t peer = 0;
  Endpoint4 src;         // the client
  Endpoint4 real_dst;    // where the proxy connects
  Endpoint4 mapped_dst;  // what the client addressed; the return path's source
  bool to_loopback = false;
  async::TimePoint start;
  uint64_t start_unix = 0;
  std::atomic<int32_t> state{int32_t(TcpState::SynReceived)};
  FlowLimiter::Slot slot;
};

class TcpProxy final : public peers::PeerPacketFilter,
                       public peers::NicPacketFilter,
                       public std::enable_shared_from_this<TcpProxy> {
 public:
  static constexpr auto kSynTimeout = std::chrono::seconds(30);
  static constexpr auto kConnectTimeout = std::chrono::seconds(10);
  static constexpr auto kClosedLinger = std::chrono::seconds(10);

  TcpProxy(boost::asio::any_io_executor ex, std::shared_ptr<GatewayHost> host, std::shared_ptr<CidrSet> cidrs,
           GatewayOptions options, std::shared_ptr<DstConnector> connector = nullptr);
  ~TcpProxy() override;

  // Binds the listener to the node's virtual address (the system picks the
  // port), or waits for one, and starts the accept loop, the SYN sweep and
  // the task that follows the address. Fails when the bind fails.
  Result<void> start();
  // How often the listener looks at the node's virtual address.
  static constexpr auto kAddressCheck = std::chrono::seconds(1);
  // The listener is a user-space network at 192.88.99.254:8899 instead.
  Result<void> start_user_stack();
  void stop();

  static constexpr auto kStackAddress = "192.88.99.254";
  static constexpr uint16_t kStackPort = 8899;
  static constexpr size_t kStackQueue = 1000;

  boost::asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(
      tunnel::ZCPacket packet) override;
  boost::asio::awaitable<bool> try_process_packet_from_nic(tunnel::ZCPacket& packet) override;

  // The "tcp" flow listing.
  std::vector<pb::api::instance::TcpProxyEntry> list_entries() const;
  std::optional<ip::tcp::endpoint> listener() const;
  // The user-space network; null in kernel mode.
  std::shared_ptr<user_stack::StackNet> stack() const { return stack_; }
  const GatewayDrops& drops() const { return drops_; }
  // Its drops in the node's statistics; called before it takes packets.
  void report_drops(node::StatsManager* stats, const std::string& network);
  size_t flows() const;
  // Whether a flow of this client (SYN seen, or accepted) is held.
  bool has_client(const Endpoint4& client) const { return find(client) != nullptr; }
  // Built with a connector: a stream proxy's instance.
  bool wrapped() const { return connector_ != nullptr; }
  // One pass of the SYN sweep; how many flows went.
  size_t sweep_syn();

 private:
  // Peer side, without I/O: the rewritten packet, or none when dropped.
  std::optional<tunnel::ZCPacket> steer(tunnel::ZCPacket packet, bool& taken);
  // What a packet from a peer to `dst` is for this proxy, if anything.
  std::optional<Target> target_of(const tunnel::PeerManagerHeaderView& hdr, boost::asio::ip::address_v4 dst) const;
  bool open_flow(const std::shared_ptr<TcpFlow>& flow, uint32_t from, const Target& target, const TcpSegment& seg);
  std::shared_ptr<TcpFlow> find(const Endpoint4& client) const;
  void remove(const std::shared_ptr<TcpFlow>& flow);
  // The listener's address and port; none before the first bind.
  struct Bound {
    ip::address_v4 ip;
    uint16_t port = 0;
  };
  std::optional<Bound> bound() const;
  void set_bound(std::optional<Bound> b);
  // Binds a kernel listener on `own` (none: closes it) and starts its
  // accept loop; the previous listener's loop ends.
  Result<void> rebind(std::optional<ip::address_v4> own);
  // The tasks hold what they wait on, and the proxy only while a step needs it.
  static boost::asio::awaitable<void> accept_loop(std::weak_ptr<TcpProxy> weak,
                                                  std::shared_ptr<ip::tcp::acceptor> acc);
  // Rebinds the kernel listener when the virtual address changed.
  void follow_address();
  // What a flow's task holds for its whole life.
  struct FlowDeps {
    std::weak_ptr<TcpProxy> proxy;
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<DstConnector> connector;
    boost::asio::any_io_executor ex;
    void remove(const std::shared_ptr<TcpFlow>& flow) const;
  };
  FlowDeps flow_deps();
  static boost::asio::awaitable<void> run_wrapped_flow(FlowDeps d, ip::tcp::socket client,
                                                       std::shared_ptr<TcpFlow> flow);
  // The accepted connection: an operating-system socket or a user-space
  // stream.
  template <class Client>
  static boost::asio::awaitable<void> run_flow(FlowDeps d, Client client, std::shared_ptr<TcpFlow> flow);
  // A flow in SynReceived for this client, now taken over; none otherwise.
  std::shared_ptr<TcpFlow> take_accepted(const ip::tcp::endpoint& remote);
  // User-space mode: a TCP super-packet (DataGso) is cut into its segments,
  // each steered into the network; the packet itself when it is not the
  // proxy's.
  std::optional<tunnel::ZCPacket> steer_super_into_stack(tunnel::ZCPacket packet);
  // User-space mode: the accept loop and the two pumps.
  static boost::asio::awaitable<void> stack_accept_loop(std::weak_ptr<TcpProxy> weak,
                                                        std::shared_ptr<user_stack::StackTcpListener> listener);
  static boost::asio::awaitable<void> stack_input_loop(std::shared_ptr<async::Channel<std::vector<uint8_t>>> in,
                                                       std::shared_ptr<user_stack::StackNet> stack);
  static boost::asio::awaitable<void> stack_output_loop(std::weak_ptr<TcpProxy> weak,
                                                        std::shared_ptr<GatewayHost> host,
                                                        std::shared_ptr<user_stack::StackNet> stack);
  void start_syn_sweep();

  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<GatewayHost> host_;
  const std::shared_ptr<CidrSet> cidrs_;
  const GatewayOptions options_;
  const std::shared_ptr<DstConnector> connector_;
  FlowLimiter limiter_;
  GatewayDrops drops_;
  std::atomic<uint64_t> next_id_{1};
  // The listener's address (high 32 bits), port (next 16) and a set bit;
  // 0 while there is none. Read on the packet path without a lock.
  std::atomic<uint64_t> bound_{0};
  // The current kernel listener's accept loop; replaced on a rebind.
  std::mutex listen_mu_;
  std::unique_ptr<async::TaskSet> listen_tasks_;  // guarded by listen_mu_
  // User-space mode, written once by start_user_stack().
  std::shared_ptr<user_stack::StackNet> stack_;
  std::shared_ptr<user_stack::StackTcpListener> stack_listener_;
  std::shared_ptr<async::Channel<std::vector<uint8_t>>> stack_in_;
  mutable std::mutex mu_;
  std::unordered_map<Endpoint4, std::shared_ptr<TcpFlow>, Endpoint4Hash> flows_;  // guarded by mu_
  async::TaskSet tasks_;
};

}  // namespace tessarin::gateway
