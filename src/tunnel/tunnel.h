// The tunnel abstraction: an established transport that is split once into a
// stream of received packets and a sink for packets to send, plus the
// listener and connector interfaces that produce tunnels, and TunnelError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "base/url.h"
#include "tunnel/packet/packet.h"
#include "tunnel/socket_addr.h"

namespace tessarin::tunnel {

namespace asio = boost::asio;

enum class IpVersion : uint8_t { V4 = 0, V6 = 1, Both = 2 };
std::string_view to_string(IpVersion v);

// The error of every tunnel operation; the alternatives keep their order.
class TunnelError {
 public:
  // `text` replaces the OS error's text when set (e.g. "failed to write
  // frame to transport" for a write of zero bytes).
  struct IOError {
    std::error_code code;
    std::string text;
  };
  struct InvalidPacket { std::string msg; };
  struct ExceedMaxPacketSize { size_t max; size_t input; };
  struct InvalidProtocol { std::string msg; };
  struct InvalidAddr { std::string msg; };
  struct InternalError { std::string msg; };
  struct ConnIdNotMatch { uint32_t expected; uint32_t actual; };
  struct BufferFull {};
  struct Timeout {};
  struct General { Error error; };
  struct Shutdown {};
  struct NoDnsRecordFound { IpVersion version; };
  struct TunError { std::string msg; };

  using Value = std::variant<IOError, InvalidPacket, ExceedMaxPacketSize, InvalidProtocol, InvalidAddr,
                             InternalError, ConnIdNotMatch, BufferFull, Timeout, General, Shutdown,
                             NoDnsRecordFound, TunError>;
  enum class Kind : uint8_t {
    IOError, InvalidPacket, ExceedMaxPacketSize, InvalidProtocol, InvalidAddr, InternalError,
    ConnIdNotMatch, BufferFull, Timeout, General, Shutdown, NoDnsRecordFound, TunError,
  };

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  TunnelError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  static TunnelError io(std::error_code ec, std::string text = {}) { return IOError{ec, std::move(text)}; }
  static TunnelError invalid_packet(std::string msg) { return InvalidPacket{std::move(msg)}; }
  static TunnelError general(Error e) { return General{std::move(e)}; }

  Kind kind() const { return Kind(value_.index()); }
  const Value& value() const { return value_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value_); }

  // The far end reset the connection or closed it under a write: a peer
  // that stopped, not a fault here.
  bool peer_went_away() const;
  // The tunnel ended as tunnels do: the far end went away, it was shut, or
  // this side's own stop cancelled the operation.
  bool normal_end() const;

  // Display text, e.g. "conn id not match, expect: 5, actual: 7".
  std::string to_string() const;
  // Variant name with its payload, e.g. "NoDnsRecordFound(V4)".
  std::string debug_string() const;

 private:
  Value value_;
};

template <class T>
using TunnelResult = Result<T, TunnelError>;

inline std::unexpected<TunnelError> tunnel_error(TunnelError e) { return std::unexpected<TunnelError>(std::move(e)); }

// Plain description of a tunnel; a higher layer turns it into its message.
struct TunnelInfo {
  std::string tunnel_type;
  std::optional<Url> local_addr;
  std::optional<Url> remote_addr;
  std::optional<Url> resolved_remote_addr;
  bool operator==(const TunnelInfo&) const = default;
};

// Receiving half. Packets come out in the transport's layout.
class ZCPacketStream {
 public:
  virtual ~ZCPacketStream() = default;
  // The next packet or error; nullopt at the end of the stream.
  virtual asio::awaitable<std::optional<TunnelResult<ZCPacket>>> next() = 0;
  // A packet already received, without waiting, so a reader can take a
  // burst as one batch; none when next() would have to wait, or has an
  // error or the end to report (or the stream cannot tell).
  virtual std::optional<ZCPacket> try_next() { return std::nullopt; }
};

// Sending half: `ready`, then `start_send` (hands a packet over; converts it to
// the transport's layout), `flush` to push out what was handed over, `close`
// to flush and shut the sending direction.
class ZCPacketSink {
 public:
  virtual ~ZCPacketSink() = default;
  virtual asio::awaitable<TunnelResult<void>> ready() = 0;
  virtual TunnelResult<void> start_send(ZCPacket packet) = 0;
  virtual asio::awaitable<TunnelResult<void>> flush() = 0;
  virtual asio::awaitable<TunnelResult<void>> close() = 0;

  // What a write that never waits did with the packet.
  enum class TryWrite : uint8_t {
    WouldBlock,  // the transport has no room now; the packet is untouched
    Written,     // all of it went out
    Held,        // taken, but (some of) it waits in the sink for flush()
  };
  // Whether try_write can write at all (asked once, before the first).
  virtual bool writes_without_wait() const { return false; }
  // Writes `packet` now if the transport takes it without waiting, so a
  // producer that finds the sink idle needs no writer task. The caller
  // makes sure that nothing else uses the sink meanwhile.
  virtual TunnelResult<TryWrite> try_write(ZCPacket& /*packet*/) { return TryWrite::WouldBlock; }
  // try_write for a run of packets written back to back: the reader may
  // hear of them only at end_run(), once for the run, and the sink may
  // gather them until then (Written: taken, out by the end of the run).
  virtual TunnelResult<TryWrite> try_write_in_run(ZCPacket& packet) { return try_write(packet); }
  // Ends a run: Held when some of it still waits in the sink for flush().
  virtual TunnelResult<TryWrite> end_run() { return TryWrite::Written; }

