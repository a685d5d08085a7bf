#include "gateway/ip_reassembler.h"

#include <algorithm>

#include "base/ip_packet.h"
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
    : timeout_(timeout),
      limits_(limits),
      datagram_budget_({.per_key = limits.peer_datagrams, .total = limits.max_datagrams}),
      byte_budget_({.per_key = limits.peer_bytes, .total = limits.max_bytes}) {}

namespace {

FragmentRefusal over(BudgetRefusal r) {
  return r == BudgetRefusal::Total ? FragmentRefusal::OverCap : FragmentRefusal::PeerOverCap;
}

}  // namespace

IpReassembler::Outcome IpReassembler::refuse(FragmentRefusal r) {
  refused_.add(r);
  return Outcome{.kind = Outcome::Kind::Refused, .payload = {}, .reason = r};
}

std::optional<FragmentRefusal> IpReassembler::check_locked(const Datagram& d, size_t offset, size_t len,
                                                           bool more) const {
  if (d.pieces.size() >= limits_.max_fragments) return FragmentRefusal::OverCap;
  const size_t end = offset + len;
  if (!more) {
    if (d.total && *d.total != end) return FragmentRefusal::PastEnd;
    for (const auto& f : d.pieces) {
      if (f.offset + f.data.size() > end) return FragmentRefusal::PastEnd;
    }
  } else if (d.total && end >= *d.total) {
    return FragmentRefusal::PastEnd;
  }
  for (const auto& f : d.pieces) {
    if (offset < f.offset + f.data.size() && f.offset < end) return FragmentRefusal::Overlap;
  }
  return std::nullopt;
}

IpReassembler::Outcome IpReassembler::add_fragment(uint32_t peer, std::span<const uint8_t> p,
                                                   std::chrono::steady_clock::time_point now) {
  const auto ipv4 = IpPacketView::parse(p);
  if (!ipv4 || !ipv4->is_v4()) return refuse(FragmentRefusal::Malformed);
  const auto body = ipv4->whole_payload();
  if (!body) return refuse(FragmentRefusal::Malformed);
  const size_t len = body->size();
  const bool more = ipv4->more_fragments();
  const size_t offset = size_t(ipv4->fragment_offset()) * 8;
  if (len == 0 || (more && len % 8 != 0)) return refuse(FragmentRefusal::BadLength);
  const size_t end = offset + len;
  if (end > kMaxIpv4Payload) return refuse(FragmentRefusal::TooLong);

  const Key key{peer, ipv4->src_v4().to_uint(), ipv4->dst_v4().to_uint(), ipv4->identification(), ipv4->protocol()};
  std::vector<uint8_t> whole;
  {
    std::lock_guard lock(mu_);
    auto it = datagrams_.find(key);
    // Every check before the datagram is touched: a refused fragment leaves
    // its datagram's timer as it was, and the shares it took go back.
    Share slot;
    if (it == datagrams_.end()) {
      auto s = datagram_budget_.take(peer);
      if (!s) return refuse(over(s.error()));
      slot = std::move(*s);
    }
    auto bytes = byte_budget_.take(peer, len);
    if (!bytes) return refuse(over(bytes.error()));
    static const Datagram kNone{};
    if (const auto why = check_locked(it == datagrams_.end() ? kNone : it->second, offset, len, more)) {
      return refuse(*why);
    }
    if (it == datagrams_.end()) {
      Datagram fresh;
      fresh.slot = std::move(slot);
      it = datagrams_.emplace(key, std::move(fresh)).first;
    }
    Datagram& kept = it->second;
    kept.last_update = now;
    if (!more) kept.total = end;
    kept.pieces.push_back(Piece{offset, std::vector<uint8_t>(body->begin(), body->end()), std::move(*bytes)});
    kept.have += len;
    // Pieces are disjoint and inside [0, total): their sizes add up to the
    // total only when they cover it exactly.
    if (!kept.total || kept.have != *kept.total) return Outcome{.kind = Outcome::Kind::Pending, .payload = {}, .reason = {}};
    whole.assign(*kept.total, 0);
    for (const auto& f : kept.pieces) std::copy(f.data.begin(), f.data.end(), whole.begin() + ptrdiff_t(f.offset));
    datagrams_.erase(it);
  }
  return Outcome{.kind = Outcome::Kind::Complete, .payload = std::move(whole), .reason = {}};
}

bool IpReassembler::complete(uint32_t peer, std::span<const uint8_t> packet, std::chrono::steady_clock::time_point now,
                             std::vector<uint8_t>& whole) {
  auto done = add_fragment(peer, packet, now);
  if (done.kind != Outcome::Kind::Complete) return false;
  whole = std::move(done.payload);
  return true;
}

size_t IpReassembler::remove_expired(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  return std::erase_if(datagrams_, [&](const auto& kv) { return now - kv.second.last_update > timeout_; });
}

size_t IpReassembler::pending() const {
  std::lock_guard lock(mu_);
  return datagrams_.size();
}

size_t IpReassembler::pending_of(uint32_t peer) const {
  std::lock_guard lock(mu_);
  return datagram_budget_.used(peer);
}

size_t IpReassembler::pending_bytes() const {
  std::lock_guard lock(mu_);
  return byte_budget_.used();
}

}  // namespace tessarin::gateway
