#include "platform/tun_offload.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "base/byte_order.h"
#include "base/checksum.h"
#include "base/ip_packet.h"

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

// Where the cut below writes: `put` copies a packet's two parts to its
// place and returns it. TunSegments packs the packets back to back in `out`;
// a SegmentOut lays them out itself.
struct PutSegments {
  TunSegments& into;
  void begin(size_t count, size_t bytes) {
    into.out.reserve(bytes);
    into.segments.reserve(count);
  }
  uint8_t* put(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    const size_t at = append(into, a, b);  // may move `out`
    return into.out.data() + at;
  }
};

struct PutPlaced {
  SegmentOut& out;
  void begin(size_t count, size_t bytes) { out.begin(count, bytes); }
  uint8_t* put(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    uint8_t* p = out.place(a.size() + b.size());
    if (!a.empty()) std::memcpy(p, a.data(), a.size());
    if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
    return p;
  }
};

// The packet without segmentation: a checksum the kernel left is completed.
template <class Out>
Result<void> whole(std::span<const uint8_t> pkt, const VnetHdr& h, Out& out) {
  const bool csum = h.flags & VnetHdr::kNeedsCsum;
  const size_t field = size_t(h.csum_start) + h.csum_offset;
  if (csum && (h.csum_start >= pkt.size() || field + 2 > pkt.size()))
    return make_error("checksum offsets outside the packet");
  out.begin(1, pkt.size());
  uint8_t* p = out.put(pkt, {});
  if (!csum) return {};
  // The field holds the pseudo-header's sum; the sum over the rest completes it.
  uint16_t c = uint16_t(~ones_sum(std::span(p + h.csum_start, pkt.size() - h.csum_start)));
  if (c == 0 && h.csum_offset == 6) c = 0xFFFF;  // UDP sends a zero sum as all ones
  store_u16_be(p + field, c);
  return {};
}

// A TCP segment that may join a run.
struct Seg {
  bool v4 = false;
  size_t l4 = 0, hdr = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

constexpr uint8_t kTcpAck = 0x10;

std::optional<Seg> mergeable(std::span<const uint8_t> p) {
  Seg s;
  if (p.size() < 40) return std::nullopt;
  const auto ip = IpPacketView::parse(p);
  if (!ip) return std::nullopt;
  if (ip->is_v4()) {  // without options, not a fragment
    if (ip->header_length() != 20 || ip->protocol() != kTcp || ip->is_fragment() || ip->length_field() != p.size()) {
      return std::nullopt;
    }
    s.v4 = true;
    s.l4 = 20;
  } else if (p.size() >= 60) {
    if (ip->protocol() != kTcp || size_t(ip->length_field()) + 40 != p.size()) return std::nullopt;
    s.l4 = 40;
  } else {
    return std::nullopt;
  }
  s.hdr = s.l4 + size_t(p[s.l4 + 12] >> 4) * 4;
  if (s.hdr < s.l4 + 20 || s.hdr >= p.size()) return std::nullopt;
  s.flags = p[s.l4 + 13];
  if ((s.flags & ~kTcpPsh) != kTcpAck || load_u16_be(p.data() + s.l4 + 18) != 0) return std::nullopt;
  s.payload = p.size() - s.hdr;
  s.seq = load_u32_be(p.data() + s.l4 + 4);
  return s;
}

// Same flow and the same headers but for the fields that change per segment.
bool same_headers(std::span<const uint8_t> a, std::span<const uint8_t> b, const Seg& s) {
  auto eq = [&](size_t from, size_t to) { return std::memcmp(a.data() + from, b.data() + from, to - from) == 0; };
  if (s.v4) {
    if (!eq(0, 2) || !eq(6, 10) || !eq(12, 20)) return false;  // tos, flags, ttl, protocol, addresses
  } else if (!eq(0, 4) || !eq(6, 40)) {  // traffic class, flow label, next header, hop limit, addresses
    return false;
  }
  const size_t t = s.l4;
  return eq(t, t + 4) && eq(t + 8, t + 13) && eq(t + 14, t + 16) && eq(t + 20, s.hdr);  // ports, ack, window, options
}

void emit_alone(TunSegments& into, std::span<const uint8_t> p) {
  static constexpr uint8_t kPlain[kVnetHdrSize] = {};
  append(into, kPlain, p);
}

void emit_run(TunSegments& into, std::span<const std::span<const uint8_t>> run, const Seg& s) {
  const size_t at = into.out.size();
  into.out.resize(at + kVnetHdrSize);
  into.out.insert(into.out.end(), run[0].begin(), run[0].begin() + long(s.hdr));
  for (const auto& p : run) into.out.insert(into.out.end(), p.begin() + long(s.hdr), p.end());
  const size_t len = into.out.size() - at - kVnetHdrSize;
  into.segments.emplace_back(at, len + kVnetHdrSize);
  store_vnet_hdr(into.out.data() + at, {VnetHdr::kNeedsCsum, s.v4 ? VnetHdr::kGsoTcpV4 : VnetHdr::kGsoTcpV6,
                                        uint16_t(s.hdr), uint16_t(s.payload), uint16_t(s.l4), 16});
  uint8_t* p = into.out.data() + at + kVnetHdrSize;
  if (s.v4) {
    store_u16_be(p + 2, uint16_t(len));
    finish_ipv4_checksum(p, 20);
  } else {
    store_u16_be(p + 4, uint16_t(len - 40));
  }
  p[s.l4 + 13] = uint8_t(s.flags | (run.back()[s.l4 + 13] & kTcpPsh));
  // Left for the kernel: the field holds the pseudo-header's sum.
  store_u16_be(p + s.l4 + 16, uint16_t(pseudo_sum(p, s.v4, len - s.l4)));
}

}  // namespace

