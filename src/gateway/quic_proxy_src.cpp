#include "gateway/quic_proxy_src.h"

#include "base/log.h"
#include "gateway/quic_proxy_stream.h"
#include "gateway/quic_socket.h"
#include "gateway/quic_stream_header.h"
#include "gateway/race_staggered.h"

TESSARIN_LOGGER("tessarin::gateway::quic_proxy")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::gateway {

namespace asio = boost::asio;
using tunnel::quic::Connection;

std::optional<Connection> QuicConnCache::get_locked(uint32_t peer, async::TimePoint now) {
  auto it = entries_.find(peer);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.used > idle_) {
    entries_.erase(it);
    return std::nullopt;
  }
  it->second.used = now;
  return it->second.conn;
}

void QuicConnCache::insert_locked(uint32_t peer, Connection c, async::TimePoint now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.used > idle_; });
  if (!entries_.contains(peer) && entries_.size() >= capacity_) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    entries_.erase(oldest);
  }
  entries_[peer] = Entry{std::move(c), now};
}

std::optional<Connection> QuicConnCache::get(uint32_t peer) {
  std::lock_guard lock(mu_);
  return get_locked(peer, clock_->now());
}

void QuicConnCache::invalidate(uint32_t peer) {
  Connection gone;  // released outside the lock
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(peer); it != entries_.end()) {
    gone = std::move(it->second.conn);
    entries_.erase(it);
  }
}

size_t QuicConnCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

asio::awaitable<Result<Connection>> QuicConnCache::get_or_load(uint32_t peer, Loader load) {
  for (;;) {
    std::shared_ptr<Pending> wait_for;
    std::shared_ptr<Pending> mine;
    {
      std::lock_guard lock(mu_);
      if (auto c = get_locked(peer, clock_->now())) co_return *c;
      if (auto it = loading_.find(peer); it != loading_.end()) {
        wait_for = it->second;
      } else {
        mine = std::make_shared<Pending>();
        loading_[peer] = mine;
      }
    }
    if (wait_for) {
      co_await wait_for->done.notified();
      wait_for->done.notify_one();  // on to the next waiter
      std::lock_guard lock(mu_);
      // None: the loader was cancelled; try again (maybe as the loader).
      if (wait_for->result) co_return *wait_for->result;
      continue;
    }
    // Whatever happens to this task, the waiters are released.
    struct Release {
      QuicConnCache& cache;
      uint32_t peer;
      std::shared_ptr<Pending> p;
      ~Release() {
        {
          std::lock_guard lock(cache.mu_);
          if (auto it = cache.loading_.find(peer); it != cache.loading_.end() && it->second == p)
            cache.loading_.erase(it);
        }
        p->done.notify_one();
      }
    } release{*this, peer, mine};
    auto r = co_await load();
    std::lock_guard lock(mu_);
    if (r) insert_locked(peer, *r, clock_->now());
    mine->result = r;
    co_return r;
  }
}

QuicDstConnector::QuicDstConnector(asio::any_io_executor ex, std::shared_ptr<async::Clock> clock,
                                   tunnel::quic::Endpoint endpoint, std::shared_ptr<const WrappedPeerView> view)
    : ex_(std::move(ex)), clock_(std::move(clock)), endpoint_(std::move(endpoint)), view_(std::move(view)),
      cache_(clock_, kCacheCapacity, kCacheIdle) {}

pb::api::instance::TcpProxyEntryTransportType QuicDstConnector::transport_type() const {
  return pb::api::instance::TcpProxyEntryTransportType::Quic;
}

asio::awaitable<Result<Connection>> QuicDstConnector::dial(uint32_t peer) {
  auto conn = endpoint_.connect(quic_peer_addr(peer, kQuicSrcPort), "");
  if (!conn) co_return std::unexpected(std::move(conn.error().error).context("failed to create connection"));
  if (auto up = co_await conn->established(); !up)
    co_return std::unexpected(std::move(up.error()).context("connection failed"));
  co_return std::move(*conn);
}

asio::awaitable<Result<Connection>> QuicDstConnector::refresh_conn(uint32_t peer) {
  cache_.invalidate(peer);
  auto r = co_await cache_.get_or_load(peer, [this, peer]() -> asio::awaitable<Result<Connection>> {
    auto won = co_await race_staggered<Connection>(ex_, clock_, kAttemptInterval, kAttempts,
                                                   [this, peer](size_t) { return dial(peer); });
    if (won) co_return std::move(*won);
    std::string causes;
    for (const auto& e : won.error()) causes += (causes.empty() ? "" : "; ") + e.full_text();
    co_return std::unexpected(Error(causes).context("failed to connect to peer"));
  });
  co_return r;
}

asio::awaitable<Result<std::unique_ptr<ProxyStream>>> QuicDstConnector::connect(ip::tcp::endpoint src,
                                                                               ip::tcp::endpoint nat_dst) {
  if (!nat_dst.address().is_v4()) co_return make_error("ipv6 is not supported");
  const auto dst_peer = view_->owner_of(nat_dst.address().to_v4());
  if (!dst_peer) {
    co_return make_error(fmt::format("no peer found for nat dst: {}:{}", nat_dst.address().to_string(),
                                     nat_dst.port()));
  }
  logger().trace("quic nat nat_dst={}:{} dst_peer={}", nat_dst.address().to_string(), nat_dst.port(), *dst_peer);
  const auto header = encode_stream_header(src, nat_dst);

  Connection conn;
  bool from_cache = false;
  if (auto cached = cache_.get(*dst_peer); cached && !cached->is_closed()) {
    conn = std::move(*cached);
    from_cache = true;
  } else {
    auto fresh = co_await refresh_conn(*dst_peer);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    conn = std::move(*fresh);
  }
  for (;;) {
    auto opened = conn.open_bi();
    Result<void> written;
    std::unique_ptr<QuicProxyStream> stream;
    if (opened) {
      stream = std::make_unique<QuicProxyStream>(std::move(*opened));
      written = co_await stream->write_all(header);
    }
    if (opened && written) co_return std::unique_ptr<ProxyStream>(std::move(stream));
    Error why = opened ? std::move(written.error()) : std::move(opened.error());
    // A cached connection that died under us (peer close, reset, idle
    // time-out) is replaced once; a failure on a live connection is not
    // the connection's fault and is not retried.
    if (from_cache && conn.is_closed()) {
      logger().debug("failed to open quic stream, retrying... error={}", why.full_text());
      auto fresh = co_await refresh_conn(*dst_peer);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      conn = std::move(*fresh);
      from_cache = false;
      continue;
    }
    cache_.invalidate(*dst_peer);
    co_return std::unexpected(std::move(why));
  }
}

}  // namespace tessarin::gateway
