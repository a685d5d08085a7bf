#include "nic/dhcp_select.h"

#include <map>

#include "base/ip_address.h"

namespace tessarin::nic {
namespace {

uint32_t mask_of(unsigned plen) { return plen == 0 ? 0 : ~uint32_t{0} << (32 - plen); }

bool same_network(const Ipv4Inet& a, const Ipv4Inet& b) {
  const uint32_t m = mask_of(b.prefix_length());
  return a.prefix_length() == b.prefix_length() && (a.address().to_uint() & m) == (b.address().to_uint() & m);
}

}  // namespace

bool plausible_dhcp_address(const Ipv4Inet& addr) {
  const unsigned plen = addr.prefix_length();
  if (plen < kDhcpMinPrefix || plen > kDhcpMaxPrefix) return false;
  const uint32_t a = addr.address().to_uint();
  const uint8_t first = static_cast<uint8_t>(a >> 24);
  if (first == 0 || first == 127 || first >= 224) return false;  // this network, loopback, multicast, reserved
  if (is_link_local_v4(addr.address())) return false;
  const uint32_t host = a & ~mask_of(plen);
  return host != 0 && host != ~mask_of(plen);
}

Ipv4Inet dhcp_base_network(const InetSet& used) {
  std::map<Ipv4Inet, size_t, InetLess> votes;
  for (const auto& u : used) {
    if (!plausible_dhcp_address(u)) continue;
    ++votes[u.canonical()];
  }
  std::optional<Ipv4Inet> best;
  size_t best_votes = 0;
  for (const auto& [net, n] : votes) {  // ordered: the first of equals is the smallest
    if (n > best_votes) {
      best = net;
      best_votes = n;
    }
  }
  return best.value_or(kDefaultDhcpNetwork);
}

std::optional<Ipv4Inet> first_free_address(const Ipv4Inet& base, const InetSet& used) {
  const unsigned plen = base.prefix_length();
  if (plen >= 31) return std::nullopt;
  const uint32_t net = base.address().to_uint() & mask_of(plen);
  const uint32_t bcast = net | ~mask_of(plen);
  for (uint64_t a = uint64_t{net} + 1; a < bcast; ++a) {
    Ipv4Inet c(boost::asio::ip::address_v4(static_cast<uint32_t>(a)), static_cast<unsigned short>(plen));
    if (!used.contains(c)) return c;
  }
  return std::nullopt;
}

DhcpSelector::Decision DhcpSelector::pass(const InetSet& used) const {
  const Ipv4Inet base = dhcp_base_network(used);
  if (current_ && same_network(*current_, base) && !used.contains(*current_)) return {Action::Keep, current_, current_};
  const auto candidate = first_free_address(base, used);
  if (candidate == current_) return {Action::Keep, current_, current_};
  if (!candidate) return {Action::Conflicted, current_, std::nullopt};
  return {Action::Move, current_, candidate};
}

}  // namespace tessarin::nic
