// A read-only view of one IPv4 or IPv6 packet held in someone else's buffer:
// the fixed header's fields, the payload the length fields allow, and the
// ports of a TCP or UDP header right behind it. The bytes come from outside;
// every accessor reads only what parse() or its own check proved present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/address.hpp>

namespace tessarin {

struct L4Ports {
  uint16_t src = 0;
  uint16_t dst = 0;
  bool operator==(const L4Ports&) const = default;
};

inline constexpr uint8_t kIpProtoIcmp = 1;
inline constexpr uint8_t kIpProtoTcp = 6;
inline constexpr uint8_t kIpProtoUdp = 17;

// The first four bytes of a TCP or UDP header; none for other protocols or
// fewer than four bytes.
std::optional<L4Ports> l4_ports(uint8_t protocol, std::span<const uint8_t> transport);

// IPv4:
//  0      4      8             16                      31
//  +------+------+-------------+-----------------------+
//  |ver=4 | IHL  |    TOS      |     total length      |
//  |        identification     |flags|  fragment offset|
//  |   TTL       |  protocol   |   header checksum     |
//  |                 source address                    |
//  |               destination address                 |
//  +---------------------------------------------------+  options up to IHL*4
// IPv6:
//  +------+--------------------+-----------------------+
//  |ver=6 |  traffic class, flow label                  |
//  |     payload length        | next header| hop limit|
//  |          source address (16 bytes, from 8)         |
//  |       destination address (16 bytes, from 24)      |
//  +---------------------------------------------------+  40 bytes
class IpPacketView {
 public:
  static constexpr size_t kV4MinHeader = 20;
  static constexpr size_t kV6Header = 40;

  // A view when the bytes start with a version 4 or 6 nibble and hold its
  // fixed header (20 or 40 bytes); the IPv4 header length and the length
  // fields are checked by the accessors that depend on them.
  static std::optional<IpPacketView> parse(std::span<const uint8_t> packet);

  uint8_t version() const { return p_[0] >> 4; }
  bool is_v4() const { return version() == 4; }
  bool is_v6() const { return version() == 6; }
  std::span<const uint8_t> bytes() const { return p_; }

  boost::asio::ip::address src() const;
  boost::asio::ip::address dst() const;
  boost::asio::ip::address_v4 src_v4() const;  // IPv4 only
  boost::asio::ip::address_v4 dst_v4() const;  // IPv4 only
  boost::asio::ip::address_v6 src_v6() const;  // IPv6 only
  boost::asio::ip::address_v6 dst_v6() const;  // IPv6 only

  // IPv4 protocol; IPv6 next header of the fixed header (maybe an extension).
  uint8_t protocol() const;
  // IPv4: IHL * 4 as written (may be below 20 or past the end); IPv6: 40.
  size_t header_length() const;
  // The IPv4 total length or the IPv6 payload length field as written.
  uint16_t length_field() const;

  // From behind the header to the end the length field claims, cut at the
  // buffer's end; a zero length field (offload, jumbogram) means the buffer's
  // end. None when the IPv4 header length is below 20 or past that end.
  std::optional<std::span<const uint8_t>> payload() const;
  // Exactly the payload the length field claims, for a datagram to be handed
  // on whole: none when the buffer holds less than the claim, or the claim
  // (a zero IPv4 total included) ends before the header does.
  std::optional<std::span<const uint8_t>> whole_payload() const;

  // IPv4 fragmentation; zero and false for IPv6, whose fragments show in an
  // extension header this view does not walk.
  uint16_t identification() const;
  uint16_t fragment_offset() const;  // in 8-byte units
  bool more_fragments() const;
  bool is_fragment() const { return fragment_offset() != 0 || more_fragments(); }

  // TCP or UDP ports right behind the fixed header: none for other
  // protocols, IPv4 fragments after the first, or a payload under 4 bytes.
  std::optional<L4Ports> ports() const;

 private:
  explicit IpPacketView(std::span<const uint8_t> p) : p_(p) {}
  std::span<const uint8_t> p_;
};

// A hash of the flow an IP packet belongs to (addresses, protocol, and the
// TCP or UDP ports), for spreading flows over workers without reordering
// one: an IPv4 fragment hashes without ports, so every piece of a datagram
// lands together. Bytes that are no IP packet give 0.
uint64_t flow_hash(std::span<const uint8_t> packet);

}  // namespace tessarin