  // ready + start_send, without flushing (for batches).
  asio::awaitable<TunnelResult<void>> feed(ZCPacket packet);
  // feed + flush.
  asio::awaitable<TunnelResult<void>> send(ZCPacket packet);
};

using StreamPtr = std::unique_ptr<ZCPacketStream>;
using SinkPtr = std::unique_ptr<ZCPacketSink>;

// What a transport with a connection of its own in the kernel (TCP) tells
// of it, and how it ends. Outlives the tunnel harmlessly: once the transport
// is closed it reports nothing and does nothing.
// Thread-safety: every member may be called from any thread.
class TransportControl {
 public:
  virtual ~TransportControl() = default;
  // Data waits to get through while the transport's retransmission timer
  // keeps backing off: after an outage the next try may be seconds away.
  virtual bool stuck() const = 0;
  // Closing the transport resets it from now on, so the far end drops it at
  // once instead of after the data still queued behind a back-off.
  virtual void reset_on_close() = 0;
};

// One established transport. Dropping both halves closes it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Hands out both halves; a second call is fatal.
  virtual std::pair<StreamPtr, SinkPtr> split() = 0;
  virtual std::optional<TunnelInfo> info() const = 0;
  // None for transports without one.
  virtual std::shared_ptr<TransportControl> control() const { return nullptr; }
  // For the accepting side to call once the far end has authenticated (its
  // server handshake finished): a listener that holds connections of
  // unproven senders to a small share then counts this one as established.
  // Empty where the transport makes no such difference.
  virtual std::function<void()> authenticated_hook() const { return {}; }
};
using TunnelPtr = std::unique_ptr<Tunnel>;

// The general tunnel object: holds a stream and a sink until they are split,
// and optionally a value that lives as long as the wrapper.
class TunnelWrapper : public Tunnel {
 public:
  TunnelWrapper(StreamPtr stream, SinkPtr sink, std::optional<TunnelInfo> info,
                std::shared_ptr<void> associated = nullptr, std::shared_ptr<TransportControl> control = nullptr)
      : info_(std::move(info)), control_(std::move(control)), stream_(std::move(stream)), sink_(std::move(sink)),
        associated_(std::move(associated)) {}
  std::pair<StreamPtr, SinkPtr> split() override;
  std::optional<TunnelInfo> info() const override { return info_; }
  std::shared_ptr<TransportControl> control() const override { return control_; }

 private:
  std::optional<TunnelInfo> info_;
  std::shared_ptr<TransportControl> control_;
  StreamPtr stream_;
  SinkPtr sink_;
  std::shared_ptr<void> associated_;
};

class TunnelConnCounter {
 public:
  virtual ~TunnelConnCounter() = default;
  virtual std::string debug_string() const = 0;
  // Connections the listener holds now; none when it does not count.
  virtual std::optional<uint32_t> get() const = 0;
};

class TunnelListener {
 public:
  virtual ~TunnelListener() = default;
  virtual asio::awaitable<TunnelResult<void>> listen() = 0;
  // Calling it before a successful listen is fatal.
  virtual asio::awaitable<TunnelResult<TunnelPtr>> accept() = 0;
  virtual Url local_url() const = 0;
  // Default: a counter named FakeTunnelConnCounter that reports nothing.
  virtual std::shared_ptr<TunnelConnCounter> get_conn_counter() const;
  // TunnelListener { local_url: ... }
  std::string debug_string() const;
};

class TunnelConnector {
 public:
  virtual ~TunnelConnector() = default;
  virtual asio::awaitable<TunnelResult<TunnelPtr>> connect() = 0;
  virtual Url remote_url() const = 0;
  virtual void set_bind_addrs(std::vector<SocketAddr>) {}
  virtual void set_ip_version(IpVersion) {}
  virtual void set_resolved_addr(SocketAddr) {}
  // TunnelConnector { remote_url: ... }
  std::string debug_string() const;
};

enum class TunnelScheme : uint8_t { Tcp = 0, Udp = 1, Quic = 2, Http = 3, Https = 4, Ring = 5, Txt = 6, Srv = 7 };
std::string_view to_string(TunnelScheme s);
// The scheme kind, or "Invalid Url: <url>" for any other scheme.
Result<TunnelScheme> tunnel_scheme_from_url(const Url& url);

// "<scheme>://<addr>"; a text that is an IP socket address becomes a URL with
// that host (bracketed for IPv6) and port. Fatal when no URL can be built.
Url build_url_from_socket_addr(std::string_view addr, std::string_view scheme);

}  // namespace tessarin::tunnel

template <>
struct fmt::formatter<tessarin::tunnel::TunnelError> : fmt::formatter<std::string_view> {
  auto format(const tessarin::tunnel::TunnelError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
