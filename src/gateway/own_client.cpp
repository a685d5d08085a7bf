#include "gateway/own_client.h"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/timeout.h"
#include "base/log.h"
#include "gateway/ipv4.h"
#include "tunnel/keep_alive.h"

TESSARIN_LOGGER("tessarin::gateway::own_client")

namespace tessarin::gateway {

namespace asio = boost::asio;

OwnClientLease& OwnClientLease::operator=(OwnClientLease&& o) noexcept {
  if (this != &o) {
    if (auto owner = owner_.lock()) owner->release(local_port_);
    owner_ = std::exchange(o.owner_, {});
    local_port_ = o.local_port_;
  }
  return *this;
}

OwnClientLease::~OwnClientLease() {
  if (auto owner = owner_.lock()) owner->release(local_port_);
}

OwnAddressClients::OwnAddressClients(uint32_t my_peer_id, std::shared_ptr<async::Clock> clock, Attach attach)
    : my_peer_id_(my_peer_id), clock_(std::move(clock)), attach_(std::move(attach)) {}

Result<void> OwnAddressClients::add_locked(const Pair& p) {
  const ClientKey key{p.client, p.client_port, p.service_port};
  if (auto it = by_client_.find(key); it != by_client_.end()) {
    // A lingering pair gives way to a new connection of the same client.
    auto old = by_local_.find(it->second);
    if (old != by_local_.end() && !old->second.released) return make_error("the client's port is in use");
    if (old != by_local_.end()) by_local_.erase(old);
    by_client_.erase(it);
  }
  if (auto old = by_local_.find(p.local_port); old != by_local_.end()) {
    by_client_.erase(ClientKey{old->second.client, old->second.client_port, old->second.service_port});
    by_local_.erase(old);
  }
  by_local_.emplace(p.local_port, p);
  by_client_.emplace(key, p.local_port);
  count_.store(by_local_.size(), std::memory_order_relaxed);
  return {};
}

void OwnAddressClients::sweep_locked() {
  const auto now = clock_->now();
  std::erase_if(by_local_, [&](const auto& kv) {
    const auto& p = kv.second;
    if (!p.released || now - *p.released < kLinger) return false;
    by_client_.erase(ClientKey{p.client, p.client_port, p.service_port});
    return true;
  });
  count_.store(by_local_.size(), std::memory_order_relaxed);
}

void OwnAddressClients::add_pair(ip::address_v4 own, uint16_t local_port, ip::tcp::endpoint client, uint16_t port) {
  std::lock_guard lock(mu_);
  (void)add_locked(Pair{.own = own.to_uint(), .local_port = local_port, .client = client.address().to_v4().to_uint(),
                        .client_port = client.port(), .service_port = port, .released = std::nullopt});
}

void OwnAddressClients::release(uint16_t local_port) {
  std::lock_guard lock(mu_);
  if (auto it = by_local_.find(local_port); it != by_local_.end() && !it->second.released) {
    it->second.released = clock_->now();
  }
}

size_t OwnAddressClients::pairs() const {
  std::lock_guard lock(mu_);
  return by_local_.size();
}

asio::awaitable<Result<OwnClientConnection>> OwnAddressClients::connect(ip::address_v4 own, uint16_t port,
                                                                        ip::tcp::endpoint client) {
  if (!client.address().is_v4()) co_return make_error("the client of a stream to the node itself must be ipv4");
  if (attach_) {
    // Once, before the first pair's segments: a second stream waits for the
    // first one's registration rather than sending them past the filter.
    int expected = kDetached;
    if (attach_state_.compare_exchange_strong(expected, kAttaching)) {
      co_await attach_(shared_from_this());
      attach_state_.store(kAttached);
    }
    while (attach_state_.load() != kAttached) co_await clock_->sleep_for(std::chrono::milliseconds(5));
  }
  const auto where = fmt::format("{}:{} as {}:{}", own.to_string(), port, client.address().to_string(), client.port());
  ip::tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  s.open(ip::tcp::v4(), ec);
  if (!ec) s.bind(ip::tcp::endpoint(own, 0), ec);
  const uint16_t local_port = ec ? 0 : s.local_endpoint(ec).port();
  if (ec) co_return std::unexpected(Error(ec.message()).context("connect to " + where + " failed"));
  {
    std::lock_guard lock(mu_);
    sweep_locked();
    auto added = add_locked(Pair{.own = own.to_uint(), .local_port = local_port,
                                 .client = client.address().to_v4().to_uint(), .client_port = client.port(),
                                 .service_port = port, .released = std::nullopt});
    if (!added) co_return std::unexpected(std::move(added.error()).context("connect to " + where + " failed"));
  }
  OwnClientLease lease(weak_from_this(), local_port);
  // Toward the client's address at the service's port: the segments leave
  // through the adapter, where process() turns them around.
  const ip::tcp::endpoint via(client.address(), port);
  auto op = [&]() -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code e;
    co_await s.async_connect(via, asio::redirect_error(asio::use_awaitable, e));
    co_return e;
  };
  auto r = co_await async::with_timeout(*clock_, op(), kConnectTimeout);
  if (!r) co_return std::unexpected(Error("timed out").context("connect to " + where + " failed"));
  if (*r) co_return std::unexpected(Error(r->message()).context("connect to " + where + " failed"));
  if (auto k = tunnel::set_proxy_keep_alive(s.native_handle()); !k) {
    co_return std::unexpected(Error(k.error().message()).context("keep-alive: " + where));
  }
  s.set_option(ip::tcp::no_delay(true), ec);
  logger().debug("connected to {}", where);
  co_return OwnClientConnection{std::move(s), std::move(lease)};
}

