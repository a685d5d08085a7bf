// Whether a packet from a peer is for this node's proxies, and where it
// really goes: into a proxied (or mapped) network, out through this node as
// an exit node, or to the node itself on a node without an adapter.
#pragma once

#include <optional>

#include "gateway/cidr_set.h"
#include "gateway/host.h"
#include "tunnel/packet/packet.h"

namespace tessarin::gateway {

struct Target {
  ip::address_v4 addressed;  // the destination as the client wrote it
  ip::address_v4 real;       // where the proxy sends it
  std::optional<ip::network_v4> proxied;
  bool exit_route = false;
  bool own_address = false;

  AdmissionRequest request(std::optional<uint16_t> port, Transport t) const {
    return AdmissionRequest{.dst = real, .port = port, .transport = t, .proxied = proxied,
                            .exit_route = exit_route, .own_address = own_address};
  }
};

// A Data packet (or a TCP super-packet) without `no_proxy` whose
// destination is proxied, asks for the exit route of an exit node, or is the
// own address of a node without an adapter. Flag 0x04 counts only when this
// node is an exit node.
inline std::optional<Target> classify(const CidrSet& cidrs, const GatewayHost& host,
                                      const tunnel::PeerManagerHeaderView& hdr, ip::address_v4 dst) {
  const auto type = hdr.packet_type();
  if (!tunnel::is_ip_data(type) || hdr.is_no_proxy()) return std::nullopt;
  Target t{.addressed = dst, .real = dst, .proxied = std::nullopt, .exit_route = false, .own_address = false};
  if (auto m = cidrs.match(dst)) {
    t.real = m->real;
    t.proxied = m->network;
    return t;
  }
  if (hdr.is_exit_node() && host.exit_node()) {
    t.exit_route = true;
    return t;
  }
  if (host.no_tun()) {
    if (auto own = host.virtual_ipv4(); own && own->address() == dst) {
      t.own_address = true;
      return t;
    }
  }
  return std::nullopt;
}

// The proxies look at peer packets at all only with something to proxy.
inline bool proxies_active(const CidrSet& cidrs, const GatewayHost& host) {
  return !cidrs.is_empty() || host.exit_node() || host.no_tun();
}

}  // namespace tessarin::gateway
