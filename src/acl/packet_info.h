// What the rules look at in one IP packet: addresses, protocol, ports, size,
// and the groups of the sending and receiving peers. The parser takes bytes
// from the network and reads only what the lengths it checked allow.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "pb/acl.pb.h"

namespace tessarin::acl {

using pb::acl::Action;
using pb::acl::ChainType;
using pb::acl::Protocol;

// Group names a peer proved; shared so a packet's cache key copies no text.
using GroupList = std::shared_ptr<const std::vector<std::string>>;
// The shared empty list (never null).
const GroupList& no_groups();

// A piece of a fragmented datagram. The pieces of one datagram share the
// source, destination, id and (IPv4 only) protocol; only the first carries
// the transport header.
struct FragmentInfo {
  uint32_t id = 0;           // IPv4: 16 bits; IPv6: the fragment header's 32
  uint8_t key_protocol = 0;  // IPv4: the protocol byte; IPv6: 0 (pieces may name different next headers)
  bool first = false;        // offset 0
  bool operator==(const FragmentInfo&) const = default;
};

struct AclPacketInfo {
  GroupList src_groups = no_groups();
  GroupList dst_groups = no_groups();
  uint32_t packet_size = 0;  // bytes of the IP packet
  Protocol protocol = Protocol::Unspecified;
  // The first four bytes of a TCP or UDP header. Absent for protocols
  // without ports, later fragments, and TCP or UDP cut off before them.
  std::optional<uint16_t> src_port;
  std::optional<uint16_t> dst_port;
  boost::asio::ip::address src_ip;
  boost::asio::ip::address dst_ip;
  std::optional<FragmentInfo> fragment;  // absent for a whole packet
  // False when the IP header or the IPv6 extension chain is cut short or
  // claims more than the packet holds, so what it carries cannot be told.
  bool transport_reached = true;
};

// The IP protocol number as the rules name it; every number other than TCP,
// UDP, ICMP and ICMPv6 is Unspecified.
Protocol protocol_from_ip(uint8_t ip_protocol);

// Reads an IPv4 or IPv6 packet (no peer header). None when the bytes hold
// no IP header whose addresses can be read. IPv6 extension headers are
// walked to the transport header; a chain that is cut short or ends in
// ESP or "no next header" leaves the protocol Unspecified and the ports
// absent. Groups stay empty.
std::optional<AclPacketInfo> parse_ip_packet(std::span<const uint8_t> packet);

}  // namespace tessarin::acl
