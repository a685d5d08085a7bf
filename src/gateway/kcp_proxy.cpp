#include "gateway/kcp_proxy.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/timeout.h"
#include "async/wall_clock.h"
#include "base/log.h"
#include "base/log_span.h"
#include "gateway/race_staggered.h"
#include "gateway/tcp_proxy.h"
#include "tunnel/keep_alive.h"
#include "node/drop_stats.h"
#include "node/global_ctx.h"
#include "pb/peer_rpc.pb.h"
#include "peers/manager/peer_manager.h"
#include "proto/codec.h"
#include "proto/convert.h"

TESSARIN_LOGGER("tessarin::gateway::kcp_proxy")

namespace tessarin::gateway {

namespace asio = boost::asio;
using kcp_endpoint::ConnId;
using kcp_endpoint::KcpPacket;
using kcp_endpoint::KcpStream;
using pb::api::instance::TcpProxyEntryState;

// --- carrier

KcpCarrierVerdict classify_kcp_input(const tunnel::PeerManagerHeaderView& hdr, std::span<const uint8_t> payload,
                                     uint32_t my_peer_id, bool is_src) {
  const auto taken = is_src ? tunnel::PacketType::KcpDst : tunnel::PacketType::KcpSrc;
  if (hdr.packet_type() != uint8_t(taken)) return KcpCarrierVerdict::Pass;
  if (payload.size() < kcp_endpoint::kKcpPacketHeaderSize) return KcpCarrierVerdict::Malformed;
  const kcp_endpoint::KcpPacketHeader h(payload.data());
  // The source side's connections run from this node to the sender; the
  // destination side's from the sender to this node.
  const uint32_t far = is_src ? h.dst_session_id() : h.src_session_id();
  const uint32_t near = is_src ? h.src_session_id() : h.dst_session_id();
  if (far != hdr.from_peer_id() || near != my_peer_id) return KcpCarrierVerdict::ForeignPeer;
  if (is_src && h.is_syn() && !h.is_ack()) return KcpCarrierVerdict::NotAccepted;
  return KcpCarrierVerdict::Take;
}

std::optional<std::pair<tunnel::ZCPacket, uint32_t>> wrap_kcp_output(const KcpPacket& packet, uint32_t my_peer_id,
                                                                    bool is_src) {
  if (!packet.valid()) return std::nullopt;
  const auto h = packet.header();
  const uint32_t to = is_src ? h.dst_session_id() : h.src_session_id();
  auto out = tunnel::ZCPacket::new_with_payload(packet.bytes());
  out.fill_peer_manager_hdr(my_peer_id, to, is_src ? tunnel::PacketType::KcpSrc : tunnel::PacketType::KcpDst);
  return std::pair{std::move(out), to};
}

KcpPacketReceiver::KcpPacketReceiver(std::shared_ptr<kcp_endpoint::KcpEndpoint> ep, uint32_t my_peer_id, bool is_src)
    : input_(ep->input_sender()), ep_(std::move(ep)), my_peer_id_(my_peer_id), is_src_(is_src) {}

asio::awaitable<std::optional<tunnel::ZCPacket>> KcpPacketReceiver::try_process_packet_from_peer(
    tunnel::ZCPacket packet) {
  const auto hdr = packet.try_peer_manager_header();
  if (!hdr) co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  const auto verdict = classify_kcp_input(*hdr, packet.payload(), my_peer_id_, is_src_);
  if (verdict == KcpCarrierVerdict::Pass) co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  if (verdict != KcpCarrierVerdict::Take) {
    counts_[size_t(verdict)].fetch_add(1, std::memory_order_relaxed);
    co_return std::nullopt;
  }
  // The receive path never waits: a busy endpoint loses the packet (its
  // sender retransmits), a closed one loses it quietly.
  auto sent = input_.try_send(KcpPacket::from_bytes(std::move(packet).into_payload()));
  const bool full = !sent && sent.error().code == async::Errc::full;
  counts_[size_t(full ? KcpCarrierVerdict::QueueFull : verdict)].fetch_add(1, std::memory_order_relaxed);
  co_return std::nullopt;
}

asio::awaitable<void> handle_kcp_output(std::weak_ptr<peers::PeerManager> pm,
                                        kcp_endpoint::ChannelReceiver<KcpPacket> output, uint32_t my_peer_id,
                                        bool is_src, std::shared_ptr<const TimeSource> clock) {
  log::Span span(logger(), spdlog::level::info, "handle_kcp_output", [&] { return fmt::format("is_src={}", is_src); });
  // A peer that went away makes every retransmission fail: one record a
  // second at most, with the count of those held back.
  async::TimePoint next_log{};
  uint64_t held = 0;
  for (;;) {
    auto packet = co_await output.recv();
    if (!packet) co_return;
    auto wrapped = wrap_kcp_output(*packet, my_peer_id, is_src);
    if (!wrapped) continue;
    auto mgr = pm.lock();
    if (!mgr) co_return;
    auto r = co_await mgr->send_msg(std::move(wrapped->first), wrapped->second);
    if (!r) {
      if (clock->now() >= next_log) {
        logger().error("failed to send kcp packet to peer: {} ({} more held back)", r.error().to_string(), held);
        held = 0;
        next_log = clock->now() + std::chrono::seconds(1);
      } else {
        ++held;
      }
    }
  }
}

// --- streams and the connector

asio::awaitable<Result<size_t>> KcpProxyStream::read_some(std::span<uint8_t> buf) {
  auto r = co_await s_.read(buf);
  // The end of the stream and a connection that went are the same here.
  if (!r) co_return size_t{0};
  co_return *r;
}

asio::awaitable<Result<void>> KcpProxyStream::write_all(std::span<const uint8_t> data) {
  if (data.empty()) co_return Result<void>{};
  auto r = co_await s_.write(data);
  if (!r) co_return make_error(r.error().text());
  if (*r == 0) co_return make_error("write zero byte into writer");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> KcpProxyStream::shutdown_send() {
  s_.shutdown();
  co_return Result<void>{};
}

namespace {

asio::awaitable<Result<std::unique_ptr<ProxyStream>>> kcp_attempt(std::shared_ptr<kcp_endpoint::KcpEndpoint> ep,
                                                                   uint32_t me, uint32_t owner,
                                                                   tunnel::Bytes conn_data) {
  auto id = co_await ep->connect(kKcpConnectTimeout, me, owner, std::move(conn_data));
  if (!id) co_return make_error(id.error().to_string());
  auto stream = KcpStream::create(*ep, *id);
  if (!stream) co_return make_error("failed to create kcp stream");
  co_return std::make_unique<KcpProxyStream>(std::move(*stream));
}

}  // namespace

KcpDstConnector::KcpDstConnector(asio::any_io_executor ex, std::shared_ptr<kcp_endpoint::KcpEndpoint> ep,
                                 std::shared_ptr<const WrappedPeerView> view, std::shared_ptr<async::Clock> clock)
    : ex_(std::move(ex)), ep_(std::move(ep)), view_(std::move(view)), clock_(std::move(clock)) {}

asio::awaitable<Result<std::unique_ptr<ProxyStream>>> KcpDstConnector::connect(ip::tcp::endpoint src,
                                                                               ip::tcp::endpoint nat_dst) {
  if (!nat_dst.address().is_v4()) co_return make_error("ipv6 is not supported");
  const auto owner = view_->owner_of(nat_dst.address().to_v4());
  if (!owner) {
    co_return make_error("no peer found for nat dst: " + nat_dst.address().to_string() + ":" +
                         std::to_string(nat_dst.port()));
  }
  logger().trace("kcp nat nat_dst={}:{} dst_peer={}", nat_dst.address().to_string(), nat_dst.port(), *owner);
  const auto conn_data = encode_kcp_conn_data(src, nat_dst);
  const uint32_t me = view_->my_peer_id();
  // Each attempt's frame owns what it uses: a cancelled attempt may finish
  // unwinding after the race returned.
  AttemptFactory<std::unique_ptr<ProxyStream>> attempt = [ep = ep_, me, owner = *owner, conn_data](size_t) {
    return kcp_attempt(ep, me, owner, conn_data);
  };
  auto won = co_await race_staggered<std::unique_ptr<ProxyStream>>(ex_, clock_, kKcpAttemptInterval, kKcpAttempts,
                                                                   std::move(attempt));
  if (won) co_return std::move(*won);
  std::string causes;
  for (const auto& e : won.error()) {
    if (!causes.empty()) causes += "; ";
    causes += e.full_text();
  }
  co_return std::unexpected(Error(causes).context("failed to connect to peer"));
}

// --- destination side

void KcpDstEntries::insert(const ConnId& id, pb::api::instance::TcpProxyEntry e) {
  std::lock_guard lock(mu_);
  map_[id] = std::move(e);
}

void KcpDstEntries::set_state(const ConnId& id, TcpProxyEntryState s) {
  std::lock_guard lock(mu_);
  if (auto it = map_.find(id); it != map_.end()) it->second.state = int32_t(s);
}

void KcpDstEntries::erase(const ConnId& id) {
  std::lock_guard lock(mu_);
  map_.erase(id);
  if (map_.bucket_count() > 64 && map_.size() * 4 < map_.bucket_count()) map_.rehash(0);
}

std::vector<pb::api::instance::TcpProxyEntry> KcpDstEntries::list() const {
  std::lock_guard lock(mu_);
  std::vector<pb::api::instance::TcpProxyEntry> out;
  out.reserve(map_.size());
  for (const auto& [id, e] : map_) out.push_back(e);
  return out;
}

namespace {

// Keep-alive with its timing, else the error; no-delay is best effort.
std::optional<std::error_code> set_socket_options(ip::tcp::socket& s) {
  if (auto r = tunnel::set_proxy_keep_alive(s.native_handle()); !r) return r.error();
  boost::system::error_code ec;
  s.set_option(ip::tcp::no_delay(true), ec);
  if (ec) logger().warn("set_nodelay failed, ignore it: {}", ec.message());
  return std::nullopt;
}

asio::awaitable<Result<ip::tcp::socket>> connect_tcp(const ip::tcp::endpoint& to, async::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  ip::tcp::socket s(ex);
  auto op = [&]() -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  auto r = co_await async::with_timeout(clock, op(), std::chrono::seconds(10));
  const std::string where = to.address().to_string() + ":" + std::to_string(to.port());
  if (!r) co_return std::unexpected(Error("timed out").context("connect to nat dst failed: " + where));
  if (*r) co_return std::unexpected(Error(r->message()).context("connect to nat dst failed: " + where));
  if (auto e = set_socket_options(s)) co_return std::unexpected(Error(e->message()).context("keep-alive: " + where));
  co_return std::move(s);
}

}  // namespace

void report_kcp_drops(kcp_endpoint::KcpEndpoint& ep, const node::GlobalCtx& ctx) {
  node::report_drops(ep.data()->drops(), ctx.get_stats_manager().get(),
                     {.labels = {{"network_name", ctx.get_network_identity().network_name}}, .prefix = "kcp_"},
                     kcp_endpoint::to_string);
}

asio::awaitable<Result<void>> handle_one_in_stream(KcpStream stream, KcpDstContext ctx) {
  const ConnId id = stream.conn_id();
  const auto ends = decode_kcp_conn_data(stream.conn_data().span());
  if (!ends) {
    ctx.drops->add(GatewayDrop::Malformed);
    co_return std::unexpected(ends.error());
  }
  const auto& data = ends->data;
  const ip::tcp::endpoint& src = ends->src;
  const ip::tcp::endpoint& dst = ends->dst;
  // The carrier took the connection's packets only from the peer its id
  // names, so that peer is the stream's authenticated sender.
  auto admitted = admit_wrapped_stream(*ctx.cidrs, *ctx.host, ctx.allow, id.src_session_id, src, dst, *ctx.drops);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));

