// The QUIC endpoint pools of one runtime (io_context): one per address
// family plus one dual-stack pool. They hold the endpoints of every QUIC
// listener and the extra endpoints made for outgoing connections, so that an
// outgoing connection leaves from the least-loaded endpoint and can share the
// UDP port of a local listener.
// Lifetime: the runtime owns its pools; when it shuts down they close and
// drop every endpoint and refuse new ones, so no endpoint outlives the
// sockets' runtime and another runtime never picks one of them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "tunnel/quic/endpoint.h"
#include "tunnel/tunnel.h"

namespace tessarin::tunnel::quic {

// The node flags the QUIC tunnel reads.
struct QuicFlags {
  bool multi_thread = true;
};

class QuicEndpointPool {
 public:
  QuicEndpointPool(bool enabled, size_t target) : enabled_(enabled), target_(target) {}

  bool is_enabled() const;
  void enable();
  void disable();
  // Cuts the client list to the client target, dropping from its end.
  void trim();
  // target minus the servers (not below 0) when enabled, else 0.
  size_t client_target() const;
  size_t target() const { return target_; }

  void add_server(Endpoint ep);
  // Adds `ep` when the client list is still below the client target.
  bool add_client_if_room(Endpoint ep);
  size_t servers_len() const;
  size_t clients_len() const;
  size_t len() const { return servers_len() + clients_len(); }
  // Fewest open connections among the servers, then the clients; the
  // earlier wins a tie.
  std::optional<Endpoint> least_loaded() const;
  // Removes every endpoint bound to `addr`; the count removed.
  size_t remove_by_local_addr(const SocketAddr& addr);
  void clear();
  // Closes and drops every endpoint; later adds close theirs at once.
  void stop();

 private:
  size_t client_target_locked(size_t servers) const;

  mutable std::shared_mutex clients_mu_;
  std::vector<Endpoint> clients_;
  bool enabled_;
  bool stopped_ = false;  // guarded by clients_mu_
  mutable std::shared_mutex servers_mu_;
  std::vector<Endpoint> servers_;
  const size_t target_;
};

struct QuicEndpointPools {
  explicit QuicEndpointPools(const QuicFlags& flags);
  QuicEndpointPool v4;
  QuicEndpointPool v6;
  QuicEndpointPool dual;
};

// The pools of the runtime `exec` belongs to: created on the first call from
// `flags`; later calls trim them.
std::shared_ptr<QuicEndpointPools> quic_endpoint_pools(const asio::any_io_executor& exec, const QuicFlags& flags);
size_t remove_quic_endpoints_by_local_addr(QuicEndpointPools& pools, const SocketAddr& addr);
// Drops every pooled endpoint of every runtime.
void clear_quic_endpoint_pools();

// A UDP endpoint on `addr`; IPv6-only unless `dual_stack`.
TunnelResult<Endpoint> create_quic_endpoint(const asio::any_io_executor& exec, const SocketAddr& addr,
                                            bool dual_stack);

}  // namespace tessarin::tunnel::quic
