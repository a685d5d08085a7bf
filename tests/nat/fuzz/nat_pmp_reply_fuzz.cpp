// Datagrams that arrive on the NAT-PMP socket, from the gateway or from
// anyone who can reach it. Input: the private port (2 bytes), then records of
// [kind][length][bytes]: a datagram, or (kind bit 7) a receive failure.
//
// Nothing may crash; a mapping is reported only for a whole UDP mapping
// answer that echoes this request's private port, with the external port it
// carries; an error never hides behind Pending except for a receive failure
// below the retry limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "base/byte_order.h"
#include "nat/nat_pmp.h"

using namespace tessarin;
using namespace tessarin::nat;
using Pending = NatPmpExchange::Pending;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t private_port = load_u16_be(data);
  NatPmpExchange ex(boost::asio::ip::address_v4(0xc0a80001), private_port, private_port, kNatPmpLifetime);
  data += 2;
  size -= 2;
  int failures = 0;
  while (size >= 2) {
    const uint8_t kind = data[0];
    const size_t len = std::min<size_t>(data[1], size - 2);
    const std::span<const uint8_t> b(data + 2, len);
    data += 2 + len;
    size -= 2 + len;
    if (kind & 0x80) {
      const auto step = ex.on_recv_failure(Error("connection refused"));
      ++failures;
      if (std::holds_alternative<Pending>(step) != (failures < kNatPmpMaxRecvFailures)) __builtin_trap();
      if (std::holds_alternative<uint16_t>(step)) __builtin_trap();
      if (!std::holds_alternative<Pending>(step)) return 0;
      continue;
    }
    const auto step = ex.on_datagram(b);
    if (std::holds_alternative<Pending>(step)) __builtin_trap();
    if (const auto* port = std::get_if<uint16_t>(&step)) {
      if (b.size() < 16 || b[0] != 0 || b[1] != 129 || load_u16_be(&b[2]) != 0) __builtin_trap();
      if (load_u16_be(&b[8]) != private_port || *port != load_u16_be(&b[10])) __builtin_trap();
    }
  }
  return 0;
}
