// The routes of the proxied subnets on the adapter: what the updater wants,
// what it has installed, and which subnets are never routed into the mesh.
//
// Thread-safety: one task owns a table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/if_addrs.h"
#include "nic/mesh_port.h"
#include "node/events.h"
#include "platform/if_config.h"

namespace tessarin::nic {

// Subnets that a peer's announcement must not take over, since routing them
// into the adapter would cut the host off its own network or from the peers
// that carry the mesh itself.
struct ProxyRouteGuard {
  std::vector<Ipv4Cidr> connected;                            // the host's own subnets
  std::vector<boost::asio::ip::address_v4> underlay_peers;   // addresses the tunnels run over
  bool allow_unsafe = false;                                  // configured: install anyway
  // The remote addresses of the live connections, as resolved: peers and
  // relays given by host name, and addresses the direct connector found.
  // Asked on every round of checks; may be empty.
  std::function<std::vector<boost::asio::ip::address>()> live_underlay;
};

// The IPv4 subnets of the host's interfaces, loopback and `skip_interface`
// (the adapter) left out.
std::vector<Ipv4Cidr> connected_subnets(const std::vector<IfAddr>& addrs, const std::string& skip_interface);

enum class UnsafeRoute { None, DefaultRoute, ConnectedSubnet, UnderlayPeer };
// `live` is what guard.live_underlay gave for this round of checks.
UnsafeRoute check_route(const Ipv4Cidr& cidr, const ProxyRouteGuard& guard,
                        const std::vector<boost::asio::ip::address>& live = {});

class ProxyRouteTable {
 public:
  ProxyRouteTable(platform::IfConfigurer& cfg, std::string interface_name, ProxyRouteGuard guard);

  // Applies an announced change: removals first, then additions; then every
  // wanted route that is not installed yet (an earlier failure) is tried again.
  void apply(const std::vector<Ipv4Cidr>& added, const std::vector<Ipv4Cidr>& removed);
  // Makes the wanted set exactly `wanted`.
  void sync(const CidrSet& wanted);
  // Checks the installed and wanted routes again, after the connections
  // (and so the underlay addresses) changed.
  void recheck() { reconcile(); }

  const CidrSet& installed() const { return installed_; }
  const CidrSet& wanted() const { return wanted_; }
  void set_guard(ProxyRouteGuard guard) { guard_ = std::move(guard); }

 private:
  void reconcile();

  platform::IfConfigurer& cfg_;
  std::string name_;
  ProxyRouteGuard guard_;
  CidrSet wanted_;
  CidrSet installed_;  // routes whose addition succeeded
};

// Follows the node's events: installs the wanted set at start, applies each
// ProxyCidrsUpdated, checks again when a connection comes or goes, re-reads
// the whole set when it fell behind; ends when the bus closes.
boost::asio::awaitable<void> run_proxy_cidrs_route_updater(node::EventBusReceiver rx, MeshView& mesh,
                                                           ProxyRouteTable& table);

}  // namespace tessarin::nic
