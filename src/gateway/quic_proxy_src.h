// Source side of the QUIC proxy: the connector that carries the flows this
// node's QUIC instance of the TCP proxy accepted to the node owning their
// destination, one bidirectional stream per flow over one cached QUIC
// connection per destination node.
//
// Thread-safety: every member may be called from any thread; any number of
// flows connect at once over one connector.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "async/notifier.h"
#include "base/time_source.h"
#include "gateway/proxy_stream.h"
#include "gateway/wrapped_proxy.h"
#include "tunnel/quic/endpoint.h"

namespace tessarin::gateway {

// Connections to destination nodes by peer id: at most `capacity`, each
// dropped after `idle` without use (a use renews it). Concurrent loads of one
// peer are coalesced: the others wait for the first one's outcome. Dropping
// an entry drops only the cache's handle; streams in use keep their
// connection.
class QuicConnCache {
 public:
  using Loader = std::function<boost::asio::awaitable<Result<tunnel::quic::Connection>>()>;

  QuicConnCache(std::shared_ptr<const TimeSource> clock, size_t capacity, async::Duration idle)
      : clock_(std::move(clock)), capacity_(capacity), idle_(idle) {}

  std::optional<tunnel::quic::Connection> get(uint32_t peer);
  void invalidate(uint32_t peer);
  // The cached connection, or the outcome of `load` (run by one caller per
  // peer at a time); a failed load caches nothing.
  boost::asio::awaitable<Result<tunnel::quic::Connection>> get_or_load(uint32_t peer, Loader load);
  size_t size() const;

 private:
  struct Entry {
    tunnel::quic::Connection conn;
    async::TimePoint used;
  };
  struct Pending {
    async::Notifier done;
    std::optional<Result<tunnel::quic::Connection>> result;  // guarded by the cache's mu_
  };
  std::optional<tunnel::quic::Connection> get_locked(uint32_t peer, async::TimePoint now);
  void insert_locked(uint32_t peer, tunnel::quic::Connection c, async::TimePoint now);

  const std::shared_ptr<const TimeSource> clock_;
  const size_t capacity_;
  const async::Duration idle_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, Entry> entries_;                     // guarded by mu_
  std::unordered_map<uint32_t, std::shared_ptr<Pending>> loading_;  // guarded by mu_
};

class QuicDstConnector final : public DstConnector {
 public:
  static constexpr size_t kCacheCapacity = 255;
  static constexpr auto kCacheIdle = std::chrono::seconds(600);
  static constexpr auto kAttemptInterval = std::chrono::milliseconds(200);
  static constexpr size_t kAttempts = 5;

  QuicDstConnector(boost::asio::any_io_executor ex, std::shared_ptr<async::Clock> clock,
                   tunnel::quic::Endpoint endpoint, std::shared_ptr<const WrappedPeerView> view);

  pb::api::instance::TcpProxyEntryTransportType transport_type() const override;
  std::string_view label() const override { return "QUIC"; }
  tunnel::PacketType diverted_type() const override { return tunnel::PacketType::DataWithQuicSrcModified; }
  boost::asio::awaitable<Result<std::unique_ptr<ProxyStream>>> connect(ip::tcp::endpoint src,
                                                                      ip::tcp::endpoint nat_dst) override;

  QuicConnCache& cache() { return cache_; }
  // A new connection to `peer`, replacing the cached one.
  boost::asio::awaitable<Result<tunnel::quic::Connection>> refresh_conn(uint32_t peer);
  // One attempt.
  boost::asio::awaitable<Result<tunnel::quic::Connection>> dial(uint32_t peer);

 private:
  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<async::Clock> clock_;
  const tunnel::quic::Endpoint endpoint_;
  const std::shared_ptr<const WrappedPeerView> view_;
  QuicConnCache cache_;
};

}  // namespace tessarin::gateway