void coalesce_tun_packets(std::span<const std::span<const uint8_t>> packets, TunSegments& into,
                          std::vector<size_t>* runs) {
  into.out.clear();
  into.segments.clear();
  if (runs) runs->clear();
  for (size_t i = 0; i < packets.size();) {
    const auto first = mergeable(packets[i]);
    size_t end = i + 1;
    if (first && !(first->flags & kTcpPsh)) {
      size_t total = packets[i].size();
      uint32_t next_seq = first->seq + uint32_t(first->payload);
      while (end < packets.size()) {
        const auto& p = packets[end];
        const auto s = mergeable(p);
        if (!s || s->v4 != first->v4 || s->hdr != first->hdr || s->seq != next_seq || s->payload > first->payload ||
            total + s->payload > 65535 || !same_headers(packets[i], p, *first)) {
          break;
        }
        total += s->payload;
        next_seq += uint32_t(s->payload);
        ++end;
        if (s->payload < first->payload || (s->flags & kTcpPsh)) break;  // the run's last segment
      }
    }
    if (end - i == 1) {
      emit_alone(into, packets[i]);
    } else {
      emit_run(into, packets.subspan(i, end - i), *first);
    }
    if (runs) runs->push_back(end - i);
    i = end;
  }
}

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

VnetHdr load_vnet_hdr_le(const uint8_t* p) {
  return {p[0], p[1], load_u16_le(p + 2), load_u16_le(p + 4), load_u16_le(p + 6), load_u16_le(p + 8)};
}

void store_vnet_hdr_le(uint8_t* p, const VnetHdr& h) {
  p[0] = h.flags;
  p[1] = h.gso_type;
  store_u16_le(p + 2, h.hdr_len);
  store_u16_le(p + 4, h.gso_size);
  store_u16_le(p + 6, h.csum_start);
  store_u16_le(p + 8, h.csum_offset);
}

bool is_super_packet(const VnetHdr& h) {
  const uint8_t gso = h.gso_type & ~VnetHdr::kGsoEcn;
  return gso == VnetHdr::kGsoTcpV4 || gso == VnetHdr::kGsoTcpV6;
}

bool valid_super_packet(const VnetHdr& h, std::span<const uint8_t> p) {
  constexpr uint8_t kTcp = 6;
  constexpr uint16_t kTcpCsumOffset = 16;
  const uint8_t gso = h.gso_type & ~VnetHdr::kGsoEcn;
  if (h.flags != VnetHdr::kNeedsCsum || h.gso_size == 0 || h.csum_offset != kTcpCsumOffset) return false;
  if (p.size() > 65535 + 40 || p.empty()) return false;
  const auto ip = IpPacketView::parse(p);
  if (!ip || ip->protocol() != kTcp) return false;
  if (gso == VnetHdr::kGsoTcpV4) {
    if (p.size() < 40 || !ip->is_v4() || ip->length_field() != p.size()) return false;
  } else if (gso == VnetHdr::kGsoTcpV6) {
    if (p.size() < 60 || !ip->is_v6() || ip->length_field() + 40u != p.size()) return false;
  } else {
    return false;
  }
  return size_t(h.csum_start) + h.csum_offset + 2 <= p.size() && h.hdr_len <= p.size();
}

Result<void> split_tun_frame(std::span<const uint8_t> frame, TunSegments& into) {
  into.out.clear();
  into.segments.clear();
  if (frame.size() < kVnetHdrSize) return make_error("frame shorter than its header");
  return split_tun_packet(load_vnet_hdr(frame.data()), frame.subspan(kVnetHdrSize), into);
}

