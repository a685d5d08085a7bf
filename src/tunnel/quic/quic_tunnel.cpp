#include "tunnel/quic/quic_tunnel.h"

#include <boost/asio/this_coro.hpp>

#include "async/clock.h"
#include "async/timeout.h"
#include "base/log.h"
#include "tunnel/listener_manager.h"

TESSARIN_LOGGER("tessarin::tunnel::quic::quic_tunnel")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel {

namespace quic {

namespace {

// Shared by both halves; the last one closes the connection.
struct ConnectionGuard {
  explicit ConnectionGuard(Connection c) : conn(std::move(c)) {}
  ~ConnectionGuard() { conn.close(0, "done"); }
  Connection conn;
};

class GuardedRead final : public ByteReadHalf {
 public:
  GuardedRead(std::unique_ptr<ByteReadHalf> inner, std::shared_ptr<ConnectionGuard> g)
      : guard_(std::move(g)), inner_(std::move(inner)) {}
  asio::awaitable<Result<size_t, std::error_code>> read_some(std::span<uint8_t> buf) override {
    return inner_->read_some(buf);
  }

 private:
  std::shared_ptr<ConnectionGuard> guard_;  // declared first: dropped after the half
  std::unique_ptr<ByteReadHalf> inner_;
};

class GuardedWrite final : public ByteWriteHalf {
 public:
  GuardedWrite(std::shared_ptr<ByteWriteHalf> inner, std::shared_ptr<ConnectionGuard> g)
      : guard_(std::move(g)), inner_(std::move(inner)) {}
  asio::awaitable<Result<size_t, std::error_code>> write_some(std::span<const asio::const_buffer> bufs) override {
    return inner_->write_some(bufs);
  }
  Result<void, std::error_code> shutdown_write() override { return inner_->shutdown_write(); }

 private:
  std::shared_ptr<ConnectionGuard> guard_;
  std::shared_ptr<ByteWriteHalf> inner_;
};

Url quic_url(const SocketAddr& a) { return build_url_from_socket_addr(a.to_string(), "quic"); }

struct PoolChoice {
  QuicEndpointPool* pool;
  bool dual_stack;
};

PoolChoice choose_listen_pool(QuicEndpointPools& p, const SocketAddr& addr) {
  if (addr.is_v4()) return {&p.v4, false};
  if (!addr.ip.is_unspecified()) return {&p.v6, false};
  if (p.dual.is_enabled()) return {&p.dual, true};
  return {&p.v6, false};
}

PoolChoice choose_connect_pool(QuicEndpointPools& p, const SocketAddr& dst) {
  if (p.dual.is_enabled()) return {&p.dual, true};
  return dst.is_v4() ? PoolChoice{&p.v4, false} : PoolChoice{&p.v6, false};
}

SocketAddr unspecified_for(const QuicEndpointPools& p, const QuicEndpointPool* pool) {
  if (pool == &p.v4) return {asio::ip::address_v4::any(), 0};
  return {asio::ip::address_v6::any(), 0};
}

// Creates an endpoint in the chosen pool; when a dual-stack socket cannot be
// made, switches the process to the per-family pools and chooses again.
template <class Choose, class AddrFor>
TunnelResult<std::pair<Endpoint, QuicEndpointPool*>> create_in_pool(QuicEndpointPools& pools,
                                                                     const asio::any_io_executor& exec,
                                                                     Choose choose, AddrFor addr_for) {
  for (;;) {
    PoolChoice ch = choose();
    auto ep = create_quic_endpoint(exec, addr_for(ch), ch.dual_stack);
    if (ep) return std::pair{std::move(*ep), ch.pool};
    if (!ch.dual_stack) return std::unexpected(ep.error());
    logger().warn("create dual stack quic endpoint failed error={}", ep.error().to_string());
    pools.dual.disable();
    pools.v4.enable();
    pools.v6.enable();
  }
}

TunnelError general(Error e) { return TunnelError::general(std::move(e)); }

asio::awaitable<Result<BiStream>> first_stream(Connection conn) {
  if (auto est = co_await conn.established(); !est)
    co_return std::unexpected(std::move(est.error()).context("accept connection failed"));
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()).context("accept_bi failed"));
  co_return std::move(*bi);
}

struct Incoming {
  Url local;
  std::shared_ptr<async::Channel<TunnelPtr>> ready;
  std::shared_ptr<async::Clock> clock;
};

// Dropping `conn` on failure closes it.
asio::awaitable<void> finish_incoming(Connection conn, Incoming in) {
  auto bi = co_await async::with_timeout(*in.clock, first_stream(conn), kQuicFirstStreamDeadline);
  if (!bi) {
    logger().debug("accept fail e=no stream within {}s", kQuicFirstStreamDeadline.count());
    co_return;
  }
  if (!*bi) {
    logger().debug("accept fail e={}", bi->error().full_text());
    co_return;
  }
  auto remote = quic_url(conn.remote_addr());
  TunnelInfo info{"quic", in.local, remote, remote};
  auto tunnel = make_quic_tunnel(std::move(conn), std::move(**bi), std::move(info), kQuicAcceptedMaxFrameBody,
                                 kQuicConnectedMaxFrameBody);
  if (!in.ready->try_send(std::move(tunnel))) logger().debug("quic accept queue full, tunnel dropped");
}

// Ends when the endpoint closes, and then closes `in.ready` so that accept
// reports it. Holds the task set weakly: it is the set's own task.
asio::awaitable<void> accept_loop(Endpoint ep, Incoming in, std::weak_ptr<async::TaskSet> weak) {
  struct CloseOnExit {
    std::shared_ptr<async::Channel<TunnelPtr>> ch;
    ~CloseOnExit() { ch->close(); }
  } closer{in.ready};
  for (;;) {
    auto conn = co_await ep.accept();
    if (!conn) co_return;
    auto set = weak.lock();
    if (!set) co_return;
    set->reap();
    // The accept loop itself is one of the tasks.
    if (set->size() > kQuicMaxIncomingInFlight) {
      logger().debug("too many incoming quic connections in handshake, closing one from {}", conn->remote_addr());
      continue;
    }
    set->spawn(finish_incoming(std::move(*conn), in), "quic incoming");
  }
}

}  // namespace

