#include "platform/tun_offload.h"

#include <cstring>

#include "base/byte_order.h"

namespace tessarin::platform {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

uint16_t load_u16_ne(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void store_u16_ne(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The pseudo-header's sum for a TCP segment of `l4_len` bytes.
uint32_t pseudo_sum(const uint8_t* ip, bool v4, size_t l4_len) {
  uint32_t sum = kTcp + uint32_t(l4_len >> 16) + uint32_t(l4_len & 0xFFFF);
  return ones_sum(v4 ? std::span(ip + 12, 8) : std::span(ip + 8, 32), sum);
}

void finish_tcp_checksum(uint8_t* ip, bool v4, size_t l4, size_t len) {
  uint8_t* tcp = ip + l4;
  store_u16_be(tcp + 16, 0);
  store_u16_be(tcp + 16, uint16_t(~ones_sum(std::span(tcp, len - l4), pseudo_sum(ip, v4, len - l4))));
}

void finish_ipv4_checksum(uint8_t* ip, size_t ihl) {
  store_u16_be(ip + 10, 0);
  store_u16_be(ip + 10, uint16_t(~ones_sum(std::span(ip, ihl))));
}

size_t append(TunSegments& into, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t at = into.out.size();
  into.out.insert(into.out.end(), a.begin(), a.end());
  into.out.insert(into.out.end(), b.begin(), b.end());
  into.segments.emplace_back(at, a.size() + b.size());
  return at;
}

// The packet without segmentation: a checksum the kernel left is completed.
Result<void> whole(std::span<const uint8_t> pkt, const VnetHdr& h, TunSegments& into) {
  const size_t at = append(into, pkt, {});
  if (!(h.flags & VnetHdr::kNeedsCsum)) return {};
  const size_t field = size_t(h.csum_start) + h.csum_offset;
  if (h.csum_start >= pkt.size() || field + 2 > pkt.size()) {
    into.out.clear();
    into.segments.clear();
    return make_error("checksum offsets outside the packet");
  }
  uint8_t* p = into.out.data() + at;
  // The field holds the pseudo-header's sum; the sum over the rest completes it.
  uint16_t c = uint16_t(~ones_sum(std::span(p + h.csum_start, pkt.size() - h.csum_start)));
  if (c == 0 && h.csum_offset == 6) c = 0xFFFF;  // UDP sends a zero sum as all ones
  store_u16_be(p + field, c);
  return {};
}

}  // namespace

VnetHdr load_vnet_hdr(const uint8_t* p) {
  return {p[0], p[1], load_u16_ne(p + 2), load_u16_ne(p + 4), load_u16_ne(p + 6), load_u16_ne(p + 8)};
}

void store_vnet_hdr(uint8_t* p, const VnetHdr& h) {
  p[0] = h.flags;
  p[1] = h.gso_type;
  store_u16_ne(p + 2, h.hdr_len);
  store_u16_ne(p + 4, h.gso_size);
  store_u16_ne(p + 6, h.csum_start);
  store_u16_ne(p + 8, h.csum_offset);
}

uint16_t ones_sum(std::span<const uint8_t> b, uint32_t initial) {
  uint64_t sum = initial;
  size_t i = 0;
  for (; i + 4 <= b.size(); i += 4) sum += load_u32_be(b.data() + i);
  for (; i + 2 <= b.size(); i += 2) sum += load_u16_be(b.data() + i);
  if (i < b.size()) sum += uint32_t(b[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

Result<void> split_tun_frame(std::span<const uint8_t> frame, TunSegments& into) {
  into.out.clear();
  into.segments.clear();
  if (frame.size() < kVnetHdrSize) return make_error("frame shorter than its header");
  const VnetHdr h = load_vnet_hdr(frame.data());
  const auto pkt = frame.subspan(kVnetHdrSize);
  const uint8_t gso = h.gso_type & ~VnetHdr::kGsoEcn;
  if (gso == VnetHdr::kGsoNone) return whole(pkt, h, into);
  if (gso != VnetHdr::kGsoTcpV4 && gso != VnetHdr::kGsoTcpV6) return make_error("unsupported segmentation type");

  const bool v4 = gso == VnetHdr::kGsoTcpV4;
  if (pkt.size() < (v4 ? 20u : 40u) || (pkt[0] >> 4) != (v4 ? 4 : 6)) return make_error("segmented packet not IP");
  size_t l4 = v4 ? size_t(pkt[0] & 0x0F) * 4 : 40;
  if (v4 && (l4 < 20 || pkt[9] != kTcp)) return make_error("segmented IPv4 packet not TCP");
  // IPv6 extension headers: the checksum start marks where TCP begins.
  if (!v4 && pkt[6] != kTcp) {
    if (!(h.flags & VnetHdr::kNeedsCsum) || h.csum_start <= 40) return make_error("segmented IPv6 packet not TCP");
    l4 = h.csum_start;
  }
  if (l4 + 20 > pkt.size()) return make_error("segmented packet shorter than its headers");
  const size_t hdr = l4 + size_t(pkt[l4 + 12] >> 4) * 4;
  if (hdr < l4 + 20 || hdr > pkt.size()) return make_error("segmented packet shorter than its headers");
  const size_t mss = h.gso_size;
  if (mss == 0) return make_error("segment size zero");

  const auto headers = pkt.first(hdr);
  const size_t payload = pkt.size() - hdr;
  const size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
  into.out.reserve(count * hdr + payload);
  const uint16_t id0 = v4 ? load_u16_be(pkt.data() + 4) : 0;
  const uint32_t seq0 = load_u32_be(pkt.data() + l4 + 4);
  const uint8_t tcp_flags = pkt[l4 + 13];
  for (size_t i = 0; i < count; ++i) {
    const size_t chunk = std::min(mss, payload - i * mss);
    const size_t at = append(into, headers, pkt.subspan(hdr + i * mss, chunk));
    uint8_t* p = into.out.data() + at;
    const size_t len = hdr + chunk;
    if (v4) {
      store_u16_be(p + 2, uint16_t(len));
      store_u16_be(p + 4, uint16_t(id0 + i));
      finish_ipv4_checksum(p, l4);
    } else {
      store_u16_be(p + 4, uint16_t(len - 40));
    }
    store_u32_be(p + l4 + 4, uint32_t(seq0 + i * mss));
    uint8_t f = tcp_flags;
    if (i + 1 < count) f &= uint8_t(~(kTcpFin | kTcpPsh));
    if (i > 0) f &= uint8_t(~kTcpCwr);
    p[l4 + 13] = f;
    finish_tcp_checksum(p, v4, l4, len);
  }
  return {};
}

}  // namespace tessarin::platform
