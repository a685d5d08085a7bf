// QUIC tunnel: framed peer packets over one bidirectional QUIC stream per
// connection, with its listener and connector. Endpoints come from the
// pools of the runtime the caller runs on.
#pragma once

#include <optional>
#include <vector>

#include "async/channel.h"
#include "async/clock.h"
#include "async/task_set.h"
#include "tunnel/framed.h"
#include "tunnel/quic/endpoint.h"
#include "tunnel/quic/pools.h"
#include "tunnel/resolve.h"
#include "tunnel/tunnel.h"

namespace tessarin::tunnel {

// Largest frame body the reader takes: on accepted and on connected tunnels.
inline constexpr size_t kQuicAcceptedMaxFrameBody = 2000;
inline constexpr size_t kQuicConnectedMaxFrameBody = 4500;
// An incoming connection must finish its handshake and open its stream
// within this, or it is dropped.
inline constexpr std::chrono::seconds kQuicFirstStreamDeadline{5};
// Incoming connections between handshake and first stream at once; more
// are closed at once.
inline constexpr size_t kQuicMaxIncomingInFlight = 256;
// Finished tunnels nobody accepted yet; more are dropped.
inline constexpr size_t kQuicAcceptQueueCapacity = 128;

namespace quic {
// Registers the "quic" listener kind with the listener manager. Runs when
// this library is linked in; callable again (idempotent).
void register_quic_listener_kind();

// The framed tunnel over `stream`. Both halves share one guard that closes
// the connection (code 0, reason "done") when the last half goes. The
// writer refuses frames above `peer_max_body`, the peer reader's limit.
TunnelPtr make_quic_tunnel(Connection conn, BiStream stream, TunnelInfo info, size_t max_body,
                           size_t peer_max_body);
}  // namespace quic

// Each incoming connection is driven to its first stream by a task of its
// own, so one that stalls delays no other; accept() hands out finished
// tunnels only.
// Lifetime: the listener owns those tasks (ended when it goes).
class QuicTunnelListener : public TunnelListener {
 public:
  explicit QuicTunnelListener(Url url, quic::QuicFlags flags = {}, ResolverSet resolvers = default_resolvers(),
                              std::shared_ptr<async::Clock> clock = async::system_clock())
      : url_(std::move(url)), flags_(flags), resolvers_(std::move(resolvers)), clock_(std::move(clock)) {}
  // Removes its endpoint from the pools and stops taking connections on it.
  ~QuicTunnelListener() override;

  asio::awaitable<TunnelResult<void>> listen() override;
  // Returns an error only when the endpoint is closed, so the owner can
  // build a new listener.
  asio::awaitable<TunnelResult<TunnelPtr>> accept() override;
  Url local_url() const override { return url_; }
  const std::optional<quic::Endpoint>& endpoint() const { return endpoint_; }

 private:
  Url url_;
  quic::QuicFlags flags_;
  ResolverSet resolvers_;
  std::shared_ptr<async::Clock> clock_;
  std::optional<quic::Endpoint> endpoint_;
  std::shared_ptr<async::Channel<TunnelPtr>> ready_ =
      std::make_shared<async::Channel<TunnelPtr>>(kQuicAcceptQueueCapacity);
  std::shared_ptr<async::TaskSet> tasks_;  // the accept loop and one task per incoming connection
  std::shared_ptr<quic::QuicEndpointPools> pools_;  // of the runtime listen() ran on
};

class QuicTunnelConnector : public TunnelConnector {
 public:
  explicit QuicTunnelConnector(Url url, quic::QuicFlags flags = {}, ResolverSet resolvers = default_resolvers())
      : url_(std::move(url)), flags_(flags), resolvers_(std::move(resolvers)) {}

  asio::awaitable<TunnelResult<TunnelPtr>> connect() override;
  Url remote_url() const override { return url_; }
  // QUIC connections never bind to the given addresses.
  void set_bind_addrs(std::vector<SocketAddr>) override {}
  void set_ip_version(IpVersion v) override { ip_version_ = v; }
  void set_resolved_addr(SocketAddr a) override { resolved_addr_ = a; }

 private:
  Url url_;
  quic::QuicFlags flags_;
  ResolverSet resolvers_;
  std::optional<SocketAddr> resolved_addr_;
  IpVersion ip_version_ = IpVersion::Both;
};

}  // namespace tessarin::tunnel