  pb::api::instance::TcpProxyEntry entry;
  entry.src = data.src;
  entry.dst = data.dst;
  entry.start_time = uint64_t(async::unix_seconds(*ctx.host->clock()));
  entry.state = int32_t(TcpProxyEntryState::ConnectingDst);
  entry.transport_type = int32_t(pb::api::instance::TcpProxyEntryTransportType::Kcp);
  ctx.entries->insert(id, std::move(entry));
  struct Remove {
    std::shared_ptr<KcpDstEntries> entries;
    ConnId id;
    ~Remove() { entries->erase(id); }
  } remove{ctx.entries, id};

  auto acl = make_acl_handler(ctx.acl, *ctx.view, src, admitted->real, admitted->own);
  if (auto r = acl.handle_packet(stream.conn_data().size()); !r) co_return r;
  logger().debug("kcp connect to dst socket: {}:{}", admitted->connect_to.address().to_string(),
                 admitted->connect_to.port());
  OwnClientLease lease;  // held until the relay ends
  Result<ip::tcp::socket> sock = make_error("no connection");
  if (admitted->as_client && ctx.own_clients) {
    auto c = co_await ctx.own_clients->connect(admitted->real.address().to_v4(), admitted->real.port(), src);
    if (!c) co_return std::unexpected(std::move(c.error()));
    lease = std::move(c->lease);
    sock = std::move(c->socket);
  } else {
    sock = co_await connect_tcp(admitted->connect_to, *ctx.host->clock());
  }
  if (!sock) co_return std::unexpected(std::move(sock.error()));
  ctx.entries->set_state(id, TcpProxyEntryState::Connected);
  KcpProxyStream carrier(std::move(stream));
  TcpSocketStream tcp(std::move(*sock));
  co_return co_await relay_stream_with_acl(carrier, tcp, acl);
}

