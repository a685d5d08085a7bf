#include "tunnel/quic/pools.h"

#include <mutex>
#include <thread>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "tunnel/socket_setup.h"

namespace tessarin::tunnel::quic {

namespace {

// Every runtime's pools, for clear_quic_endpoint_pools; entries of gone
// runtimes expire.
std::mutex g_pools_mu;
std::vector<std::weak_ptr<QuicEndpointPools>> g_all_pools;

// Ties the pools to their runtime: asio shuts services down while the
// runtime's sockets still exist and none of its threads runs.
class RuntimePools final : public asio::execution_context::service {
 public:
  using key_type = RuntimePools;
  static inline asio::execution_context::id id;
  explicit RuntimePools(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<QuicEndpointPools> get(const QuicFlags& flags) {
    std::lock_guard lock(mu_);
    if (!pools_) {
      pools_ = std::make_shared<QuicEndpointPools>(flags);
      std::lock_guard g(g_pools_mu);
      std::erase_if(g_all_pools, [](const auto& w) { return w.expired(); });
      g_all_pools.push_back(pools_);
      return pools_;
    }
    pools_->v4.trim();
    pools_->v6.trim();
    pools_->dual.trim();
    return pools_;
  }

 private:
  void shutdown() override {
    std::shared_ptr<QuicEndpointPools> p;
    {
      std::lock_guard lock(mu_);
      p = std::move(pools_);
    }
    if (!p) return;
    p->v4.stop();
    p->v6.stop();
    p->dual.stop();
  }

  std::mutex mu_;
  std::shared_ptr<QuicEndpointPools> pools_;
};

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
  {
    // Servers before clients, as everywhere.
    std::unique_lock sl(servers_mu_);
    std::shared_lock cl(clients_mu_);
    if (!stopped_) {
      servers_.push_back(std::move(ep));
      return;
    }
  }
  ep.close();
}

bool QuicEndpointPool::add_client_if_room(Endpoint ep) {
  const size_t servers = servers_len();
  std::unique_lock lock(clients_mu_);
  if (stopped_) {
    lock.unlock();
    ep.close();
    return false;
  }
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

void QuicEndpointPool::stop() {
  std::vector<Endpoint> dropped;
  {
    std::unique_lock sl(servers_mu_);
    std::unique_lock cl(clients_mu_);
    stopped_ = true;
    dropped.swap(servers_);
    for (auto& e : clients_) dropped.push_back(std::move(e));
    clients_.clear();
  }
  for (auto& e : dropped) e.close();
}

QuicEndpointPools::QuicEndpointPools(const QuicFlags& flags)
    : v4(false, half_up(processors(flags))), v6(false, half_up(processors(flags))), dual(true, processors(flags)) {}

std::shared_ptr<QuicEndpointPools> quic_endpoint_pools(const asio::any_io_executor& exec, const QuicFlags& flags) {
  auto& ctx = asio::query(exec, asio::execution::context);
  return asio::use_service<RuntimePools>(ctx).get(flags);
}

size_t remove_quic_endpoints_by_local_addr(QuicEndpointPools& pools, const SocketAddr& addr) {
  return pools.v4.remove_by_local_addr(addr) + pools.v6.remove_by_local_addr(addr) +
         pools.dual.remove_by_local_addr(addr);
}

void clear_quic_endpoint_pools() {
  std::vector<std::shared_ptr<QuicEndpointPools>> all;
  {
    std::lock_guard lock(g_pools_mu);
    for (auto& w : g_all_pools)
      if (auto p = w.lock()) all.push_back(std::move(p));
  }
  for (auto& p : all) {
    p->v4.clear();
    p->v6.clear();
    p->dual.clear();
  }
}

TunnelResult<Endpoint> create_quic_endpoint(const asio::any_io_executor& exec, const SocketAddr& addr,
                                            bool dual_stack) {
  auto sock = bind_udp_socket(exec, addr, BindDeviceFromAddr{}, addr.is_v6() && !dual_stack);
  if (!sock) return std::unexpected(sock.error());
  auto ep = Endpoint::create(std::make_shared<UdpDatagramTransport>(std::move(*sock)));
  return ep;
}

}  // namespace tessarin::tunnel::quic
