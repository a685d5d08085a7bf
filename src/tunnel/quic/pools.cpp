#include "tunnel/quic/pools.h"

#include <mutex>
#include <thread>

#include "tunnel/socket_setup.h"

namespace tessarin::tunnel::quic {

namespace {

std::mutex g_pools_mu;
QuicEndpointPools* g_pools = nullptr;  // lives until the process ends

size_t half_up(size_t n) { return (n + 1) / 2; }

size_t processors(const QuicFlags& f) {
  if (!f.multi_thread) return 1;
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

bool QuicEndpointPool::is_enabled() const {
  std::shared_lock lock(clients_mu_);
  return enabled_;
}

void QuicEndpointPool::enable() {
  {
    std::unique_lock lock(clients_mu_);
    enabled_ = true;
  }
  trim();
}

void QuicEndpointPool::disable() {
  {
    std::unique_lock lock(clients_mu_);
    enabled_ = false;
  }
  trim();
}

size_t QuicEndpointPool::client_target_locked(size_t servers) const {
  if (!enabled_) return 0;
  return target_ > servers ? target_ - servers : 0;
}

size_t QuicEndpointPool::client_target() const {
  const size_t servers = servers_len();
  std::shared_lock lock(clients_mu_);
  return client_target_locked(servers);
}

void QuicEndpointPool::trim() {
  const size_t servers = servers_len();
  std::vector<Endpoint> dropped;
  {
    std::unique_lock lock(clients_mu_);
    const size_t keep = client_target_locked(servers);
    while (clients_.size() > keep) {
      dropped.push_back(std::move(clients_.back()));
      clients_.pop_back();
    }
  }
}

void QuicEndpointPool::add_server(Endpoint ep) {
  std::unique_lock lock(servers_mu_);
  servers_.push_back(std::move(ep));
}

bool QuicEndpointPool::add_client_if_room(Endpoint ep) {
  const size_t servers = servers_len();
  std::unique_lock lock(clients_mu_);
  if (clients_.size() >= client_target_locked(servers)) return false;
  clients_.push_back(std::move(ep));
  return true;
}

size_t QuicEndpointPool::servers_len() const {
  std::shared_lock lock(servers_mu_);
  return servers_.size();
}

size_t QuicEndpointPool::clients_len() const {
  std::shared_lock lock(clients_mu_);
  return clients_.size();
}

std::optional<Endpoint> QuicEndpointPool::least_loaded() const {
  std::shared_lock sl(servers_mu_);
  std::shared_lock cl(clients_mu_);
  std::optional<Endpoint> best;
  size_t best_load = 0;
  auto consider = [&](const Endpoint& ep) {
    const size_t load = ep.open_connections();
    if (!best || load < best_load) {
      best = ep;
      best_load = load;
    }
  };
  for (const auto& ep : servers_) consider(ep);
  for (const auto& ep : clients_) consider(ep);
  return best;
}

size_t QuicEndpointPool::remove_by_local_addr(const SocketAddr& addr) {
  auto bound_to = [&](const Endpoint& ep) {
    auto a = ep.local_addr();
    return a && *a == addr;
  };
  size_t removed = 0;
  std::vector<Endpoint> dropped;
  {
    std::unique_lock lock(servers_mu_);
    for (auto it = servers_.begin(); it != servers_.end();) {
      if (bound_to(*it)) {
        dropped.push_back(std::move(*it));
        it = servers_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  {
    std::unique_lock lock(clients_mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (bound_to(*it)) {
        dropped.push_back(std::move(*it));
        it = clients_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  if (removed > 0) trim();
  return removed;
}

void QuicEndpointPool::clear() {
  std::vector<Endpoint> dropped;
  {
    std::unique_lock lock(servers_mu_);
    dropped.swap(servers_);
  }
  std::unique_lock lock(clients_mu_);
  for (auto& e : clients_) dropped.push_back(std::move(e));
  clients_.clear();
}

QuicEndpointPools::QuicEndpointPools(const QuicFlags& flags)
    : v4(false, half_up(processors(flags))), v6(false, half_up(processors(flags))), dual(true, processors(flags)) {}

QuicEndpointPools& quic_endpoint_pools(const QuicFlags& flags) {
  std::lock_guard lock(g_pools_mu);
  if (!g_pools) {
    g_pools = new QuicEndpointPools(flags);
    return *g_pools;
  }
  g_pools->v4.trim();
  g_pools->v6.trim();
  g_pools->dual.trim();
  return *g_pools;
}

size_t remove_quic_endpoints_by_local_addr(QuicEndpointPools& pools, const SocketAddr& addr) {
  return pools.v4.remove_by_local_addr(addr) + pools.v6.remove_by_local_addr(addr) +
         pools.dual.remove_by_local_addr(addr);
}

void clear_quic_endpoint_pools() {
  std::lock_guard lock(g_pools_mu);
  if (!g_pools) return;
  g_pools->v4.clear();
  g_pools->v6.clear();
  g_pools->dual.clear();
}

TunnelResult<Endpoint> create_quic_endpoint(const asio::any_io_executor& exec, const SocketAddr& addr,
                                            bool dual_stack) {
  auto sock = bind_udp_socket(exec, addr, BindDeviceFromAddr{}, addr.is_v6() && !dual_stack);
  if (!sock) return std::unexpected(sock.error());
  auto ep = Endpoint::create(std::make_shared<UdpDatagramTransport>(std::move(*sock)));
  return ep;
}

}  // namespace tessarin::tunnel::quic
