// What the adapter needs of the mesh, kept narrow so that the packet hub can
// implement it: send an IP packet from the host into the mesh, the outbox
// where the mesh delivers packets to the host, and what the peers announce.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/error.h"
#include "nic/adapter_outbox.h"
#include "nic/dhcp_select.h"
#include "tunnel/packet/packet.h"

namespace tessarin::nic {

using Ipv4Cidr = boost::asio::ip::network_v4;
using CidrSet = std::set<Ipv4Cidr, InetLess>;
using Ipv6Cidr = boost::asio::ip::network_v6;

// By address bytes, most significant first, then by prefix length.
struct Inet6Less {
  bool operator()(const Ipv6Cidr& a, const Ipv6Cidr& b) const {
    return std::pair(a.address().to_bytes(), a.prefix_length()) < std::pair(b.address().to_bytes(), b.prefix_length());
  }
};
using Ipv6CidrSet = std::set<Ipv6Cidr, Inet6Less>;

class MeshPort {
 public:
  virtual ~MeshPort() = default;
  // Routes one packet (type NIC, the IP packet as payload) into the mesh.
  // `from_own_address` tells that the source is one of this node's addresses.
  virtual boost::asio::awaitable<Result<void>> send_ip_packet(tunnel::ZCPacket packet,
                                                              boost::asio::ip::address dst,
                                                              bool from_own_address) = 0;
  // Whether a TCP super-packet for `dst` can cross the mesh whole (the far
  // adapter re-segments it); otherwise the adapter cuts it into packets.
  virtual bool carries_whole(const boost::asio::ip::address& /*dst*/) { return false; }
  // Sends a super-packet whole: the IP packet as payload, followed by its
  // 10-byte offload header (little-endian).
  virtual boost::asio::awaitable<Result<void>> send_super_packet(tunnel::ZCPacket /*packet*/,
                                                                 boost::asio::ip::address /*dst*/,
                                                                 bool /*from_own_address*/) {
    co_return make_error("super-packets are not carried");
  }
  // Where the mesh delivers the packets for the host (each with its IP
  // packet at its payload offset): the adapter's writer drains it, and
  // attaches the adapter for direct writes while it runs. Closed once the
  // mesh side is.
  virtual std::shared_ptr<AdapterOutbox> adapter_outbox() = 0;
};

class MeshView {
 public:
  virtual ~MeshView() = default;
  // The virtual IPv4 addresses that the peers' routes carry; none while no
  // peer route is known at all (routes without an address give an empty set).
  virtual std::optional<InetSet> peer_ipv4_addresses() = 0;
  // The IPv4 subnets that peers proxy (or the configured routes).
  virtual CidrSet proxy_cidrs() = 0;
  // The remote addresses the node's live connections run over, as resolved.
  virtual std::vector<boost::asio::ip::address> underlay_addresses() { return {}; }
  // The public IPv6 address this node holds on lease; none without a lease.
  virtual std::optional<Ipv6Cidr> public_ipv6_addr() { return std::nullopt; }
  // The other lease holders' addresses, to be routed into the adapter.
  virtual Ipv6CidrSet public_ipv6_routes() { return {}; }
};

}  // namespace tessarin::nic
