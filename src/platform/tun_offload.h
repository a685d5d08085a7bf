// What an adapter opened with a virtio-net header hands over: one frame is
// the 10-byte header and an IP packet that may be a TCP super-packet of up
// to 64 KB (segmentation offload) or carry a checksum the kernel left to us.
// The mesh carries plain IP packets, so each frame is cut into wire-ready
// packets here, every checksum completed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tessarin::platform {

inline constexpr size_t kVnetHdrSize = 10;
// The largest frame one read returns: the header and a 64 KB packet.
inline constexpr size_t kMaxTunFrame = kVnetHdrSize + 65535;

// The header fields (native byte order, as the adapter speaks it).
struct VnetHdr {
  static constexpr uint8_t kNeedsCsum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoEcn = 0x80;
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};

VnetHdr load_vnet_hdr(const uint8_t* p);
void store_vnet_hdr(uint8_t* p, const VnetHdr& h);
// The header as it crosses the mesh behind a whole super-packet:
// little-endian whatever the host.
VnetHdr load_vnet_hdr_le(const uint8_t* p);
void store_vnet_hdr_le(uint8_t* p, const VnetHdr& h);

// True when the frame is a TCP super-packet that may cross the mesh whole.
bool is_super_packet(const VnetHdr& h);
// Whether a super-packet from a peer may be handed to the adapter: TCP
// segmentation matching the IP version and protocol, a segment size, the
// TCP checksum left to the kernel, every offset inside the packet.
bool valid_super_packet(const VnetHdr& h, std::span<const uint8_t> packet);

// Cuts one frame into IP packets appended to `out`; `segments` gets each
// packet's (offset, length) in `out`. Both are cleared first and reused, so
// a steady reader allocates nothing. An error (a frame that does not parse)
// leaves no segment.
struct TunSegments {
  std::vector<uint8_t> out;
  std::vector<std::pair<size_t, size_t>> segments;
};
Result<void> split_tun_frame(std::span<const uint8_t> frame, TunSegments& into);
// The same with the header apart from the packet (a super-packet from a peer).
Result<void> split_tun_packet(const VnetHdr& h, std::span<const uint8_t> packet, TunSegments& into);

// Where a cut writes its packets, for a caller that lays them out itself
// (each in its own view of one block, with room around it): `begin` hears
// the count and their bytes in all, then `place` gives room for each packet
// in turn. Nothing is placed when the frame does not parse.
class SegmentOut {
 public:
  virtual void begin(size_t count, size_t bytes) = 0;
  virtual uint8_t* place(size_t len) = 0;

 protected:
  ~SegmentOut() = default;
};
Result<void> split_tun_packet(const VnetHdr& h, std::span<const uint8_t> packet, SegmentOut& out);

// The other way: packets for the adapter become frames (header and packet)
// in `into`. Runs of TCP segments of one flow that follow each other in
// sequence, equal in size but the last and flagged no more than ACK (PSH
// closing a run), become one super-packet that the kernel takes with one
// write; every other packet goes out alone. `runs`, when given, gets the
// number of packets in each frame.
void coalesce_tun_packets(std::span<const std::span<const uint8_t>> packets, TunSegments& into,
                          std::vector<size_t>* runs = nullptr);

}  // namespace tessarin::platform
