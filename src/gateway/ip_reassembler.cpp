#include "gateway/ip_reassembler.h"

#include <algorithm>

#include "base/byte_order.h"
#include "gateway/ipv4.h"

namespace tessarin::gateway {

std::string_view to_string(FragmentRefusal r) {
  switch (r) {
    case FragmentRefusal::Malformed: return "malformed";
    case FragmentRefusal::BadLength: return "bad_length";
    case FragmentRefusal::TooLong: return "too_long";
    case FragmentRefusal::Overlap: return "overlap";
    case FragmentRefusal::PastEnd: return "past_end";
    case FragmentRefusal::OverCap: return "over_cap";
  }
  return "unknown";
}

size_t IpReassembler::KeyHash::operator()(const Key& k) const {
  uint64_t h = (uint64_t(k.src) << 32) ^ k.dst;
  h ^= (uint64_t(k.id) << 8 | k.protocol) * 0x9E3779B97F4A7C15ull;
  return std::hash<uint64_t>()(h);
}

IpReassembler::IpReassembler(std::chrono::steady_clock::duration timeout, ReassemblyLimits limits)
    : timeout_(timeout), limits_(limits) {}

bool IpReassembler::is_fragment(std::span<const uint8_t> p) {
  return p.size() >= 20 && ((p[6] & 0x20) != 0 || ((p[6] & 0x1F) | p[7]) != 0);
}

IpReassembler::Outcome IpReassembler::refuse(FragmentRefusal r) {
  refused_.add(r);
  return Outcome{.kind = Outcome::Kind::Refused, .payload = {}, .reason = r};
}

IpReassembler::Outcome IpReassembler::add_fragment(std::span<const uint8_t> p, std::chrono::steady_clock::time_point now) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return refuse(FragmentRefusal::Malformed);
  const size_t ihl = size_t(p[0] & 0x0F) * 4;
  const size_t total = load_u16_be(p.data() + 2);
  if (ihl < 20 || total < ihl || total > p.size()) return refuse(FragmentRefusal::Malformed);
  const size_t len = total - ihl;
  const bool more = (p[6] & 0x20) != 0;
  const size_t offset = size_t(load_u16_be(p.data() + 6) & 0x1FFF) * 8;
  if (len == 0 || (more && len % 8 != 0)) return refuse(FragmentRefusal::BadLength);
  const size_t end = offset + len;
  if (end > kMaxIpv4Payload) return refuse(FragmentRefusal::TooLong);

  const Key key{load_u32_be(p.data() + 12), load_u32_be(p.data() + 16), load_u16_be(p.data() + 4), p[9]};
  std::vector<uint8_t> whole;
  {
    std::lock_guard lock(mu_);
    auto it = datagrams_.find(key);
    if (it == datagrams_.end()) {
      if (datagrams_.size() >= limits_.max_datagrams || bytes_ + len > limits_.max_bytes) {
        return refuse(FragmentRefusal::OverCap);
      }
      it = datagrams_.emplace(key, Datagram{.pieces = {}, .total = std::nullopt, .have = 0, .last_update = now})
               .first;
    }
    Datagram& d = it->second;
    // A refused fragment still counts as life in the datagram.
    d.last_update = now;
    if (d.pieces.size() >= limits_.max_fragments || bytes_ + len > limits_.max_bytes) {
      return refuse(FragmentRefusal::OverCap);
    }
    if (!more) {
      if (d.total && *d.total != end) return refuse(FragmentRefusal::PastEnd);
      for (const auto& f : d.pieces) {
        if (f.offset + f.data.size() > end) return refuse(FragmentRefusal::PastEnd);
      }
    } else if (d.total && end >= *d.total) {
      return refuse(FragmentRefusal::PastEnd);
    }
    for (const auto& f : d.pieces) {
      if (offset < f.offset + f.data.size() && f.offset < end) return refuse(FragmentRefusal::Overlap);
    }
    if (!more) d.total = end;
    d.pieces.push_back(Piece{offset, std::vector<uint8_t>(p.begin() + ptrdiff_t(ihl), p.begin() + ptrdiff_t(total))});
    d.have += len;
    bytes_ += len;
    // Pieces are disjoint and inside [0, total): their sizes add up to the
    // total only when they cover it exactly.
    if (!d.total || d.have != *d.total) return Outcome{.kind = Outcome::Kind::Pending, .payload = {}, .reason = {}};
    whole.assign(*d.total, 0);
    for (const auto& f : d.pieces) std::copy(f.data.begin(), f.data.end(), whole.begin() + ptrdiff_t(f.offset));
    bytes_ -= d.have;
    datagrams_.erase(it);
  }
  return Outcome{.kind = Outcome::Kind::Complete, .payload = std::move(whole), .reason = {}};
}

size_t IpReassembler::remove_expired(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  return std::erase_if(datagrams_, [&](const auto& kv) {
    if (now - kv.second.last_update <= timeout_) return false;
    bytes_ -= kv.second.have;
    return true;
  });
}

size_t IpReassembler::pending() const {
  std::lock_guard lock(mu_);
  return datagrams_.size();
}

size_t IpReassembler::pending_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace tessarin::gateway
