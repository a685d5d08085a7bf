#include "gateway/tcp_proxy.h"

#include "tunnel/keep_alive.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/periodic.h"
#include "async/timeout.h"
#include "async/wall_clock.h"
#include "base/log.h"
#include "gateway/ipv4.h"
#include "gateway/target.h"
#include "platform/tun_offload.h"
#include "proto/convert.h"

TESSARIN_LOGGER("tessarin::gateway::tcp_proxy")

namespace tessarin::gateway {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kCopyBuffer = 8192;

Endpoint4 ep(ip::address_v4 a, uint16_t port) { return Endpoint4{a.to_uint(), port}; }

// The node's own operating system drops a segment that comes in through the
// adapter with one of its own addresses as source: a flow of the node's own
// client reaches the listener from the network address of the node's
// virtual network instead (the address itself with a /32).
std::optional<ip::address_v4> own_stand_in(const GatewayHost& host) {
  const auto own = host.virtual_ipv4();
  if (!own) return std::nullopt;
  return own->network();
}

// The two kinds of connection the copy runs on: an operating-system socket
// and a user-space stream.
asio::awaitable<std::pair<boost::system::error_code, size_t>> read_some(ip::tcp::socket& s, std::span<uint8_t> b) {
  boost::system::error_code ec;
  const size_t n = co_await s.async_read_some(asio::buffer(b.data(), b.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
  co_return std::pair{ec, n};
}
asio::awaitable<boost::system::error_code> write_all(ip::tcp::socket& s, std::span<const uint8_t> b) {
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(b.data(), b.size()), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}
void shutdown_send(ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(ip::tcp::socket::shutdown_send, ignored);
}
void close(ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}
asio::awaitable<std::pair<boost::system::error_code, size_t>> read_some(user_stack::StackTcpStream& s,
                                                                        std::span<uint8_t> b) {
  co_return co_await s.read_some(b);
}
asio::awaitable<boost::system::error_code> write_all(user_stack::StackTcpStream& s, std::span<const uint8_t> b) {
  co_return co_await s.write_all(b);
}
void shutdown_send(user_stack::StackTcpStream& s) { s.shutdown_send(); }
void close(user_stack::StackTcpStream& s) { s.close(); }

// One direction of the copy: until end of stream, then the writer's sending
// half is shut down. A failed read (a reset, or keep-alive that found the
// far end gone) closes the other side too, so the other direction ends as
// well instead of waiting on a peer that may never speak. Bytes copied.
template <class From, class To>
asio::awaitable<uint64_t> pump(From& from, To& to) {
  std::vector<uint8_t> buf(kCopyBuffer);
  uint64_t total = 0;
  for (;;) {
    const auto [rec, n] = co_await read_some(from, buf);
    if (rec) {
      if (rec != asio::error::eof) {
        close(to);
        co_return total;
      }
      break;
    }
    const auto wec = co_await write_all(to, std::span<const uint8_t>(buf.data(), n));
    if (wec) {
      close(from);
      break;
    }
    total += n;
  }
  shutdown_send(to);
  co_return total;
}

// A TCP super-packet (the IP packet, then its offload header) carries a
// partial checksum that the far kernel completes.
bool is_super(const tunnel::PeerManagerHeaderView& h) {
  return h.packet_type() == uint8_t(tunnel::PacketType::DataGso);
}
bool valid_super(std::span<const uint8_t> payload) {
  using platform::kVnetHdrSize;
  if (payload.size() < kVnetHdrSize) return false;
  const auto ip = payload.first(payload.size() - kVnetHdrSize);
  return platform::valid_super_packet(platform::load_vnet_hdr_le(ip.data() + ip.size()), ip);
}

// Keep-alive (with its timing) or the error; no-delay is best effort.
std::optional<std::error_code> set_options(ip::tcp::socket& s) {
  if (auto r = tunnel::set_proxy_keep_alive(s.native_handle()); !r) return r.error();
  boost::system::error_code ec;
  s.set_option(ip::tcp::no_delay(true), ec);
  if (ec) logger().warn("set_nodelay failed, ignore it: {}", ec.message());
  return std::nullopt;
}

}  // namespace

TcpProxy::TcpProxy(asio::any_io_executor ex, std::shared_ptr<GatewayHost> host, std::shared_ptr<CidrSet> cidrs,
                   GatewayOptions options, std::shared_ptr<DstConnector> connector)
    : ex_(ex), host_(std::move(host)), cidrs_(std::move(cidrs)), options_(std::move(options)),
      connector_(std::move(connector)), limiter_(options_.tcp_caps), tasks_(ex) {}

TcpProxy::~TcpProxy() { stop(); }

void TcpProxy::report_drops(node::StatsManager* stats, const std::string& network) {
  drops_.report_packets(stats, "tcp", network);
}

std::optional<TcpProxy::Bound> TcpProxy::bound() const {
  const uint64_t b = bound_.load(std::memory_order_acquire);
  if (!(b & 1)) return std::nullopt;
  return Bound{ip::address_v4(uint32_t(b >> 32)), uint16_t(b >> 16)};
}

void TcpProxy::set_bound(std::optional<Bound> b) {
  bound_.store(b ? (uint64_t(b->ip.to_uint()) << 32 | uint64_t(b->port) << 16 | 1) : 0, std::memory_order_release);
}

Result<void> TcpProxy::rebind(std::optional<ip::address_v4> own) {
  std::lock_guard lk(listen_mu_);
  if (listen_tasks_) listen_tasks_->stop();
  listen_tasks_.reset();
  set_bound(std::nullopt);
  if (!own) return {};
  auto acc = std::make_shared<ip::tcp::acceptor>(ex_);
  boost::system::error_code ec;
  acc->open(ip::tcp::v4(), ec);
#ifdef IP_FREEBIND
  // The adapter may take the address a moment later (or hand it over on a
  // new adapter): the listener waits for it.
  if (!ec) {
    boost::system::error_code ignored;
    acc->set_option(asio::detail::socket_option::boolean<IPPROTO_IP, IP_FREEBIND>(true), ignored);
  }
#endif
  // Only the node's virtual address: the listener is not reachable from the
  // physical networks.
  if (!ec) acc->bind(ip::tcp::endpoint(*own, 0), ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error("tcp proxy listener bind failed: " + ec.message());
  const uint16_t port = acc->local_endpoint(ec).port();
  if (ec) return make_error("tcp proxy listener bind failed: " + ec.message());
  listen_tasks_ = std::make_unique<async::TaskSet>(ex_);
  listen_tasks_->spawn(accept_loop(weak_from_this(), std::move(acc)), "tcp_proxy_listener");
  set_bound(Bound{*own, port});
  logger().info("tcp proxy{}{} listening on {}:{}", connector_ ? " " : "", connector_ ? connector_->label() : "",
                own->to_string(), port);
  return {};
}

Result<void> TcpProxy::start() {
  std::optional<ip::address_v4> own;
  if (auto v = host_->virtual_ipv4()) own = v->address();
  if (auto r = rebind(own); !r) return r;
  if (!own) logger().info("tcp proxy{}{} waits for a virtual ipv4 address", connector_ ? " " : "",
                          connector_ ? connector_->label() : "");
  async::spawn_periodic(tasks_, host_->clock(), kAddressCheck,
                        async::while_alive(weak_from_this(), [](TcpProxy& self) { self.follow_address(); }),
                        "tcp proxy address", {.first = async::FirstStep::AfterInterval});
  start_syn_sweep();
  return {};
}

void TcpProxy::follow_address() {
  std::optional<ip::address_v4> own;
  if (auto v = host_->virtual_ipv4()) own = v->address();
  const auto now = bound();
  if ((now ? std::optional(now->ip) : std::nullopt) == own) return;
  // Flows toward the old address cannot be answered from the new one.
  if (auto r = rebind(own); !r) logger().error("tcp proxy not listening: {}", r.error().full_text());
  else if (!own) logger().info("tcp proxy stopped listening: no virtual ipv4 address");
}

// The listener is closed by the accept loop as it ends, never from here:
// the loop's cancellation runs on its own strand and touches the listener's
// reactor state, which a close from this thread would race.
void TcpProxy::stop() {
  tasks_.stop();
  std::lock_guard lk(listen_mu_);
  if (listen_tasks_) listen_tasks_->stop();
  // Thread-safe, unlike the listener socket above: the network takes the
  // stack's own lock.
  if (stack_) stack_->stop();
  if (stack_in_) stack_in_->close();
}

std::optional<ip::tcp::endpoint> TcpProxy::listener() const {
  const auto b = bound();
  if (!b) return std::nullopt;
  return ip::tcp::endpoint(b->ip, b->port);
}

size_t TcpProxy::flows() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

std::shared_ptr<TcpFlow> TcpProxy::find(const Endpoint4& client) const {
  std::lock_guard lock(mu_);
  auto it = flows_.find(client);
  return it == flows_.end() ? nullptr : it->second;
}

void TcpProxy::remove(const std::shared_ptr<TcpFlow>& flow) {
  std::shared_ptr<TcpFlow> gone;  // released outside the lock
  std::lock_guard lock(mu_);
  if (auto it = flows_.find(flow->src); it != flows_.end() && it->second == flow) {
    gone = std::move(it->second);
    flows_.erase(it);
  }
}

asio::awaitable<std::optional<tunnel::ZCPacket>> TcpProxy::try_process_packet_from_peer(tunnel::ZCPacket packet) {
  if (stack_in_) {
    const auto h = packet.try_peer_manager_header();
    if (h && h->packet_type() == uint8_t(tunnel::PacketType::DataGso)) {
      co_return steer_super_into_stack(std::move(packet));
    }
  }
  bool taken = false;
  auto out = steer(std::move(packet), taken);
  if (out && taken && stack_in_) {
    // User-space mode: the steered segment goes into the proxy's network,
    // never toward the node (which has no stack of its own for it).
    const auto p = out->payload();
    if (!stack_in_->try_send(std::vector<uint8_t>(p.begin(), p.end()))) drops_.add(GatewayDrop::QueueFull);
    co_return std::nullopt;
  }
  co_return out;
}

std::optional<Target> TcpProxy::target_of(const tunnel::PeerManagerHeaderView& hdr, ip::address_v4 dst) const {
  if (!connector_) return classify(*cidrs_, *host_, hdr, dst);
  // Only what this node's own filter diverted: sent by the node to itself
  // with the transport's type. The destination stays as addressed; the far
  // node translates and admits it.
  if (hdr.packet_type() != uint8_t(connector_->diverted_type()) || hdr.is_no_proxy() ||
      hdr.from_peer_id() != host_->my_peer_id() || hdr.to_peer_id() != host_->my_peer_id()) {
    return std::nullopt;
  }
  return Target{.addressed = dst, .real = dst, .proxied = std::nullopt, .exit_route = false, .own_address = false};
}

// A SYN: admission, the peer's cap, then the flow replaces any earlier one of
// the same client (which keeps its slot). False when it is refused.
bool TcpProxy::open_flow(const std::shared_ptr<TcpFlow>& flow, uint32_t from, const Target& target,
                         const TcpSegment& seg) {
  const auto why = connector_ ? std::nullopt
                              : check_admission(target.request(seg.dport, Transport::Tcp), *host_, options_.own_ports);
  if (why) {
    drops_.refused(*why);
    logger().debug("tcp flow {}:{} -> {}:{} refused: {}", seg.src.to_string(), seg.sport, target.real.to_string(),
                   seg.dport, to_string(*why));
    return false;
  }
  std::optional<FlowLimiter::Slot> slot;
  if (!flow) slot = limiter_.acquire(from);  // a flow replaced by its client keeps its slot
  if (!flow && !slot) {
    drops_.add(GatewayDrop::OverCap);
    return false;
  }
  const Endpoint4 client = ep(seg.src, seg.sport);
  auto next = std::make_shared<TcpFlow>();
  next->id = next_id_.fetch_add(1);
  next->peer = from;
  next->src = client;
  next->real_dst = ep(target.own_address ? ip::address_v4::loopback() : target.real, seg.dport);
  next->mapped_dst = ep(target.addressed, seg.dport);
  next->to_loopback = target.own_address;
  next->start = host_->clock()->now();
  next->start_unix = uint64_t(async::unix_seconds(*host_->clock()));
  next->slot = slot ? std::move(*slot) : std::move(flow->slot);
  {
    std::shared_ptr<TcpFlow> replaced;
    std::lock_guard lock(mu_);
    auto& cell = flows_[client];
    replaced = std::exchange(cell, next);
    if (replaced) replaced->state.store(int32_t(TcpState::Closed));
  }
  logger().info("tcp syn received src={}:{} real_dst={}:{} mapped_dst={}:{}", seg.src.to_string(), seg.sport,
                next->real_dst.address().to_string(), next->real_dst.port, target.addressed.to_string(), seg.dport);
  return true;
}

// Peer side, in order: is the packet for the proxy at all (gate, header,
// TCP, target); does its source belong to its sender; a SYN opens a flow
// (admission, the peer's cap), anything else must belong to a flow of the
// same peer; then the segment is re-addressed to the listener and handed on
// toward the adapter. `taken` tells a drop from a pass.
std::optional<tunnel::ZCPacket> TcpProxy::steer(tunnel::ZCPacket packet, bool& taken) {
  taken = false;
  const auto local = bound();
  if (!local || (!connector_ && !proxies_active(*cidrs_, *host_))) return packet;
  const auto hdr = packet.try_peer_manager_header();
  if (!hdr) return packet;
  auto payload = packet.mut_payload();
  const auto seg = parse_tcp(payload);
  if (!seg) return packet;
  const bool super = is_super(*hdr);
  const auto target = target_of(*hdr, seg->dst);
  if (!target) return packet;
  const uint32_t from = hdr->from_peer_id();
  taken = true;
  if (super && (!valid_super(payload) || seg->syn_only())) {
    // Rewritten in place, so its offsets must hold; a flow never opens
    // with a super-packet.
    drops_.add(GatewayDrop::Malformed);
    return std::nullopt;
  }
  if (!host_->source_belongs(from, seg->src)) {
    drops_.add(GatewayDrop::ForeignSource);
    return std::nullopt;
  }
  const Endpoint4 client = ep(seg->src, seg->sport);
  auto flow = find(client);
  if (flow && flow->peer != from) {
    drops_.add(GatewayDrop::OtherPeerFlow);
    return std::nullopt;
  }
  if (seg->syn_only() && (!flow || flow->state.load() != int32_t(TcpState::SynReceived) ||
                          flow->mapped_dst != ep(target->addressed, seg->dport))) {
    if (!open_flow(flow, from, *target, *seg)) return std::nullopt;
  } else if (!flow) {
    // Not a flow of this proxy (any more): someone else's to handle.
    taken = false;
    return packet;
  }
  std::optional<ip::address_v4> src_rewrite;
  if (connector_ && seg->src == local->ip) src_rewrite = own_stand_in(*host_);
  if (connector_) packet.mut_peer_manager_header()->set_packet_type(tunnel::PacketType::Data);
  rewrite_tcp(payload, *seg,
              TcpRewrite{.src = src_rewrite, .dst = local->ip, .sport = {}, .dport = local->port, .partial = super});
  if (logger().should_log(spdlog::level::trace)) {
    logger().trace("tcp packet after modified src={}:{}", seg->src.to_string(), seg->sport);
  }
  return packet;
}

asio::awaitable<bool> TcpProxy::try_process_packet_from_nic(tunnel::ZCPacket& packet) {
  const auto local = bound();
  if (!local) co_return false;
  auto payload = packet.mut_payload();
  const auto seg = parse_tcp(payload);
  if (!seg || seg->src != local->ip || seg->sport != local->port) co_return false;
  Endpoint4 key = ep(seg->dst, seg->dport);
  // A reply to the stand-in address goes back to the node's own client.
  const bool to_self = connector_ && seg->dst != local->ip && own_stand_in(*host_) == seg->dst;
  if (to_self) key.ip = local->ip.to_uint();
  const auto flow = find(key);
  if (!flow) co_return false;
  auto hdr = packet.mut_peer_manager_header();
  hdr->set_no_proxy(true);
  if (to_self) hdr->set_to_peer_id(host_->my_peer_id());
  rewrite_tcp(payload, *seg,
              TcpRewrite{.src = flow->mapped_dst.address(),
                         .dst = to_self ? std::optional(local->ip) : std::nullopt,
                         .sport = flow->mapped_dst.port,
                         .dport = {},
                         .partial = is_super(*hdr)});
  co_return true;
}

asio::awaitable<void> TcpProxy::accept_loop(std::weak_ptr<TcpProxy> weak, std::shared_ptr<ip::tcp::acceptor> acc) {
  struct CloseOnExit {
    ip::tcp::acceptor& acc;
    ~CloseOnExit() {
      boost::system::error_code ec;
      acc.close(ec);
    }
  } close_on_exit{*acc};
  boost::system::error_code lec;
  const auto local_ip = acc->local_endpoint(lec).address().to_v4();
  for (;;) {
    boost::system::error_code ec;
    ip::tcp::socket sock = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc->is_open()) co_return;
      logger().error("nat tcp listener accept failed: {}", ec.message());
      continue;
    }
    const auto self = weak.lock();
    if (!self) co_return;
    const auto remote = sock.remote_endpoint(ec);
    if (ec || !remote.address().is_v4()) continue;
    auto client = remote.address().to_v4();
    if (self->connector_ && client != local_ip && own_stand_in(*self->host_) == client) client = local_ip;
    if (auto e = set_options(sock)) {
      logger().error("nat tcp listener accept failed: {}", e->message());
      continue;
    }
    auto flow = self->take_accepted(ip::tcp::endpoint(client, remote.port()));
    if (!flow) continue;
    self->tasks_.spawn(run_flow(self->flow_deps(), std::move(sock), flow), "tcp proxy flow");
  }
}

TcpProxy::FlowDeps TcpProxy::flow_deps() { return {weak_from_this(), host_->clock(), connector_, ex_}; }

void TcpProxy::FlowDeps::remove(const std::shared_ptr<TcpFlow>& flow) const {
  if (auto p = proxy.lock()) p->remove(flow);
}

std::shared_ptr<TcpFlow> TcpProxy::take_accepted(const ip::tcp::endpoint& remote) {
  std::shared_ptr<TcpFlow> flow;
  if (remote.address().is_v4()) flow = find(ep(remote.address().to_v4(), remote.port()));
  int32_t expected = int32_t(TcpState::SynReceived);
  if (!flow || !flow->state.compare_exchange_strong(expected, int32_t(TcpState::ConnectingDst))) {
    logger().error("tcp connection from unknown source, ignore it: {}:{}", remote.address().to_string(),
                   remote.port());
    return nullptr;
  }
  logger().info("tcp connection accepted for proxy, nat dst: {}:{}", flow->real_dst.address().to_string(),
                flow->real_dst.port);
  return flow;
}

template <class Client>
asio::awaitable<void> TcpProxy::run_flow(FlowDeps d, Client client, std::shared_ptr<TcpFlow> flow) {
  if constexpr (std::is_same_v<Client, ip::tcp::socket>) {
    if (d.connector) {
      co_await run_wrapped_flow(std::move(d), std::move(client), std::move(flow));
      co_return;
    }
  }
  const auto& clock = d.clock;
  ip::tcp::socket dst(d.ex);
  const ip::tcp::endpoint nat_dst(flow->real_dst.address(), flow->real_dst.port);
  auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    co_await dst.async_connect(nat_dst, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  auto r = co_await async::with_timeout(*clock, connect(), kConnectTimeout);
  if (r && !*r) {
    if (auto e = set_options(dst)) *r = boost::system::error_code(e->value(), boost::system::system_category());
  }
  if (!r || *r) {
    const std::string why = !r ? std::string("timed out") : r->message();
    logger().error("connect to dst failed: {}:{} -> {}:{}: {}", flow->src.address().to_string(), flow->src.port,
                   nat_dst.address().to_string(), nat_dst.port(), why);
    flow->state.store(int32_t(TcpState::Closed));
    close(client);
    d.remove(flow);
    co_return;
  }
  flow->state.store(int32_t(TcpState::Connected));
  logger().info("tcp connection to dst established {}:{} -> {}:{}", flow->src.address().to_string(), flow->src.port,
                nat_dst.address().to_string(), nat_dst.port());
  auto both = co_await (pump(client, dst) && pump(dst, client));
  logger().info("nat tcp connection closed {}:{} sent={} received={}", flow->src.address().to_string(),
                flow->src.port, std::get<0>(both), std::get<1>(both));
  flow->state.store(int32_t(TcpState::ClosingSrc));
  close(client);
  flow->state.store(int32_t(TcpState::ClosingDst));
  close(dst);
  flow->state.store(int32_t(TcpState::Closed));
  co_await clock->sleep_for(kClosedLinger);
  d.remove(flow);
}

asio::awaitable<void> TcpProxy::run_wrapped_flow(FlowDeps d, ip::tcp::socket client, std::shared_ptr<TcpFlow> flow) {
  const ip::tcp::endpoint src(flow->src.address(), flow->src.port);
  const ip::tcp::endpoint nat_dst(flow->real_dst.address(), flow->real_dst.port);
  // The connector bounds its own attempts.
  auto dst = co_await d.connector->connect(src, nat_dst);
  if (!dst) {
    logger().error("connect to dst failed: {}:{} -> {}:{}: {}", flow->src.address().to_string(), flow->src.port,
                   nat_dst.address().to_string(), nat_dst.port(), dst.error().full_text());
    flow->state.store(int32_t(TcpState::Closed));
    d.remove(flow);
    co_return;
  }
  flow->state.store(int32_t(TcpState::Connected));
  logger().info("tcp connection to dst established {}:{} -> {}:{} over {}", flow->src.address().to_string(),
                flow->src.port, nat_dst.address().to_string(), nat_dst.port(), d.connector->label());
  TcpSocketStream local(std::move(client));
  auto copied = co_await copy_both_ways(local, **dst);
  if (copied) {
    logger().info("nat tcp connection closed {}:{} sent={} received={}", flow->src.address().to_string(),
                  flow->src.port, copied->a_to_b, copied->b_to_a);
  } else {
    logger().info("nat tcp connection closed {}:{}: {}", flow->src.address().to_string(), flow->src.port,
                  copied.error().full_text());
  }
  flow->state.store(int32_t(TcpState::ClosingSrc));
  boost::system::error_code ec;
  local.socket().close(ec);
  flow->state.store(int32_t(TcpState::ClosingDst));
  dst->reset();
  flow->state.store(int32_t(TcpState::Closed));
  co_await d.clock->sleep_for(kClosedLinger);
  d.remove(flow);
}

template asio::awaitable<void> TcpProxy::run_flow(FlowDeps, ip::tcp::socket, std::shared_ptr<TcpFlow>);
template asio::awaitable<void> TcpProxy::run_flow(FlowDeps, user_stack::StackTcpStream, std::shared_ptr<TcpFlow>);

size_t TcpProxy::sweep_syn() {
  const auto now = host_->clock()->now();
  std::vector<std::shared_ptr<TcpFlow>> gone;  // released outside the lock
  {
    std::lock_guard lock(mu_);
    std::erase_if(flows_, [&](auto& kv) {
      const auto& f = kv.second;
      if (f->state.load() != int32_t(TcpState::SynReceived) || now - f->start <= kSynTimeout) return false;
      f->state.store(int32_t(TcpState::Closed));
      gone.push_back(std::move(kv.second));
      return true;
    });
  }
  for (const auto& f : gone) {
    logger().warn("syn nat entry expired {}:{} -> {}:{}", f->src.address().to_string(), f->src.port,
                  f->real_dst.address().to_string(), f->real_dst.port);
  }
  return gone.size();
}

void TcpProxy::start_syn_sweep() {
  async::spawn_periodic(tasks_, host_->clock(), std::chrono::seconds(10),
                        async::while_alive(weak_from_this(), [](TcpProxy& self) { self.sweep_syn(); }),
                        "tcp proxy syn sweep");
}

std::vector<pb::api::instance::TcpProxyEntry> TcpProxy::list_entries() const {
  std::vector<pb::api::instance::TcpProxyEntry> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, f] : flows_) {
    pb::api::instance::TcpProxyEntry e;
    e.src = proto::socket_addr_to_pb(ip::udp::endpoint(f->src.address(), f->src.port));
    e.dst = proto::socket_addr_to_pb(ip::udp::endpoint(f->real_dst.address(), f->real_dst.port));
    e.start_time = f->start_unix;
    e.state = f->state.load();
    e.transport_type =
        int32_t(connector_ ? connector_->transport_type() : pb::api::instance::TcpProxyEntryTransportType::Tcp);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tessarin::gateway
