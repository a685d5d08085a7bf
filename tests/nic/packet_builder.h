// Builds IPv4 UDP packets for the broadcast tests and checks checksums with
// a plain loop of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace tessarin::nic::test {

struct UdpShape {
  std::string src, dst;
  std::vector<uint8_t> payload = {'h', 'i'};
  unsigned ihl = 5;
  uint16_t frag = 0;
  uint8_t proto = 17;
  size_t trailing = 0;   // junk bytes after the IP total length
  int udp_len_delta = 0;  // makes the UDP length disagree
};

inline void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}
inline uint16_t get16(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint16_t>(v[at] << 8 | v[at + 1]);
}

inline std::vector<uint8_t> udp_packet(const UdpShape& s) {
  const size_t hl = s.ihl * 4, udp_len = 8 + s.payload.size(), total = hl + udp_len;
  std::vector<uint8_t> v(total + s.trailing, 0xAB);
  v[0] = static_cast<uint8_t>(0x40 | s.ihl);
  v[1] = 0;
  put16(v, 2, static_cast<uint16_t>(total));
  put16(v, 4, 7);
  put16(v, 6, s.frag);
  v[8] = 64;
  v[9] = s.proto;
  put16(v, 10, 0);
  auto a = boost::asio::ip::make_address_v4(s.src).to_bytes();
  auto b = boost::asio::ip::make_address_v4(s.dst).to_bytes();
  std::copy(a.begin(), a.end(), v.begin() + 12);
  std::copy(b.begin(), b.end(), v.begin() + 16);
  put16(v, hl, 5000);
  put16(v, hl + 2, 6000);
  put16(v, hl + 4, static_cast<uint16_t>(static_cast<int>(udp_len) + s.udp_len_delta));
  put16(v, hl + 6, 0x1234);
  std::copy(s.payload.begin(), s.payload.end(), v.begin() + hl + 8);
  return v;
}

inline uint32_t sum16(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? (p[i] << 8) : p[i];
  return s;
}
inline uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}
// Both checksums of an IPv4 UDP packet verify.
inline bool checksums_valid(const std::vector<uint8_t>& v) {
  const size_t hl = (v[0] & 0x0F) * 4u, total = get16(v, 2);
  if (fold(sum16(v.data(), hl)) != 0xFFFF) return false;
  uint32_t pseudo = sum16(v.data() + 12, 8) + 17u + static_cast<uint32_t>(total - hl);
  return fold(sum16(v.data() + hl, total - hl, pseudo)) == 0xFFFF;
}

}  // namespace tessarin::nic::test
