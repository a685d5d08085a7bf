// The TCP proxy's user-space mode: its listener is a user-space network of
// its own. Segments of admitted flows go in through a bounded queue (the
// peer side never waits for the network); what the network sends goes to
// the flow's peer, rewritten to come from the destination the client
// addressed. A segment toward a client without a flow goes nowhere.
#include "base/log.h"
#include "gateway/ipv4.h"
#include "gateway/tcp_proxy.h"
#include "platform/tun_offload.h"

TESSARIN_LOGGER("tessarin::gateway::tcp_proxy")

namespace tessarin::gateway {

namespace asio = boost::asio;

Result<void> TcpProxy::start_user_stack() {
  const auto address = ip::make_address_v4(kStackAddress);
  auto net = user_stack::StackNet::create(user_stack::StackNetConfig{
      .address = address, .mtu = 1280, .output_capacity = kStackQueue,
      .max_connections = options_.tcp_caps.total, .accept_backlog = 128});
  if (!net) return make_error("tcp proxy user-space stack failed: " + net.error().full_text());
  auto listener = (*net)->tcp_bind(ip::tcp::endpoint(ip::address_v4::any(), kStackPort));
  if (!listener) return make_error("tcp proxy user-space listener failed: " + listener.error().full_text());
  stack_ = std::move(*net);
  stack_listener_ = std::move(*listener);
  stack_in_ = std::make_shared<async::Channel<std::vector<uint8_t>>>(kStackQueue);
  set_bound(Bound{address, kStackPort});
  tasks_.spawn(stack_input_loop(stack_in_, stack_), "tcp proxy stack input");
  tasks_.spawn(stack_output_loop(weak_from_this(), host_, stack_), "tcp proxy stack output");
  tasks_.spawn(stack_accept_loop(weak_from_this(), stack_listener_), "tcp_proxy_listener");
  start_syn_sweep();
  logger().info("tcp proxy listening on user-space stack {}:{}", kStackAddress, kStackPort);
  return {};
}

// A node with an adapter re-segments super-packets in its adapter; here the
// network takes plain segments only.
std::optional<tunnel::ZCPacket> TcpProxy::steer_super_into_stack(tunnel::ZCPacket packet) {
  using platform::kVnetHdrSize;
  const auto h = *packet.try_peer_manager_header();
  const auto payload = packet.payload();
  if (payload.size() < kVnetHdrSize) return packet;
  const auto ip = payload.first(payload.size() - kVnetHdrSize);
  const auto vnet = platform::load_vnet_hdr_le(ip.data() + ip.size());
  thread_local platform::TunSegments cut;
  if (!platform::valid_super_packet(vnet, ip) || !platform::split_tun_packet(vnet, ip, cut)) return packet;
  const uint32_t from = h.from_peer_id(), to = h.to_peer_id();
  const bool exit_node = h.is_exit_node(), no_proxy = h.is_no_proxy();
  for (const auto& [at, len] : cut.segments) {
    auto piece = tunnel::ZCPacket::new_with_payload(std::span<const uint8_t>(cut.out).subspan(at, len));
    piece.fill_peer_manager_hdr(from, to, tunnel::PacketType::Data);
    piece.mut_peer_manager_header()->set_exit_node(exit_node);
    piece.mut_peer_manager_header()->set_no_proxy(no_proxy);
    bool taken = false;
    auto out = steer(std::move(piece), taken);
    // All segments belong to one flow: the first decides.
    if (!taken) return packet;
    if (!out) continue;
    const auto p = out->payload();
    if (!stack_in_->try_send(std::vector<uint8_t>(p.begin(), p.end()))) drops_.add(GatewayDrop::QueueFull);
  }
  return std::nullopt;
}

asio::awaitable<void> TcpProxy::stack_accept_loop(std::weak_ptr<TcpProxy> weak,
                                                  std::shared_ptr<user_stack::StackTcpListener> listener) {
  for (;;) {
    auto r = co_await listener->accept();
    if (!r) {
      logger().error("user-space stack listener closed: {}", r.error().full_text());
      co_return;
    }
    const auto self = weak.lock();
    if (!self) co_return;
    auto& [stream, remote] = *r;
    logger().info("user-space stack listener accepted {}:{}", remote.address().to_string(), remote.port());
    auto flow = self->take_accepted(remote);
    if (!flow) continue;  // the stream closes here
    logger().warn("set_nodelay not implemented for the user-space stream, ignore it");
    self->tasks_.spawn(run_flow(self->flow_deps(), std::move(stream), flow), "tcp proxy flow");
  }
}

asio::awaitable<void> TcpProxy::stack_input_loop(std::shared_ptr<async::Channel<std::vector<uint8_t>>> in,
                                                 std::shared_ptr<user_stack::StackNet> stack) {
  for (;;) {
    auto p = co_await in->recv();
    if (!p) {
      logger().error("user-space stack sink exited");
      co_return;
    }
    logger().trace("packet into the user-space stack: {} bytes", p->size());
    stack->input(*p);
  }
}

asio::awaitable<void> TcpProxy::stack_output_loop(std::weak_ptr<TcpProxy> weak, std::shared_ptr<GatewayHost> host,
                                                  std::shared_ptr<user_stack::StackNet> stack) {
  for (;;) {
    auto p = co_await stack->output();
    if (!p) {
      logger().error("user-space stack stream exited");
      co_return;
    }
    auto self = weak.lock();
    if (!self) co_return;
    logger().trace("packet from the user-space stack: {} bytes", p->size());
    const auto seg = parse_tcp(*p);
    if (!seg) {
      logger().error("user-space stack sent a packet that is not ipv4 tcp");
      continue;
    }
    const auto flow = self->find(Endpoint4{seg->dst.to_uint(), seg->dport});
    if (!flow) {
      self->drops_.add(GatewayDrop::NoFlow);
      continue;
    }
    auto pkt = tunnel::ZCPacket::new_with_payload(*p);
    rewrite_tcp(pkt.mut_payload(), *seg,
                TcpRewrite{.src = flow->mapped_dst.address(), .dst = {}, .sport = flow->mapped_dst.port, .dport = {}});
    pkt.fill_peer_manager_hdr(host->my_peer_id(), flow->peer, tunnel::PacketType::Data);
    pkt.mut_peer_manager_header()->set_no_proxy(true);
    self.reset();
    if (!co_await host->send_to_peer(std::move(pkt), flow->peer)) {
      if (auto again = weak.lock()) again->drops_.add(GatewayDrop::SendFailed);
    }
  }
}

}  // namespace tessarin::gateway
