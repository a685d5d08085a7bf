#include "tunnel/ring_tunnel.h"

#include <deque>
#include <map>
#include <mutex>

#include "base/log.h"
#include "tunnel/ring_waker.h"

TESSARIN_LOGGER("tessarin::tunnel::ring")

namespace tessarin::tunnel {

namespace detail {

struct RingConnection {
  std::shared_ptr<RingTunnel> client;  // connecting end writes, accepting end reads
  std::shared_ptr<RingTunnel> server;  // accepting end writes, connecting end reads
};

// Unbounded multi-producer queue of connections with one waiting acceptor.
struct RingConnQueue {
  std::mutex mu;
  std::deque<RingConnection> conns;  // guarded by mu
  bool closed = false;               // guarded by mu
  RingWaker waker;

  bool push(RingConnection c) {
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      conns.push_back(std::move(c));
    }
    waker.wake();
    return true;
  }
  void close() {
    std::deque<RingConnection> dropped;
    {
      std::lock_guard lock(mu);
      closed = true;
      dropped.swap(conns);
    }
    waker.wake();
  }
  // A connection, or none once closed.
  asio::awaitable<std::optional<RingConnection>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (!conns.empty()) {
          RingConnection c = std::move(conns.front());
          conns.pop_front();
          co_return c;
        }
        if (closed) co_return std::nullopt;
      }
      bool woken = co_await waker.wait();
      if (!woken) co_return std::nullopt;
    }
  }
};

}  // namespace detail

namespace {

struct Registry {
  std::mutex mu;
  std::map<RingId, std::shared_ptr<detail::RingConnQueue>> listeners;
};
Registry& registry() {
  static Registry* r = new Registry;  // process-wide, never destroyed
  return *r;
}

Url ring_url(const RingId& id) { return build_url_from_socket_addr(ring_id_text(id), "ring"); }

TunnelPtr make_end(const std::shared_ptr<RingTunnel>& read, const std::shared_ptr<RingTunnel>& write) {
  TunnelInfo info{"ring", ring_url(read->id()), ring_url(write->id()), ring_url(write->id())};
  return std::make_unique<TunnelWrapper>(std::make_unique<RingStream>(read), std::make_unique<RingSink>(write),
                                         std::move(info));
}

}  // namespace

std::pair<TunnelPtr, TunnelPtr> create_ring_tunnel_pair() {
  auto r1 = RingTunnel::create();
  auto r2 = RingTunnel::create();
  return {make_end(r1, r2), make_end(r2, r1)};
}

TunnelResult<RingId> ring_url_to_id(const Url& url) {
  if (!url.has_host()) return tunnel_error(TunnelError::InvalidAddr{"ring url has no host: " + url.str()});
  auto id = parse_ring_id(url.host_str());
  if (!id) return tunnel_error(TunnelError::InvalidAddr{id.error().full_text()});
  return *id;
}

RingTunnelListener::RingTunnelListener(Url url)
    : url_(std::move(url)), queue_(std::make_shared<detail::RingConnQueue>()) {}

RingTunnelListener::~RingTunnelListener() {
  if (registered_) {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    auto it = reg.listeners.find(id_);
    if (it != reg.listeners.end() && it->second == queue_) reg.listeners.erase(it);
  }
  queue_->close();
}

asio::awaitable<TunnelResult<void>> RingTunnelListener::listen() {
  logger().info("listen new conn of key: {}", url_);
  auto id = ring_url_to_id(url_);
  if (!id) co_return tunnel_error(id.error());
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    reg.listeners[*id] = queue_;
  }
  registered_ = true;
  id_ = *id;
  co_return TunnelResult<void>{};
}

asio::awaitable<TunnelResult<TunnelPtr>> RingTunnelListener::accept() {
  logger().info("waiting accept new conn of key: {}", url_);
  auto id = ring_url_to_id(url_);
  if (!id) co_return tunnel_error(id.error());
  auto conn = co_await queue_->pop();
  if (!conn) co_return tunnel_error(TunnelError::InternalError{"conn receiver stopped"});
  if (conn->server->id() != *id) {
    logger().error("got new conn with wrong id, conn.server.id: {}, my_addr: {}", ring_id_text(conn->server->id()),
                   url_);
    co_return tunnel_error(TunnelError::InternalError{"accept got wrong ring server id"});
  }
  logger().info("accept new conn of key: {}", url_);
  co_return make_end(conn->client, conn->server);
}

asio::awaitable<TunnelResult<TunnelPtr>> RingTunnelConnector::connect() {
  auto id = ring_url_to_id(url_);
  if (!id) co_return tunnel_error(id.error());
  std::shared_ptr<detail::RingConnQueue> queue;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    if (auto it = reg.listeners.find(*id); it != reg.listeners.end()) queue = it->second;
  }
  if (!queue) co_return tunnel_error(TunnelError::InternalError{"no ring listener for " + ring_id_text(*id)});
  logger().info("connecting");
  detail::RingConnection conn{RingTunnel::create(), RingTunnel::create_with_id(*id)};
  auto end = make_end(conn.server, conn.client);
  if (!queue->push(std::move(conn))) {
    co_return tunnel_error(TunnelError::InternalError{"send conn to listner failed"});
  }
  co_return end;
}

}  // namespace tessarin::tunnel
