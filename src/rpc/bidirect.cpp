#include "rpc/bidirect.h"

#include <map>

#include "base/log.h"
#include "tunnel/ring_tunnel.h"

namespace tessarin::rpc {

namespace bidirect_log {
TESSARIN_LOGGER("tessarin::proto::rpc_impl::bidirect")
}
namespace peer_rpc_log {
TESSARIN_LOGGER("tessarin::peers::peer_rpc")
}

namespace {

// Bounds the peers remembered as unreachable (they come from route tables).
constexpr size_t kMaxUnreachableLogged = 4096;

// One direction of the route task: what a half sends goes into the tunnel.
// Each half has its own forwarder, so neither can starve the other.
asio::awaitable<void> route_loop(tunnel::StreamPtr from, tunnel::MpscTunnelSender to, const char* what) {
  for (;;) {
    auto item = co_await from->next();
    if (!item || !*item) break;
    bidirect_log::logger().trace("recv rpc packet from {}", what);
    auto sent = co_await to.send(std::move(**item));
    // Fails only once the tunnel has ended: the manager is going away.
    if (!sent) bidirect_log::logger().debug("send to peer failed error={}", sent.error().debug_string());
  }
  bidirect_log::logger().warn("rpc transport read aborted, exiting");
}

asio::awaitable<void> read_loop(tunnel::StreamPtr stream, tunnel::MpscTunnelSender client,
                                tunnel::MpscTunnelSender server, std::shared_ptr<RpcServerShared> counted) {
  for (;;) {
    auto item = co_await stream->next();
    if (!item) {
      bidirect_log::logger().warn("peer rpc transport read aborted, exiting");
      co_return;
    }
    if (!*item) {
      const auto& e = item->error();
      if (e.normal_end())
        bidirect_log::logger().debug("recv from peer failed error={}", e.debug_string());
      else
        bidirect_log::logger().error("recv from peer failed error={}", e.debug_string());
      co_return;
    }
    tunnel::ZCPacket pkt = std::move(**item);
    auto hdr = pkt.try_peer_manager_header();
    if (!hdr) {
      counted->drops.add(DropReason::Malformed);
      bidirect_log::logger().trace("peer manager header not found");
      continue;
    }
    const auto type = hdr->packet_type();
    tunnel::TunnelResult<void> sent;
    if (type == static_cast<std::uint8_t>(tunnel::PacketType::RpcResp)) {
      sent = co_await client.send(std::move(pkt));
    } else if (type == static_cast<std::uint8_t>(tunnel::PacketType::RpcReq)) {
      sent = co_await server.send(std::move(pkt));
    } else {
      continue;
    }
    // That half has stopped; nothing more can be delivered.
    if (!sent) co_return;
  }
}

asio::awaitable<void> transport_send_loop(tunnel::StreamPtr stream, std::shared_ptr<PeerRpcTransport> transport) {
  // Peers the last send to failed, with that failure's text. A peer that
  // left stays a destination of periodic calls for a while: each failure is
  // logged once, not per call, until a send to the peer works again.
  std::map<std::uint32_t, std::string> unreachable;
  for (;;) {
    auto item = co_await stream->next();
    if (!item || !*item) co_return;
    tunnel::ZCPacket pkt = std::move(**item);
    auto hdr = pkt.try_peer_manager_header();
    if (!hdr) continue;
    const std::uint32_t dst = hdr->to_peer_id();
    auto sent = co_await transport->send(std::move(pkt), dst);
    if (sent) {
      unreachable.erase(dst);
      continue;
    }
    if (unreachable.size() >= kMaxUnreachableLogged) unreachable.clear();
    auto text = sent.error().full_text();
    auto& last = unreachable[dst];
    if (last == text) continue;
    peer_rpc_log::logger().warn("send to rpc tspt error: {}", text);
    last = std::move(text);
  }
}

asio::awaitable<void> transport_recv_loop(std::shared_ptr<PeerRpcTransport> transport,
                                          tunnel::MpscTunnelSender into,
                                          std::shared_ptr<std::atomic<std::uint64_t>> misaddressed) {
  const std::uint32_t me = transport->my_peer_id();
  for (;;) {
    auto got = co_await transport->recv();
    if (!got) co_return;
    auto hdr = got->try_peer_manager_header();
    if (!hdr || hdr->to_peer_id() != me) {
      ++*misaddressed;
      continue;
    }
    auto sent = co_await into.send(std::move(*got));
    // Fails only once the manager's own tunnel has ended: it is going away.
    if (!sent) peer_rpc_log::logger().debug("send to rpc tspt error: {}", sent.error().debug_string());
  }
}

}  // namespace

BidirectRpcManager::BidirectRpcManager(asio::any_io_executor ex, std::shared_ptr<ServiceRegistry> registry,
                                       RpcClientOptions client_options, RpcServerOptions server_options)
    : ex_(ex), client_(ex, std::move(client_options)), server_(ex, std::move(registry), std::move(server_options)) {}

BidirectRpcManager::~BidirectRpcManager() {
  if (tasks_) tasks_->stop();
}

void BidirectRpcManager::run_with_tunnel(tunnel::TunnelPtr tunnel) {
  if (tasks_) fatal("bidirectional rpc manager started twice");
  client_.run();
  server_.run();
  tunnel_ = std::make_unique<tunnel::MpscTunnel>(ex_, std::move(tunnel), tunnel::MpscTunnel::Options{});
  tasks_ = std::make_unique<async::TaskSet>(ex_);
  tasks_->spawn(route_loop(server_.take_transport_stream(), tunnel_->new_sender(), "server"), "rpc route server");
  tasks_->spawn(route_loop(client_.take_transport_stream(), tunnel_->new_sender(), "client"), "rpc route client");
  tasks_->spawn(read_loop(tunnel_->take_stream(), client_.transport_sender(), server_.transport_sender(),
                          server_.shared()),
                "rpc read");
}

PeerRpcManager::PeerRpcManager(asio::any_io_executor ex, std::shared_ptr<PeerRpcTransport> transport,
                               PeerRpcManagerOptions options)
    : ex_(ex),
      transport_(std::move(transport)),
      bidirect_(ex, std::make_shared<ServiceRegistry>(), std::move(options.client), std::move(options.server)),
      tasks_(ex) {}

PeerRpcManager::~PeerRpcManager() {
  peer_rpc_log::logger().debug("PeerRpcManager drop, my_peer_id: {}", transport_->my_peer_id());
  tasks_.stop();
}

void PeerRpcManager::run() {
  auto [a, b] = tunnel::create_ring_tunnel_pair();
  bidirect_.run_with_tunnel(std::move(b));
  side_a_ = std::make_unique<tunnel::MpscTunnel>(ex_, std::move(a), tunnel::MpscTunnel::Options{});
  tasks_.spawn(transport_send_loop(side_a_->take_stream(), transport_), "rpc transport send");
  tasks_.spawn(transport_recv_loop(transport_, side_a_->new_sender(), misaddressed_), "rpc transport recv");
}

}  // namespace tessarin::rpc
