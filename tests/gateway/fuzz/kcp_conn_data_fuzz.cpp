// The connection data a peer opens a KCP proxy connection with, as the
// destination side reads it before it admits the flow.
//
// Nothing may crash; what decodes names a destination with an address, and
// its two ends encode back to data that decodes to the same ends.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "gateway/kcp_conn_data.h"

using namespace tessarin;
using namespace tessarin::gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto ends = decode_kcp_conn_data(std::span<const uint8_t>(data, size));
  if (!ends) return 0;
  if (!ends->data.dst || std::holds_alternative<std::monostate>(ends->data.dst->ip)) __builtin_trap();
  const auto bytes = encode_kcp_conn_data(ends->src, ends->dst);
  const auto again = decode_kcp_conn_data(bytes.span());
  if (!again || again->src != ends->src || again->dst != ends->dst) __builtin_trap();
  return 0;
}