asio::awaitable<bool> OwnAddressClients::try_process_packet_from_nic(tunnel::ZCPacket& packet) {
  co_return process(packet);
}

// The node's socket toward the client becomes the client toward the
// service; the service toward the client becomes the client's reply to the
// node's socket. Either way the packet goes to the node itself, marked so
// that no proxy takes it, and reaches the adapter.
bool OwnAddressClients::process(tunnel::ZCPacket& packet) {
  if (count_.load(std::memory_order_relaxed) == 0) return false;
  const auto hdr = packet.try_peer_manager_header();
  if (!hdr) return false;
  const auto type = hdr->packet_type();
  const bool super = type == uint8_t(tunnel::PacketType::DataGso);
  if (!tunnel::is_ip_data(type)) return false;
  auto payload = packet.mut_payload();
  const auto seg = parse_tcp(payload);
  if (!seg) return false;
  TcpRewrite rw{.src = {}, .dst = {}, .sport = {}, .dport = {}, .partial = super};
  {
    std::lock_guard lock(mu_);
    if (auto it = by_local_.find(seg->sport); it != by_local_.end() && it->second.own == seg->src.to_uint() &&
                                               it->second.client == seg->dst.to_uint() &&
                                               it->second.service_port == seg->dport) {
      const auto& p = it->second;
      rw.src = seg->dst;
      rw.sport = p.client_port;
      rw.dst = seg->src;
      rw.dport = p.service_port;
    } else if (auto c = by_client_.find(ClientKey{seg->dst.to_uint(), seg->dport, seg->sport}); c != by_client_.end()) {
      const auto& p = by_local_.at(c->second);
      if (p.own != seg->src.to_uint()) return false;
      rw.src = seg->dst;
      rw.sport = p.service_port;
      rw.dst = seg->src;
      rw.dport = p.local_port;
    } else {
      return false;
    }
  }
  rewrite_tcp(payload, *seg, rw);
  auto h = packet.mut_peer_manager_header();
  h->set_to_peer_id(my_peer_id_);
  h->set_no_proxy(true);
  return true;
}

}  // namespace tessarin::gateway
