#include "gateway/ip_reassembler.h"

#include <algorithm>

#include "base/byte_order.h"
#include "gateway/ipv4.h"
#include "node/drop_stats.h"

namespace tessarin::gateway {

std::string_view to_string(FragmentRefusal r) {
  switch (r) {
    case FragmentRefusal::Malformed: return "malformed";
    case FragmentRefusal::BadLength: return "bad_length";
    case FragmentRefusal::TooLong: return "too_long";
    case FragmentRefusal::Overlap: return "overlap";
    case FragmentRefusal::PastEnd: return "past_end";
    case FragmentRefusal::OverCap: return "over_cap";
    case FragmentRefusal::PeerOverCap: return "peer_over_cap";
  }
  return "unknown";
}

void IpReassembler::report_refusals(node::StatsManager* stats, node::LabelSet labels) {
  node::report_drops(refused_, stats, {.labels = std::move(labels), .prefix = "fragment_"}, to_string);
}

size_t IpReassembler::KeyHash::operator()(const Key& k) const {
  uint64_t h = (uint64_t(k.src) << 32) ^ k.dst;
  h ^= (uint64_t(k.id) << 8 | k.protocol | uint64_t(k.peer) << 24) * 0x9E3779B97F4A7C15ull;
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

void IpReassembler::forget_locked(const Key& k, const Datagram& d) {
  bytes_ -= d.have;
  auto s = shares_.find(k.peer);
  if (s == shares_.end()) return;
  s->second.bytes -= d.have;
  if (--s->second.datagrams == 0) shares_.erase(s);
}

IpReassembler::Outcome IpReassembler::add_fragment(uint32_t peer, std::span<const uint8_t> p,
                                                   std::chrono::steady_clock::time_point now) {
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

  const Key key{peer, load_u32_be(p.data() + 12), load_u32_be(p.data() + 16), load_u16_be(p.data() + 4), p[9]};
  std::vector<uint8_t> whole;
  {
    std::lock_guard lock(mu_);
    const Share share = [&] {
      auto s = shares_.find(peer);
      return s == shares_.end() ? Share{} : s->second;
    }();
    auto it = datagrams_.find(key);
    if (it == datagrams_.end()) {
      if (share.datagrams >= limits_.peer_datagrams) return refuse(FragmentRefusal::PeerOverCap);
      if (datagrams_.size() >= limits_.max_datagrams) return refuse(FragmentRefusal::OverCap);
    }
    // Every check before the datagram is touched: a refused fragment leaves
    // its datagram's timer as it was.
    const Datagram empty;
    const Datagram& d = it == datagrams_.end() ? empty : it->second;
    if (share.bytes + len > limits_.peer_bytes) return refuse(FragmentRefusal::PeerOverCap);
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
    if (it == datagrams_.end()) {
      it = datagrams_.emplace(key, Datagram{}).first;
      shares_[peer].datagrams += 1;
    }
    Datagram& kept = it->second;
    kept.last_update = now;
    if (!more) kept.total = end;
    kept.pieces.push_back(Piece{offset, std::vector<uint8_t>(p.begin() + ptrdiff_t(ihl), p.begin() + ptrdiff_t(total))});
    kept.have += len;
    bytes_ += len;
    shares_[peer].bytes += len;
    // Pieces are disjoint and inside [0, total): their sizes add up to the
    // total only when they cover it exactly.
    if (!kept.total || kept.have != *kept.total) return Outcome{.kind = Outcome::Kind::Pending, .payload = {}, .reason = {}};
    whole.assign(*kept.total, 0);
    for (const auto& f : kept.pieces) std::copy(f.data.begin(), f.data.end(), whole.begin() + ptrdiff_t(f.offset));
    forget_locked(it->first, kept);
    datagrams_.erase(it);
  }
  return Outcome{.kind = Outcome::Kind::Complete, .payload = std::move(whole), .reason = {}};
}

size_t IpReassembler::remove_expired(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  return std::erase_if(datagrams_, [&](const auto& kv) {
    if (now - kv.second.last_update <= timeout_) return false;
    forget_locked(kv.first, kv.second);
    return true;
  });
}

size_t IpReassembler::pending() const {
  std::lock_guard lock(mu_);
  return datagrams_.size();
}

size_t IpReassembler::pending_of(uint32_t peer) const {
  std::lock_guard lock(mu_);
  auto s = shares_.find(peer);
  return s == shares_.end() ? 0 : s->second.datagrams;
}

size_t IpReassembler::pending_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace tessarin::gateway