namespace {

// The sums over a super-packet's headers without the fields each segment sets
// (IPv4 length, id and checksum; TCP sequence, flags and checksum), the TCP
// one with its pseudo-header's addresses and protocol.
struct HeaderSums {
  uint32_t ip = 0, tcp = 0;
};

HeaderSums header_sums(std::span<const uint8_t> headers, bool v4, size_t l4) {
  std::array<uint8_t, 60> t{};  // a TCP header is at most 60 bytes
  const size_t tcp_len = headers.size() - l4;
  std::memcpy(t.data(), headers.data() + l4, tcp_len);
  std::fill_n(t.data() + 4, 4, 0);   // sequence
  t[13] = 0;                         // flags
  std::fill_n(t.data() + 16, 2, 0);  // checksum
  HeaderSums s;
  s.tcp = ones_sum(std::span(t.data(), tcp_len), pseudo_sum(headers.data(), v4, 0));
  if (v4) {
    std::array<uint8_t, 60> h{};
    std::memcpy(h.data(), headers.data(), l4);
    std::fill_n(h.data() + 2, 4, 0);   // length, id
    std::fill_n(h.data() + 10, 2, 0);  // checksum
    s.ip = ones_sum(std::span(h.data(), l4));
  }
  return s;
}

template <class Out>
Result<void> cut(const VnetHdr& h, std::span<const uint8_t> pkt, Out& out) {
  const uint8_t gso = h.gso_type & ~VnetHdr::kGsoEcn;
  if (gso == VnetHdr::kGsoNone) return whole(pkt, h, out);
  if (gso != VnetHdr::kGsoTcpV4 && gso != VnetHdr::kGsoTcpV6) return make_error("unsupported segmentation type");

  const bool v4 = gso == VnetHdr::kGsoTcpV4;
  const auto ip = IpPacketView::parse(pkt);
  if (!ip || ip->is_v4() != v4) return make_error("segmented packet not IP");
  size_t l4 = ip->header_length();
  if (v4 && (l4 < 20 || ip->protocol() != kTcp)) return make_error("segmented IPv4 packet not TCP");
  // IPv6 extension headers: the checksum start marks where TCP begins.
  if (!v4 && ip->protocol() != kTcp) {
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
  out.begin(count, count * hdr + payload);
  const uint16_t id0 = ip->identification();  // zero for IPv6
  const uint32_t seq0 = load_u32_be(pkt.data() + l4 + 4);
  const uint8_t tcp_flags = pkt[l4 + 13];
  // The checksums are summed from the source and from the fields that change
  // per segment, never read back from the copy: those lines were just
  // written, often on a cold block, and a read waits for them to land.
  const HeaderSums sums = header_sums(headers, v4, l4);
  for (size_t i = 0; i < count; ++i) {
    const size_t chunk = std::min(mss, payload - i * mss);
    const size_t len = hdr + chunk;
    const auto data = pkt.subspan(hdr + i * mss, chunk);
    uint8_t* p = out.put(headers, data);
    if (v4) {
      const uint16_t id = uint16_t(id0 + i);
      store_u16_be(p + 2, uint16_t(len));
      store_u16_be(p + 4, id);
      store_u16_be(p + 10, uint16_t(~ones_sum({}, sums.ip + uint32_t(len) + id)));
    } else {
      store_u16_be(p + 4, uint16_t(len - 40));
    }
    const uint32_t seq = uint32_t(seq0 + i * mss);
    store_u32_be(p + l4 + 4, seq);
    uint8_t f = tcp_flags;
    if (i + 1 < count) f &= uint8_t(~(kTcpFin | kTcpPsh));
    if (i > 0) f &= uint8_t(~kTcpCwr);
    p[l4 + 13] = f;
    const size_t l4_len = len - l4;
    const uint32_t known = sums.tcp + (seq >> 16) + (seq & 0xFFFF) + f + uint32_t(l4_len >> 16) +
                           uint32_t(l4_len & 0xFFFF);
    // The payload starts an even number of bytes into the segment, so its
    // words line up with the segment's.
    store_u16_be(p + l4 + 16, uint16_t(~ones_sum(data, known)));
  }
  return {};
}

}  // namespace

Result<void> split_tun_packet(const VnetHdr& h, std::span<const uint8_t> pkt, TunSegments& into) {
  into.out.clear();
  into.segments.clear();
  PutSegments out{into};
  return cut(h, pkt, out);
}

Result<void> split_tun_packet(const VnetHdr& h, std::span<const uint8_t> pkt, SegmentOut& out) {
  PutPlaced put{out};
  return cut(h, pkt, put);
}

}  // namespace tessarin::platform