void register_quic_listener_kind() {
  register_listener_kind("quic", [](asio::any_io_executor, const Url& u, const ListenerParams& p) {
    return std::make_unique<QuicTunnelListener>(u, QuicFlags{.multi_thread = p.multi_thread});
  });
}

namespace {
// The kind is there whenever the QUIC tunnel is linked in.
[[maybe_unused]] const bool kQuicKindRegistered = (register_quic_listener_kind(), true);
}  // namespace

TunnelPtr make_quic_tunnel(Connection conn, BiStream stream, TunnelInfo info, size_t max_body,
                           size_t peer_max_body) {
  auto guard = std::make_shared<ConnectionGuard>(std::move(conn));
  auto reader = std::make_unique<FramedReader>(std::make_unique<GuardedRead>(std::move(stream.recv), guard), max_body);
  auto writer =
      std::make_unique<FramedWriter>(std::make_shared<GuardedWrite>(std::move(stream.send), guard), peer_max_body);
  return std::make_unique<TunnelWrapper>(std::move(reader), std::move(writer), std::move(info));
}

}  // namespace quic

using namespace quic;

QuicTunnelListener::~QuicTunnelListener() {
  if (tasks_) tasks_->stop();
  if (!endpoint_) return;
  endpoint_->set_server_enabled(false);
  auto local = endpoint_->local_addr();
  if (!local || !pools_) return;
  remove_quic_endpoints_by_local_addr(*pools_, *local);
}

