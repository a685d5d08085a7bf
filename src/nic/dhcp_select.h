// Choosing the node's virtual IPv4 address by DHCP among the addresses that
// the peers' routes carry: a state machine with no I/O. The DHCP task feeds
// it the route list on each pass and carries out the action it returns.
#pragma once

#include <optional>
#include <set>
#include <utility>

#include <boost/asio/ip/network_v4.hpp>

namespace tessarin::nic {

using Ipv4Inet = boost::asio::ip::network_v4;  // address and prefix length, host bits kept

// 10.126.126.0/24: the network used when no peer carries an address.
inline const Ipv4Inet kDefaultDhcpNetwork = Ipv4Inet(boost::asio::ip::make_address_v4("10.126.126.0"), 24);

// Orders by address, then prefix length.
struct InetLess {
  bool operator()(const Ipv4Inet& a, const Ipv4Inet& b) const {
    return std::pair(a.address().to_uint(), a.prefix_length()) < std::pair(b.address().to_uint(), b.prefix_length());
  }
};
using InetSet = std::set<Ipv4Inet, InetLess>;

// The first free host address of `base`'s network (neither the network nor
// the broadcast address, not in `used` with base's prefix length); none when
// every address is taken (always none for /31 and /32).
std::optional<Ipv4Inet> first_free_address(const Ipv4Inet& base, const InetSet& used);

// Prefix lengths of a network a DHCP node joins: a shorter one would take
// over a large part of the address space, a longer one has no free host.
inline constexpr unsigned kDhcpMinPrefix = 8;
inline constexpr unsigned kDhcpMaxPrefix = 30;

// Whether a peer's announced address can stand for the virtual network: a
// prefix length within the bounds above, and a unicast host address of its
// network (not 0.0.0.0/8, loopback, link-local, multicast or reserved, not
// the network's own or broadcast address).
bool plausible_dhcp_address(const Ipv4Inet& addr);

// The network a DHCP node joins: of the plausible used addresses, the
// network that most of them share (so one member announcing something odd
// steers no one); among equals the smallest, so every node picks the same.
// The default network when no used address is plausible.
Ipv4Inet dhcp_base_network(const InetSet& used);

class DhcpSelector {
 public:
  enum class Action { Keep, Move, Conflicted };
  struct Decision {
    Action action = Action::Keep;
    std::optional<Ipv4Inet> old_addr;
    std::optional<Ipv4Inet> new_addr;  // for move
  };

  // One pass over the addresses that the peers use. The base network is the
  // one that most plausible used addresses share (see dhcp_base_network), or
  // the default network.
  Decision pass(const InetSet& used) const;

  // The adapter was rebuilt at `addr` (or the address taken without adapter).
  void moved(Ipv4Inet addr) { current_ = addr; }
  // A move failed or the adapter closed: forget the address, so the next
  // pass builds an adapter again instead of keeping one that is gone.
  void reset() { current_.reset(); }
  // No free address: the node holds none.
  void conflicted() { current_.reset(); }

  const std::optional<Ipv4Inet>& current() const { return current_; }

 private:
  std::optional<Ipv4Inet> current_;
};

}  // namespace tessarin::nic