asio::awaitable<void> KcpProxy::accept_loop(std::shared_ptr<kcp_endpoint::KcpEndpoint> ep, KcpDstContext ctx,
                                            std::shared_ptr<async::TaskSet> streams) {
  for (;;) {
    auto id = co_await ep->accept();
    if (!id) {
      if (id.error().kind() == kcp_endpoint::KcpEndpointError::Kind::Shutdown) co_return;
      // One connection that could not be set up does not end the service.
      logger().warn("kcp accept failed, continue: {}", id.error().to_string());
      continue;
    }
    auto stream = KcpStream::create(*ep, *id);
    if (!stream) {
      logger().debug("failed to create kcp stream: {}", *id);
      continue;
    }
    auto task = [](KcpStream s, KcpDstContext c) -> asio::awaitable<void> {
      const auto name = to_string(s);
      log::Span span(logger(), spdlog::level::info, "handle_one_in_stream", [&] { return name; });
      auto r = co_await handle_one_in_stream(std::move(s), std::move(c));
      logger().info("return={}", r ? std::string("Ok(())") : "Err(" + r.error().full_text() + ")");
    };
    streams->spawn(task(std::move(*stream), ctx), "kcp dst stream");
    streams->reap();
  }
}

// --- both sides

KcpProxy::KcpProxy(asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx,
                   std::shared_ptr<peers::PeerManager> pm, GatewayOptions options)
    : ex_(ex), ctx_(ctx), pm_(pm), options_(std::move(options)), tasks_(ex) {
  host_ = std::make_shared<NodeGatewayHost>(ex, ctx, pm, pm->my_peer_id(), ctx->clock());
  view_ = std::make_shared<NodeWrappedPeerView>(pm, ctx, pm->my_peer_id());
}