asio::awaitable<TunnelResult<void>> QuicTunnelListener::listen() {
  auto addr = co_await resolve_url_socket_addrs(url_, IpVersion::Both, resolvers_);
  if (!addr) co_return std::unexpected(addr.error());
  auto exec = co_await asio::this_coro::executor;
  pools_ = quic_endpoint_pools(exec, flags_);
  auto& pools = *pools_;
  auto made = create_in_pool(
      pools, exec, [&] { return choose_listen_pool(pools, *addr); },
      [&](const PoolChoice&) { return *addr; });
  if (!made) co_return std::unexpected(made.error());
  auto [ep, pool] = std::move(*made);
  ep.set_server_enabled(true);
  pool->add_server(ep);
  pool->trim();
  auto local = ep.local_addr();
  if (!local) co_return tunnel_error(TunnelError::io(local.error()));
  if (auto r = url_.set_port(local->port); !r)
    co_return tunnel_error(TunnelError::InvalidAddr{r.error().full_text()});
  endpoint_ = ep;
  tasks_ = std::make_shared<async::TaskSet>(exec);
  tasks_->spawn(accept_loop(std::move(ep), Incoming{url_, ready_, clock_}, tasks_), "quic accept");
  co_return TunnelResult<void>{};
}

asio::awaitable<TunnelResult<TunnelPtr>> QuicTunnelListener::accept() {
  if (!endpoint_) fatal("accept called before listen");
  auto ready = ready_;  // the channel must outlive this wait
  auto r = co_await ready->recv();
  if (!r) co_return tunnel_error(general(Error("accept failed, no incoming")));
  co_return std::move(*r);
}

asio::awaitable<TunnelResult<TunnelPtr>> QuicTunnelConnector::connect() {
  SocketAddr dst;
  if (resolved_addr_) {
    dst = *resolved_addr_;
  } else {
    auto r = co_await resolve_url_socket_addrs(url_, ip_version_, resolvers_);
    if (!r) co_return std::unexpected(r.error());
    dst = *r;
  }
  auto exec = co_await asio::this_coro::executor;
  auto pools_owner = quic_endpoint_pools(exec, flags_);
  auto& pools = *pools_owner;
  const size_t n = choose_connect_pool(pools, dst).pool->len();
  size_t retries = 0;
  for (;;) {
    PoolChoice ch = choose_connect_pool(pools, dst);
    if (ch.pool->clients_len() < ch.pool->client_target()) {
      auto made = create_in_pool(
          pools, exec, [&] { return choose_connect_pool(pools, dst); },
          [&](const PoolChoice& c) { return unspecified_for(pools, c.pool); });
      if (!made) co_return std::unexpected(made.error());
      made->second->add_client_if_room(std::move(made->first));
      ch = choose_connect_pool(pools, dst);
    }
    auto ep = ch.pool->least_loaded();
    if (!ep) co_return tunnel_error(general(Error(fmt::format("failed to create connection to {}", dst))));
    auto conn = ep->connect(dst, "localhost");
    if (!conn) {
      auto ctx = fmt::format("failed to create connection to {}", dst);
      if (conn.error().kind != ConnectErrorKind::EndpointStopping)
        co_return tunnel_error(general(std::move(conn.error().error).context(ctx)));
      auto local = ep->local_addr();
      const size_t removed = local ? remove_quic_endpoints_by_local_addr(pools, *local) : 0;
      logger().warn("removed stopped quic endpoint and retry connect addr={} local_addr={} removed={}", dst,
                    local ? local->to_string() : std::string("?"), removed);
      if (retries == n + 1) co_return tunnel_error(general(std::move(conn.error().error).context(ctx)));
      ++retries;
      continue;
    }
    if (auto est = co_await conn->established(); !est)
      co_return tunnel_error(general(std::move(est.error()).context(fmt::format("failed to connect to {}", dst))));
    auto local = ep->local_addr();
    if (!local) co_return tunnel_error(TunnelError::io(local.error()));
    auto bi = conn->open_bi();
    if (!bi) co_return tunnel_error(general(std::move(bi.error()).context("open_bi failed")));
    TunnelInfo info{"quic", quic_url(*local), url_, quic_url(conn->remote_addr())};
    co_return make_quic_tunnel(std::move(*conn), std::move(*bi), std::move(info), kQuicConnectedMaxFrameBody,
                               kQuicAcceptedMaxFrameBody);
  }
}

}  // namespace tessarin::tunnel
