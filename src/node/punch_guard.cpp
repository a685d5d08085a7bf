#include "node/punch_guard.h"

#include <algorithm>

#include "base/ip_address.h"
#include "node/drop_stats.h"

namespace tessarin::node {

namespace ip = boost::asio::ip;

std::string_view to_string(PunchRefusal r) {
  switch (r) {
    case PunchRefusal::SpecialRange: return "punch target is not a public host address";
    case PunchRefusal::NotVouched: return "punch target is not an address of the asking peer";
    case PunchRefusal::CallerJobs: return "punch jobs of this peer over the limit";
    case PunchRefusal::CallerDatagrams: return "punch datagrams of this peer over the limit";
    case PunchRefusal::NodeJobs: return "punch jobs of this node over the limit";
    case PunchRefusal::NodeDatagrams: return "punch datagrams of this node over the limit";
    case PunchRefusal::TargetDatagrams: return "punch datagrams toward this address over the limit";
  }
  return "punch refused";
}

std::string_view metric_name(PunchRefusal r) {
  switch (r) {
    case PunchRefusal::SpecialRange: return "special_range";
    case PunchRefusal::NotVouched: return "not_vouched";
    case PunchRefusal::CallerJobs: return "caller_jobs";
    case PunchRefusal::CallerDatagrams: return "caller_datagrams";
    case PunchRefusal::NodeJobs: return "node_jobs";
    case PunchRefusal::NodeDatagrams: return "node_datagrams";
    case PunchRefusal::TargetDatagrams: return "target_datagrams";
  }
  return "";
}

void PunchGuard::report_refusals(StatsManager* stats, const std::string& network) {
  report_drops(refused_, stats, {.labels = {{"network_name", network}}, .prefix = "punch_"}, metric_name);
}

namespace {

bool in_v4(uint32_t a, uint32_t net, int len) { return len == 0 || (a >> (32 - len)) == (net >> (32 - len)); }

constexpr uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

bool special_v4(const ip::address_v4& a) {
  struct Net {
    uint32_t net;
    int len;
  };
  static constexpr Net kSpecial[] = {
      {v4(192, 0, 0, 0), 24},     // protocol assignments
      {v4(192, 0, 2, 0), 24},     // documentation
      {v4(192, 31, 196, 0), 24},  // AS112
      {v4(192, 52, 193, 0), 24},  // AMT
      {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
      {v4(192, 175, 48, 0), 24},  // direct delegation AS112
      {v4(198, 18, 0, 0), 15},    // benchmarking
      {v4(198, 51, 100, 0), 24},  // documentation
      {v4(203, 0, 113, 0), 24},   // documentation
  };
  const auto u = a.to_uint();
  return std::any_of(std::begin(kSpecial), std::end(kSpecial), [&](const Net& n) { return in_v4(u, n.net, n.len); });
}

bool special_v6(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  const auto w = [&](int i) { return uint16_t(b[2 * i] << 8 | b[2 * i + 1]); };
  if ((b[0] & 0xe0) != 0x20) return true;               // only 2000::/3 is global unicast
  if (w(0) == 0x2001 && w(1) < 0x0200) return true;     // 2001::/23 protocol assignments
  if (w(0) == 0x2001 && w(1) == 0x0db8) return true;    // documentation
  if (w(0) == 0x2002) return true;                      // 6to4
  if ((w(0) & 0xfff0) == 0x3ff0) return true;           // 3fff::/20 documentation
  return false;
}

}  // namespace

bool is_punch_target_address(const ip::address& a) {
  if (!is_public_unicast(a)) return false;
  if (a.is_v4()) return !special_v4(a.to_v4());
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return !special_v4(ip::make_address_v4(ip::v4_mapped, v6));
  return !special_v6(v6);
}

namespace {

ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::vector<PunchAim> unseen_aims(std::span<const PunchAim> toward, std::span<const ip::address> seen) {
  std::vector<PunchAim> out;
  for (const auto& a : toward) {
    const auto t = plain(a.target);
    if (std::none_of(seen.begin(), seen.end(), [&](const ip::address& s) { return plain(s) == t; })) out.push_back(a);
  }
  return out;
}

std::optional<PunchRefusal> PunchGuard::check_target(const ip::address& target, std::span<const ip::address> vouched) {
  const auto t = plain(target);
  if (!is_punch_target_address(t)) return count(PunchRefusal::SpecialRange);
  if (std::none_of(vouched.begin(), vouched.end(), [&](const ip::address& v) { return plain(v) == t; }))
    return count(PunchRefusal::NotVouched);
  return std::nullopt;
}

void PunchGuard::roll(Window& w, async::TimePoint now) const {
  if (now - w.start >= limits_.window || now < w.start) w = Window{now, 0, 0};
}

bool PunchGuard::targets_have_room_locked(std::span<const PunchAim> aims, async::TimePoint now) {
  for (const auto& a : aims) {
    const auto t = plain(a.target);
    auto it = targets_.find(t);
    if (it == targets_.end()) {
      if (targets_.size() >= limits_.max_targets) {
        // Only a window that has ended may go: forgetting an open one would
        // hand its address a fresh budget.
        std::erase_if(targets_, [&](const auto& e) { return now - e.second.start >= limits_.window || now < e.second.start; });
        if (targets_.size() >= limits_.max_targets) return false;
      }
      it = targets_.emplace(t, Window{now, 0, 0}).first;
    }
    roll(it->second, now);
    uint64_t wanted = 0;
    for (const auto& b : aims)
      if (plain(b.target) == t) wanted += b.datagrams;
    if (it->second.datagrams + wanted > limits_.target_datagrams) return false;
  }
  return true;
}

std::optional<PunchRefusal> PunchGuard::admit(uint32_t caller, uint64_t datagrams, async::TimePoint now,
                                              std::span<const PunchAim> unseen) {
  std::lock_guard lk(mu_);
  roll(node_, now);
  auto it = callers_.find(caller);
  if (it == callers_.end()) {
    if (callers_.size() >= limits_.max_callers) {
      auto oldest = std::min_element(callers_.begin(), callers_.end(),
                                     [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
      callers_.erase(oldest);
    }
    it = callers_.emplace(caller, Window{now, 0, 0}).first;
  }
  Window& c = it->second;
  roll(c, now);
  if (c.jobs + 1 > limits_.caller_jobs) return count(PunchRefusal::CallerJobs);
  if (c.datagrams + datagrams > limits_.caller_datagrams) return count(PunchRefusal::CallerDatagrams);
  if (node_.jobs + 1 > limits_.node_jobs) return count(PunchRefusal::NodeJobs);
  if (node_.datagrams + datagrams > limits_.node_datagrams) return count(PunchRefusal::NodeDatagrams);
  if (!targets_have_room_locked(unseen, now)) return count(PunchRefusal::TargetDatagrams);
  for (const auto& a : unseen) targets_[plain(a.target)].datagrams += a.datagrams;
  c.jobs += 1;
  c.datagrams += datagrams;
  node_.jobs += 1;
  node_.datagrams += datagrams;
  return std::nullopt;
}

}  // namespace tessarin::node
