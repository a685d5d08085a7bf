#include "platform/ip_prefix.h"

#include <bit>

namespace tessarin::platform {

ip::address_v4 mask_host_bits(ip::address_v4 addr, uint8_t prefix_len) {
  if (prefix_len >= 32) return addr;
  const uint32_t mask = prefix_len == 0 ? 0 : ~uint32_t{0} << (32 - prefix_len);
  return ip::address_v4(addr.to_uint() & mask);
}

ip::address_v6 mask_host_bits(const ip::address_v6& addr, uint8_t prefix_len) {
  auto bytes = addr.to_bytes();
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int keep = static_cast<int>(prefix_len) - static_cast<int>(i * 8);
    if (keep >= 8) continue;
    bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(bytes[i] & (0xFF << (8 - keep)));
  }
  return ip::address_v6(bytes, addr.scope_id());
}

std::optional<uint8_t> contiguous_prefix_length(ip::address_v4 mask) {
  const uint32_t m = mask.to_uint();
  const int n = std::popcount(m);
  const uint32_t want = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  if (m != want) return std::nullopt;
  return static_cast<uint8_t>(n);
}

bool is_safe_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tessarin::platform
