// The broadcast relay's packet logic: which host addresses count as physical,
// and the rewrite of a captured UDP broadcast so that it looks sent by this
// node on the virtual network. No I/O; the bytes come from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include "base/if_addrs.h"

namespace tessarin::nic {

namespace ip = boost::asio::ip;

// One usable IPv4 address of a physical interface.
struct PhysicalInterface {
  std::string name;
  ip::address_v4 addr;
  ip::address_v4 directed_broadcast;  // addr with every host bit set
  bool operator==(const PhysicalInterface& o) const {
    return addr == o.addr && directed_broadcast == o.directed_broadcast;
  }
};

// 0.0.0.0, 127.0.0.0/8, 224.0.0.0/4 and 255.255.255.255.
bool is_special_ipv4(ip::address_v4 a);

// The host's IPv4 addresses that can send broadcasts, in list order, without
// duplicates: not loopback, not the adapter `skip_interface`, not the virtual
// address, with a contiguous mask shorter than /31, not special.
std::vector<PhysicalInterface> select_physical_interfaces(const std::vector<IfAddr>& addrs,
                                                          ip::address_v4 virtual_ipv4,
                                                          const std::string& skip_interface);

struct UdpPacketSummary {
  uint16_t ip_len = 0;
  uint16_t udp_len = 0;
  uint16_t payload_len = 0;
  ip::address_v4 src, dst;
  uint16_t src_port = 0, dst_port = 0;
};

// Reads the summary of a well-formed IPv4 UDP packet (fragments included);
// none for anything else.
std::optional<UdpPacketSummary> describe_udp_packet(std::span<const uint8_t> packet);

struct BroadcastRewrite {
  size_t length;       // the IP total length: bytes of the capture to keep
  ip::address_v4 dst;  // the new destination
};

// Decides on a captured packet: a directed broadcast of a physical subnet
// goes to the virtual network's broadcast address; the limited broadcast and
// multicast keep their destination. None (drop) for anything that is not an
// unfragmented UDP broadcast from a physical address.
std::optional<BroadcastRewrite> check_broadcast_packet(std::span<const uint8_t> captured,
                                                       const std::vector<PhysicalInterface>& physical,
                                                       ip::network_v4 virtual_ipv4);

// Rewrites the first `length` bytes of a packet that passed the check, in
// place: source := `src`, destination := `dst`, both checksums recomputed.
void rewrite_broadcast_packet(std::span<uint8_t> packet, ip::address_v4 src, ip::address_v4 dst);

}  // namespace tessarin::nic
