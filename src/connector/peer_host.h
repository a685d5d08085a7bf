// What the connectors ask of the node's peer manager and packet hub. The
// peer manager provides the connection side; the hub's parts (RPC to a
// peer, routes, p2p demand) come in as function objects until the hub is
// wired in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "async/clock.h"
#include "base/url.h"
#include "peers/conn/close_notifier.h"
#include "peers/core/core_error.h"
#include "peers/map/peer_map.h"
#include "peers/map/route_trait.h"
#include "rpc/client.h"
#include "tunnel/tunnel.h"

namespace tessarin::peers {
class PeerManager;
}

namespace tessarin::connector {

// Thread-safety: every member may be called from any task.
class ConnectorPeerHost {
 public:
  virtual ~ConnectorPeerHost() = default;
  virtual uint32_t my_peer_id() const = 0;
  // Client handshake on a dialled tunnel; the new peer's id and connection.
  virtual boost::asio::awaitable<peers::CoreResult<std::pair<uint32_t, peers::ConnId>>> add_client_tunnel(
      tunnel::TunnelPtr tunnel, std::optional<uint32_t> expected_peer_id, bool is_directly_connected) = 0;
  // A live connection this node dialled has this remote URL.
  virtual bool is_client_url_alive(const Url& url) const = 0;
  virtual bool has_direct_conn(uint32_t peer_id) const = 0;
  // NotFound when the peer or the connection is absent.
  virtual boost::asio::awaitable<peers::CoreResult<void>> close_peer_conn(uint32_t peer_id, peers::ConnId conn) = 0;
  // Every live connection this node dialled whose transport waits out a
  // retransmission back-off (TCP), with the URL it dialled and its peer.
  virtual std::vector<peers::StuckClientConn> stuck_client_conns() const { return {}; }
  // close_peer_conn with a reset of the transport, so the far end drops the
  // connection at once too.
  virtual boost::asio::awaitable<peers::CoreResult<void>> reset_peer_conn(uint32_t peer_id, peers::ConnId conn) {
    return close_peer_conn(peer_id, conn);
  }
  // Reachable peers with their announced feature flags.
  virtual std::vector<peers::RouteEntry> list_routes() const = 0;
  // When this node last wanted a direct path to the peer.
  virtual std::optional<async::TimePoint> p2p_demand(uint32_t peer_id) const = 0;
  // An RPC stub for `domain` on the peer; none while no RPC path exists.
  virtual std::optional<rpc::RpcClientStub> rpc_stub(uint32_t peer_id, const std::string& domain) = 0;
  // The version of the peer's route record, which rises when what it
  // announces changes (its addresses and listeners among it); none when the
  // route does not know the peer.
  virtual std::optional<uint32_t> peer_info_version(uint32_t peer_id) const {
    (void)peer_id;
    return std::nullopt;
  }
  // The remote addresses of the peer's open connections to this node: what
  // this node saw it use.
  virtual std::vector<boost::asio::ip::address> seen_addrs(uint32_t) const { return {}; }
};

// The hub's parts; an empty function answers empty.
struct HubHooks {
  std::function<std::vector<peers::RouteEntry>()> list_routes;
  std::function<std::optional<async::TimePoint>(uint32_t)> p2p_demand;
  std::function<std::optional<rpc::RpcClientStub>(uint32_t, const std::string&)> rpc_stub;
  std::function<std::optional<uint32_t>(uint32_t)> peer_info_version;
};

// Over the node's peer manager and the hub's hooks.
class PeerManagerHost final : public ConnectorPeerHost {
 public:
  PeerManagerHost(std::shared_ptr<peers::PeerManager> pm, HubHooks hooks) : pm_(std::move(pm)), hooks_(std::move(hooks)) {}

  uint32_t my_peer_id() const override;
  boost::asio::awaitable<peers::CoreResult<std::pair<uint32_t, peers::ConnId>>> add_client_tunnel(
      tunnel::TunnelPtr tunnel, std::optional<uint32_t> expected_peer_id, bool is_directly_connected) override;
  bool is_client_url_alive(const Url& url) const override;
  bool has_direct_conn(uint32_t peer_id) const override;
  boost::asio::awaitable<peers::CoreResult<void>> close_peer_conn(uint32_t peer_id, peers::ConnId conn) override;
  std::vector<peers::StuckClientConn> stuck_client_conns() const override;
  boost::asio::awaitable<peers::CoreResult<void>> reset_peer_conn(uint32_t peer_id, peers::ConnId conn) override;
  std::vector<peers::RouteEntry> list_routes() const override;
  std::optional<async::TimePoint> p2p_demand(uint32_t peer_id) const override;
  std::optional<rpc::RpcClientStub> rpc_stub(uint32_t peer_id, const std::string& domain) override;
  std::optional<uint32_t> peer_info_version(uint32_t peer_id) const override;
  std::vector<boost::asio::ip::address> seen_addrs(uint32_t peer_id) const override;

 private:
  std::shared_ptr<peers::PeerManager> pm_;
  HubHooks hooks_;
};

}  // namespace tessarin::connector
