// The TCP proxy's read of a segment from a peer or the adapter, and the
// rewrite of its addresses and ports that follows. Input: 12 bytes of
// rewrite (addresses, ports, which of them to set, partial checksum), then
// the packet.
//
// Nothing may crash or write outside the packet; a segment that parses has
// its headers inside the packet, and the rewritten one parses to the same
// lengths with the addresses and ports that were set.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_order.h"
#include "gateway/ipv4.h"

using namespace tessarin;
using namespace tessarin::gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const uint8_t which = data[10];
  TcpRewrite rw;
  if (which & 1) rw.src = ip::address_v4(load_u32_be(data));
  if (which & 2) rw.dst = ip::address_v4(load_u32_be(data + 4));
  if (which & 4) rw.sport = load_u16_be(data + 8);
  if (which & 8) rw.dport = uint16_t(load_u16_be(data + 8) ^ data[11]);
  rw.partial = (which & 16) != 0;
  std::vector<uint8_t> packet(data + 12, data + size);
  const auto seg = parse_tcp(packet);
  if (!seg) return 0;
  if (seg->ihl < 20 || seg->thl < 20 || seg->ihl + seg->thl > seg->total || seg->total > packet.size()) {
    __builtin_trap();
  }
  rewrite_tcp(packet, *seg, rw);
  const auto again = parse_tcp(packet);
  if (!again || again->ihl != seg->ihl || again->thl != seg->thl || again->total != seg->total) __builtin_trap();
  if (again->src != rw.src.value_or(seg->src) || again->dst != rw.dst.value_or(seg->dst)) __builtin_trap();
  if (again->sport != rw.sport.value_or(seg->sport) || again->dport != rw.dport.value_or(seg->dport)) __builtin_trap();
  return 0;
}
