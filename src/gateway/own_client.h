// Connections of a stream proxy's destination side to a service on the
// node's own virtual address that the service sees from the stream's client
// (the sending peer's address), as it sees the peer's plain TCP through the
// adapter. The node's socket connects from its own address to the client's
// address, so its segments leave through the adapter; on the NIC side they
// are rewritten to come from the client toward the service and sent back to
// the node itself, which writes them into the adapter. The service's replies
// to the client are rewritten the other way. Both directions so cross the
// adapter and its firewall as the peer's own packets would.
//
// A pair's translation stays a while after its connection closed, so that
// the last segments of the close do not leak to the peer.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/clock.h"
#include "base/error.h"
#include "peers/hub/packet_pipeline.h"
#include "tunnel/packet/packet.h"

namespace tessarin::gateway {

namespace ip = boost::asio::ip;

class OwnAddressClients;

// Keeps a pair's translation while the connection lives; on release the
// translation lingers, then goes.
class OwnClientLease {
 public:
  OwnClientLease() = default;
  OwnClientLease(std::weak_ptr<OwnAddressClients> owner, uint16_t local_port)
      : owner_(std::move(owner)), local_port_(local_port) {}
  OwnClientLease(OwnClientLease&& o) noexcept
      : owner_(std::exchange(o.owner_, {})), local_port_(o.local_port_) {}
  OwnClientLease& operator=(OwnClientLease&& o) noexcept;
  ~OwnClientLease();

 private:
  std::weak_ptr<OwnAddressClients> owner_;
  uint16_t local_port_ = 0;
};

struct OwnClientConnection {
  ip::tcp::socket socket;
  OwnClientLease lease;
};

class OwnAddressClients final : public peers::NicPacketFilter,
                                public std::enable_shared_from_this<OwnAddressClients> {
 public:
  // Registers this filter on the NIC side of the node's packet hub.
  using Attach = std::function<boost::asio::awaitable<void>(std::shared_ptr<peers::NicPacketFilter>)>;
  static constexpr auto kLinger = std::chrono::seconds(60);
  static constexpr auto kConnectTimeout = std::chrono::seconds(10);

  OwnAddressClients(uint32_t my_peer_id, std::shared_ptr<async::Clock> clock, Attach attach);

  // A connection from `own` (the node's virtual address) to its `port` that
  // the service there sees from `client`. Fails when the client's pair is in
  // use or the connection is not answered.
  boost::asio::awaitable<Result<OwnClientConnection>> connect(ip::address_v4 own, uint16_t port,
                                                              ip::tcp::endpoint client);

  // The NIC-side rewrite; the filter is attached on the first connect, after
  // the proxies' own filters, so that it sees the pairs' segments first.
  boost::asio::awaitable<bool> try_process_packet_from_nic(tunnel::ZCPacket& packet) override;
  // The decision without I/O: true when the packet was a pair's and now goes
  // to the node itself.
  bool process(tunnel::ZCPacket& packet);

  // Makes room for a pair by hand (tests): the socket bound to `local_port`
  // on `own` talks to `client` as the client of `own`:`port`.
  void add_pair(ip::address_v4 own, uint16_t local_port, ip::tcp::endpoint client, uint16_t port);
  void release(uint16_t local_port);
  size_t pairs() const;

 private:
  struct Pair {
    uint32_t own = 0;
    uint16_t local_port = 0;  // the node's socket, on `own`
    uint32_t client = 0;
    uint16_t client_port = 0;
    uint16_t service_port = 0;
    std::optional<async::TimePoint> released;
  };
  // The service's side of a pair: client address, client port, service port.
  using ClientKey = std::tuple<uint32_t, uint16_t, uint16_t>;

  Result<void> add_locked(const Pair& p);
  void sweep_locked();

  const uint32_t my_peer_id_;
  const std::shared_ptr<async::Clock> clock_;
  const Attach attach_;
  static constexpr int kDetached = 0, kAttaching = 1, kAttached = 2;
  std::atomic<int> attach_state_{kDetached};
  mutable std::mutex mu_;
  std::unordered_map<uint16_t, Pair> by_local_;  // guarded by mu_
  std::map<ClientKey, uint16_t> by_client_;      // guarded by mu_; the pair's local port
  std::atomic<size_t> count_{0};                 // by_local_.size(), read without the lock
};

}  // namespace tessarin::gateway
