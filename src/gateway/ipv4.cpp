#include "gateway/ipv4.h"

#include "base/byte_order.h"
#include "base/checksum.h"
#include "base/ip_packet.h"

namespace tessarin::gateway {

namespace {

uint32_t pseudo_sum(ip::address_v4 src, ip::address_v4 dst, uint8_t protocol, size_t len) {
  const auto s = src.to_bytes();
  const auto d = dst.to_bytes();
  return ones_sum(d, ones_sum(s, protocol + static_cast<uint32_t>(len)));
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

}  // namespace

void fix_ipv4_header_checksum(std::span<uint8_t> packet, size_t ihl) {
  put16(packet.data() + 10, 0);
  put16(packet.data() + 10, internet_checksum(packet.first(ihl)));
}

uint16_t transport_checksum(ip::address_v4 src, ip::address_v4 dst, uint8_t protocol,
                            std::span<const uint8_t> segment) {
  return internet_checksum(segment, pseudo_sum(src, dst, protocol, segment.size()));
}


std::optional<TcpSegment> parse_tcp(std::span<const uint8_t> p) {
  const auto ipv4 = IpPacketView::parse(p);
  if (!ipv4 || !ipv4->is_v4() || ipv4->protocol() != kIpProtoTcp) return std::nullopt;
  // A fragment has no whole segment to rewrite.
  const auto body = ipv4->whole_payload();
  if (!body || body->size() < 20 || ipv4->is_fragment()) return std::nullopt;
  TcpSegment s;
  s.ihl = ipv4->header_length();
  s.total = ipv4->length_field();
  const uint8_t* t = body->data();
  s.thl = size_t(t[12] >> 4) * 4;
  if (s.thl < 20 || s.thl > body->size()) return std::nullopt;
  s.src = ipv4->src_v4();
  s.dst = ipv4->dst_v4();
  s.sport = load_u16_be(t);
  s.dport = load_u16_be(t + 2);
  s.flags = t[13];
  return s;
}

void rewrite_tcp(std::span<uint8_t> p, const TcpSegment& seg, const TcpRewrite& rw) {
  uint8_t* t = p.data() + seg.ihl;
  const auto src = rw.src.value_or(seg.src);
  const auto dst = rw.dst.value_or(seg.dst);
  store_u32_be(p.data() + 12, src.to_uint());
  store_u32_be(p.data() + 16, dst.to_uint());
  if (rw.sport) put16(t, *rw.sport);
  if (rw.dport) put16(t + 2, *rw.dport);
  if (rw.partial) {
    // Moved by the difference of the two address pairs: whatever length
    // the sender's kernel put in the pseudo-header stays.
    const uint16_t old = ones_sum(seg.src.to_bytes(), ones_sum(seg.dst.to_bytes()));
    const uint16_t now = ones_sum(src.to_bytes(), ones_sum(dst.to_bytes()));
    const uint32_t sum = uint32_t(load_u16_be(t + 16)) + uint16_t(~old) + now;
    put16(t + 16, ones_sum({}, sum));
  } else {
    put16(t + 16, 0);
    put16(t + 16, transport_checksum(src, dst, kProtoTcp, std::span<const uint8_t>(t, seg.total - seg.ihl)));
  }
  fix_ipv4_header_checksum(p, seg.ihl);
}

bool compose_ipv4_packet(ip::address_v4 src, ip::address_v4 dst, uint8_t protocol, uint16_t id, size_t piece,
                         std::span<uint8_t> buf, const PieceSink& sink) {
  if (buf.size() < 20 || piece == 0 || piece % 8 != 0) return false;
  const size_t len = buf.size() - 20;
  const size_t count = (len + piece - 1) / piece;
  for (size_t k = 0; k * piece < len; ++k) {
    const size_t y = k * piece;
    const size_t n = std::min(piece, len - y);
    uint8_t* h = buf.data() + y;
    h[0] = 0x45;
    h[1] = 0;
    put16(h + 2, uint16_t(20 + n));
    put16(h + 4, id);
    uint16_t frag = uint16_t(y / 8);
    if (count == 1) {
      frag = 0x4000;
    } else if (k + 1 < count) {
      frag |= 0x2000;
    }
    put16(h + 6, frag);
    h[8] = 32;
    h[9] = protocol;
    store_u32_be(h + 12, src.to_uint());
    store_u32_be(h + 16, dst.to_uint());
    auto out = buf.subspan(y, 20 + n);
    fix_ipv4_header_checksum(out, 20);
    if (!sink(out)) return false;
  }
  return true;
}

}  // namespace tessarin::gateway
