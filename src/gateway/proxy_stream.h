// The byte streams a proxied TCP flow is copied between, and the connector
// that opens the far one. The subnet proxy's own flows end in kernel TCP
// sockets; a stream proxy (KCP, QUIC) hands its accepted flows to a
// connector that opens a stream to the node owning the destination.
//
// Thread-safety: a stream is driven by one task; one read and one write may
// be pending at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "pb/api_instance.pb.h"
#include "tunnel/packet/packet.h"

namespace tessarin::gateway {

namespace ip = boost::asio::ip;

class ProxyStream {
 public:
  virtual ~ProxyStream() = default;
  // Some bytes; 0 at the end of the stream.
  virtual boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) = 0;
  // All of `data`; a write that takes nothing fails ("write zero byte into
  // writer").
  virtual boost::asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) = 0;
  // Ends the sending half; reading goes on.
  virtual boost::asio::awaitable<Result<void>> shutdown_send() = 0;
};

// A connected kernel TCP socket.
class TcpSocketStream final : public ProxyStream {
 public:
  explicit TcpSocketStream(ip::tcp::socket s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override;
  boost::asio::awaitable<Result<void>> shutdown_send() override;
  ip::tcp::socket& socket() { return s_; }

 private:
  ip::tcp::socket s_;
};

// Where a TcpProxy instance sends the flows it accepted.
class DstConnector {
 public:
  virtual ~DstConnector() = default;
  // The transport of the instance's flows in its listing.
  virtual pb::api::instance::TcpProxyEntryTransportType transport_type() const = 0;
  // "KCP", "QUIC".
  virtual std::string_view label() const = 0;
  // The peer packet type a diverted flow's packets come back to this node
  // with (DataWithKcpSrcModified, DataWithQuicSrcModified).
  virtual tunnel::PacketType diverted_type() const = 0;
  // A stream to `nat_dst` carrying the flow of client `src`.
  virtual boost::asio::awaitable<Result<std::unique_ptr<ProxyStream>>> connect(ip::tcp::endpoint src,
                                                                              ip::tcp::endpoint nat_dst) = 0;
};

// Copies `from` into `to` until `from` ends, then shuts down `to`'s sending
// half. `on_chunk` (may be empty) sees the size of every chunk read. Bytes
// copied, or the first read, write or shutdown failure.
inline constexpr size_t kCopyBufferSize = 8192;
boost::asio::awaitable<Result<uint64_t>> copy_one_way(ProxyStream& from, ProxyStream& to,
                                                      const std::function<void(size_t)>& on_chunk = {});

struct CopyTotals {
  uint64_t a_to_b = 0;
  uint64_t b_to_a = 0;
};
// Both directions at once; succeeds when both ended, fails with the first
// failure of either.
boost::asio::awaitable<Result<CopyTotals>> copy_both_ways(ProxyStream& a, ProxyStream& b,
                                                          const std::function<void(size_t)>& on_a_chunk = {});

}  // namespace tessarin::gateway
