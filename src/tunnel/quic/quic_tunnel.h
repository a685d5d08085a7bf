// QUIC tunnel: framed peer packets over one bidirectional QUIC stream per
// connection, with its listener and connector. Endpoints come from the
// process-wide pools.
#pragma once

#include <optional>
#include <vector>

#include "tunnel/framed.h"
#include "tunnel/quic/endpoint.h"
#include "tunnel/quic/pools.h"
#include "tunnel/resolve.h"
#include "tunnel/tunnel.h"

namespace tessarin::tunnel {

// Largest frame body the reader takes: on accepted and on connected tunnels.
inline constexpr size_t kQuicAcceptedMaxFrameBody = 2000;
inline constexpr size_t kQuicConnectedMaxFrameBody = 4500;

namespace quic {
// The framed tunnel over `stream`. Both halves share one guard that closes
// the connection (code 0, reason "done") when the last half goes. The
// writer refuses frames above `peer_max_body`, the peer reader's limit.
TunnelPtr make_quic_tunnel(Connection conn, BiStream stream, TunnelInfo info, size_t max_body,
                           size_t peer_max_body);
}  // namespace quic

class QuicTunnelListener : public TunnelListener {
 public:
  explicit QuicTunnelListener(Url url, quic::QuicFlags flags = {}, ResolverSet resolvers = default_resolvers())
      : url_(std::move(url)), flags_(flags), resolvers_(std::move(resolvers)) {}
  // Removes its endpoint from the pools and stops taking connections on it.
  ~QuicTunnelListener() override;

  asio::awaitable<TunnelResult<void>> listen() override;
  // Retries after failed incoming connections; returns an error only when
  // the endpoint is closed, so the owner can build a new listener.
  asio::awaitable<TunnelResult<TunnelPtr>> accept() override;
  Url local_url() const override { return url_; }
  const std::optional<quic::Endpoint>& endpoint() const { return endpoint_; }

 private:
  asio::awaitable<TunnelResult<TunnelPtr>> try_accept(bool& endpoint_closed);

  Url url_;
  quic::QuicFlags flags_;
  ResolverSet resolvers_;
  std::optional<quic::Endpoint> endpoint_;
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
