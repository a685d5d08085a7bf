// QUIC endpoint over one datagram transport: demultiplexes datagrams to
// connections by connection id, drives ngtcp2's timers, and hands out
// connections and bidirectional streams as byte-stream halves that the framed
// reader and writer sit on.
//
// Thread-safety: Endpoint and Connection handles may be used from any thread;
// one mutex per endpoint guards every connection of it. Waits park on
// thread-safe notifiers, and the endpoint's own work (receive loop, timers)
// runs on the transport's executor.
// Lifetime: handles are shared. A connection handle and every stream half
// keep the endpoint alive; the receive loop and timers never do.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "base/error.h"
#include "tunnel/framed.h"
#include "tunnel/quic/datagram.h"
#include "tunnel/socket_addr.h"

namespace tessarin::tunnel::quic {

namespace detail {
struct EndpointCore;
struct Conn;
struct ConnRef;
}  // namespace detail

// Transport settings shared by the client and the server side.
struct TransportConfig {
  std::chrono::nanoseconds keep_alive{std::chrono::seconds(5)};
  uint64_t max_concurrent_bidi_streams = 255;
  uint64_t max_concurrent_uni_streams = 0;
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(30)};
  // Largest UDP payload that path MTU discovery may reach (from 1200).
  size_t max_udp_payload = 1452;
  // Flow-control windows; the auto-tuning may grow them to the maxima.
  uint64_t stream_window = 1'250'000;
  uint64_t max_stream_window = 8 * 1024 * 1024;
  uint64_t conn_window = 4 * 1'250'000;
  uint64_t max_conn_window = 16 * 1024 * 1024;
  // Unacknowledged bytes a stream may hold before its writer waits.
  size_t stream_send_buffer = 4 * 1024 * 1024;
  // Incoming connections waiting for accept; more are refused.
  size_t max_pending_incoming = 256;
  // For a transport whose senders are authenticated (peer packets): a
  // connection takes datagrams only from its own remote address; others
  // are dropped and counted.
  bool pin_remote = false;
};

enum class ConnectErrorKind { EndpointStopping, Other };
struct ConnectError {
  ConnectErrorKind kind;
  Error error;
};

// How a connection ended.
struct CloseInfo {
  bool by_peer = false;
  bool application = false;
  uint64_t code = 0;
  std::string reason;
};

// The two halves of a bidirectional stream. Each keeps the connection open.
struct BiStream {
  int64_t id = -1;
  std::unique_ptr<ByteReadHalf> recv;
  std::shared_ptr<ByteWriteHalf> send;
};

class Endpoint;

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return ref_ != nullptr; }

  // Waits until the handshake is complete.
  asio::awaitable<Result<void>> established() const;
  Result<BiStream> open_bi() const;
  // Waits for the peer to open a bidirectional stream.
  asio::awaitable<Result<BiStream>> accept_bi() const;
  SocketAddr remote_addr() const;
  // Closes with an application error code and reason; later calls do nothing.
  void close(uint64_t code, std::string_view reason) const;
  bool is_closed() const;
  std::optional<CloseInfo> close_info() const;
  Endpoint endpoint() const;

 private:
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::ConnRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::ConnRef> ref_;
};

class Endpoint {
 public:
  Endpoint() = default;
  // Starts the receive loop on the transport's executor. `clock` is the
  // time base of every connection's timestamps.
  static Endpoint create(std::shared_ptr<DatagramTransport> transport, TransportConfig config = {},
                         std::shared_ptr<async::Clock> clock = async::system_clock());

  explicit operator bool() const { return core_ != nullptr; }
  bool operator==(const Endpoint& o) const { return core_ == o.core_; }

  // With a server configuration the endpoint takes incoming connections.
  void set_server_enabled(bool on) const;
  bool server_enabled() const;
  // Starts a client connection; fails with EndpointStopping once closed.
  Result<Connection, ConnectError> connect(const SocketAddr& remote, std::string_view server_name) const;
  // The next incoming connection (handshake may still run); none once the
  // endpoint is closed.
  asio::awaitable<std::optional<Connection>> accept() const;
  // Connections not yet closed.
  size_t open_connections() const;
  // Datagrams dropped because they came from another address than their
  // connection's remote (with pin_remote).
  uint64_t foreign_datagrams() const;
  Result<SocketAddr, std::error_code> local_addr() const;
  // Closes every connection and the transport.
  void close() const;
  bool is_closed() const;

 private:
  friend class Connection;
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace tessarin::tunnel::quic
