// TCP tunnel: peer packets framed over one TCP connection (frame body at most
// 2000 bytes), with its listener and connector.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "tunnel/framed.h"
#include "tunnel/resolve.h"
#include "tunnel/tunnel.h"

namespace tessarin::tunnel {

// Retransmission (or, without a route, probe) timeouts in a row that make a
// TCP tunnel stuck (TransportControl): each doubles the wait for the next.
// On a live path the first retransmission is answered within a round trip,
// which ends the row; a slow path's timeout may be a second or more, so
// after a short outage one may be all there is.
inline constexpr uint8_t kTcpStuckBackoff = 1;

// A tunnel over a connected stream; `remote_url` is what the caller dialled.
TunnelResult<TunnelPtr> get_tunnel_with_tcp_stream(asio::ip::tcp::socket stream, Url remote_url);

class TcpTunnelListener : public TunnelListener {
 public:
  explicit TcpTunnelListener(Url addr, ResolverSet resolvers = default_resolvers())
      : addr_(std::move(addr)), resolvers_(std::move(resolvers)) {}

  asio::awaitable<TunnelResult<void>> listen() override;
  asio::awaitable<TunnelResult<TunnelPtr>> accept() override;
  Url local_url() const override { return addr_; }
  // The listening socket's descriptor, -1 before listen (for tests).
  int native_handle() { return listener_ ? listener_->native_handle() : -1; }

 private:
  std::optional<asio::ip::tcp::acceptor> listener_;
  Url addr_;
  ResolverSet resolvers_;
};

class TcpTunnelConnector : public TunnelConnector {
 public:
  explicit TcpTunnelConnector(Url addr, ResolverSet resolvers = default_resolvers())
      : addr_(std::move(addr)), resolvers_(std::move(resolvers)) {}

  asio::awaitable<TunnelResult<TunnelPtr>> connect() override;
  Url remote_url() const override { return addr_; }
  void set_bind_addrs(std::vector<SocketAddr> addrs) override { bind_addrs_ = std::move(addrs); }
  void set_ip_version(IpVersion v) override { ip_version_ = v; }
  void set_resolved_addr(SocketAddr a) override { resolved_addr_ = a; }

 private:
  asio::awaitable<TunnelResult<asio::ip::tcp::socket>> connect_with_bind_addrs(SocketAddr dst);

  Url addr_;
  std::vector<SocketAddr> bind_addrs_;
  std::optional<SocketAddr> resolved_addr_;
  IpVersion ip_version_ = IpVersion::Both;
  ResolverSet resolvers_;
};

}  // namespace tessarin::tunnel