KcpProxy::~KcpProxy() { stop(); }

asio::awaitable<Result<void>> KcpProxy::start(peers::PeerManager& pm) {
  auto ctx = ctx_.lock();
  if (!ctx || started_) co_return Result<void>{};
  started_ = true;
  const auto flags = ctx->get_flags();
  if (flags.enable_kcp_proxy) {
    if (auto r = co_await start_src(pm); !r) co_return r;
  }
  if (!flags.disable_kcp_input) co_await start_dst(pm);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> KcpProxy::start_src(peers::PeerManager& pm) {
  auto ctx = ctx_.lock();
  auto ep = std::make_shared<kcp_endpoint::KcpEndpoint>(ex_, ctx->clock());
  report_kcp_drops(*ep, *ctx);
  ep->run();
  auto connector = std::make_shared<KcpDstConnector>(ex_, ep, view_, ctx->clock());
  // The node's own flows: many may be open at once, all charged to itself.
  auto options = options_;
  options.tcp_caps = FlowCaps{.per_peer = options_.tcp_caps.total, .total = options_.tcp_caps.total};
  auto tcp = std::make_shared<TcpProxy>(ex_, host_, std::make_shared<CidrSet>(), options, connector);
  tcp->report_drops(ctx->get_stats_manager().get(), ctx->get_network_identity().network_name);
  if (auto r = tcp->start(); !r) {
    logger().error("kcp proxy src not started: {}", r.error().full_text());
    ep->stop();
    co_return std::unexpected(std::move(r.error()).context("kcp proxy src not started"));
  }
  tasks_.spawn(handle_kcp_output(pm_, std::move(*ep->output_receiver()), pm.my_peer_id(), true, ctx->clock()),
               "handle_kcp_output src");
  co_await pm.add_nic_packet_process_pipeline(std::make_shared<WrappedSrcNicFilter>(kKcpTransport, tcp, view_));
  co_await pm.add_packet_process_pipeline(tcp);
  co_await pm.add_packet_process_pipeline(std::make_shared<KcpPacketReceiver>(ep, pm.my_peer_id(), true));
  src_ep_ = ep;
  src_tcp_ = tcp;
  logger().info("kcp proxy src started");
  co_return Result<void>{};
}

asio::awaitable<void> KcpProxy::start_dst(peers::PeerManager& pm) {
  auto ctx = ctx_.lock();
  auto ep = std::make_shared<kcp_endpoint::KcpEndpoint>(ex_, ctx->clock());
  report_kcp_drops(*ep, *ctx);
  ep->run();
  tasks_.spawn(handle_kcp_output(pm_, std::move(*ep->output_receiver()), pm.my_peer_id(), false, ctx->clock()),
               "handle_kcp_output dst");
  dst_cidrs_ = std::make_shared<CidrSet>();
  dst_cidrs_->apply(ctx->config().get_proxy_cidrs());
  tasks_.spawn(CidrSet::run_refresh(dst_cidrs_, ctx_, ctx->clock()), "kcp dst cidr refresh");
  dst_entries_ = std::make_shared<KcpDstEntries>();
  streams_ = std::make_shared<async::TaskSet>(ex_);
  dst_drops_ = std::make_shared<GatewayDrops>();
  dst_drops_->report_streams(ctx->get_stats_manager().get(), "kcp", ctx->get_network_identity().network_name);
  auto own_clients = std::make_shared<OwnAddressClients>(
      pm.my_peer_id(), ctx->clock(), [weak = pm_](std::shared_ptr<peers::NicPacketFilter> f) -> asio::awaitable<void> {
        if (auto p = weak.lock()) co_await p->add_nic_packet_process_pipeline(std::move(f));
      });
  KcpDstContext c{.cidrs = dst_cidrs_, .host = host_, .view = view_, .acl = ctx->get_acl_filter(),
                  .entries = dst_entries_, .allow = options_.own_ports, .drops = dst_drops_,
                  .own_clients = std::move(own_clients)};
  tasks_.spawn(accept_loop(ep, std::move(c), streams_), "kcp dst accept loop");
  co_await pm.add_packet_process_pipeline(std::make_shared<KcpPacketReceiver>(ep, pm.my_peer_id(), false));
  dst_ep_ = ep;
  logger().info("kcp proxy dst started");
}

void KcpProxy::stop() {
  tasks_.stop();
  if (streams_) streams_->stop();
  if (src_tcp_) src_tcp_->stop();
  if (src_ep_) src_ep_->stop();
  if (dst_ep_) dst_ep_->stop();
}

}  // namespace tessarin::gateway
