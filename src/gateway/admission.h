// Whether a proxy may open a socket or connection toward a destination on a
// peer's behalf. Run once per new flow, before anything is opened.
//
// Refused, in this order:
//   1. addresses that are never a host of a proxied network: 0.0.0.0/8,
//      loopback, link-local, multicast, the limited broadcast, and the
//      directed broadcast of the proxied network the destination lies in;
//   2. destinations outside every proxied (or mapped) network, unless the
//      packet asked for the exit route and this node is an exit node, or the
//      destination is the node's own virtual address on a node that answers
//      for it (no adapter);
//   3. for TCP and UDP: the node itself (its virtual address or any address
//      of its interfaces): a service port of the node (tunnel listeners,
//      protected ports) always, any other port unless allow-listed. A proxied
//      flow never reaches the node's own services by default.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include <boost/asio/ip/network_v4.hpp>

namespace tessarin::gateway {

namespace ip = boost::asio::ip;

enum class Refusal : uint8_t {
  ForbiddenAddress,  // loopback, unspecified, multicast, broadcast, link-local
  NotProxied,        // outside the proxied networks and no exit route
  OwnAddress,        // the node itself on a port not allow-listed
  ServicePort,       // the node itself on one of its service ports
};
inline constexpr size_t kRefusalCount = 4;
std::string_view to_string(Refusal r);

enum class Transport : uint8_t { Tcp, Udp, Icmp };

struct AdmissionRequest {
  ip::address_v4 dst;            // the real destination
  std::optional<uint16_t> port;  // none for ICMP
  Transport transport = Transport::Tcp;
  // The real network the destination was found in (mapped or not).
  std::optional<ip::network_v4> proxied;
  bool exit_route = false;     // flag 0x04, honoured (this node is an exit node)
  bool own_address = false;    // the node answers for its own virtual address (no adapter)
};

// What the check reads of the node.
class AdmissionHost {
 public:
  virtual ~AdmissionHost() = default;
  virtual bool is_own_virtual(ip::address_v4 a) const = 0;
  // An address of one of the node's interfaces (it can bind to it).
  virtual bool is_host_address(ip::address_v4 a) const = 0;
  virtual bool is_service_port(uint16_t port, bool udp) const = 0;
};

// Ports of the node itself that proxied flows may reach (on 127.0.0.1);
// empty by default.
struct OwnPortAllowList {
  std::set<uint16_t> tcp;
  std::set<uint16_t> udp;
};

std::optional<Refusal> check_admission(const AdmissionRequest& req, const AdmissionHost& host,
                                       const OwnPortAllowList& allow);

// An address of class 1 above (without the proxied network's broadcast).
bool is_forbidden_address(ip::address_v4 a);

}  // namespace tessarin::gateway
