// The optional host firewall around the virtual adapter: traffic that comes
// in through the adapter is admitted only from the virtual network and the
// proxied subnets; everything else arriving on it is dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/error.h"

namespace tessarin::platform {

struct AdapterFirewallRules {
  std::string interface_name;
  std::vector<boost::asio::ip::network_v4> admitted;     // the virtual network and the proxied subnets
  std::vector<boost::asio::ip::network_v6> admitted_v6;  // the virtual IPv6 network
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Creates or replaces the adapter's rules.
  virtual Result<void> apply(const AdapterFirewallRules& rules) = 0;
  // Removes the adapter's rules; rules that do not exist are no error.
  virtual Result<void> remove(const std::string& interface_name) = 0;
};

// The nftables table name of an adapter: "tessarin_" and the name in hex, so
// any interface name gives a valid, distinct identifier.
std::string firewall_table_name(const std::string& interface_name);

// The nft script that replaces the adapter's table; fails for an interface
// name that is not safe to quote. Networks are written with host bits cleared.
Result<std::string> firewall_script(const AdapterFirewallRules& rules);
// The nft script that deletes the adapter's table (creating it first, so the
// deletion never fails on a missing table).
std::string firewall_remove_script(const std::string& interface_name);

// The firewall of this operating system (nftables through the nft program).
std::unique_ptr<Firewall> make_firewall();

}  // namespace tessarin::platform
