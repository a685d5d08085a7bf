#include "nic/dhcp_select.h"

namespace tessarin::nic {
namespace {

uint32_t mask_of(unsigned plen) { return plen == 0 ? 0 : ~uint32_t{0} << (32 - plen); }

bool same_network(const Ipv4Inet& a, const Ipv4Inet& b) {
  const uint32_t m = mask_of(b.prefix_length());
  return a.prefix_length() == b.prefix_length() && (a.address().to_uint() & m) == (b.address().to_uint() & m);
}

}  // namespace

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
  const Ipv4Inet base = used.empty() ? kDefaultDhcpNetwork : *used.begin();
  if (current_ && same_network(*current_, base) && !used.contains(*current_)) return {Action::keep, current_, current_};
  const auto candidate = first_free_address(base, used);
  if (candidate == current_) return {Action::keep, current_, current_};
  if (!candidate) return {Action::conflicted, current_, std::nullopt};
  return {Action::move, current_, candidate};
}

}  // namespace tessarin::nic
