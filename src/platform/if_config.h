// Configures a network interface by its name: addresses, routes through it,
// link state, MTU and waiting for it to appear. Each operation resolves the
// name afresh, so operations may come in any order and at any time.
//
// Errors carry a fixed text followed by the system's text and " (code: N)";
// a name that matches no interface fails with "interface not found: NAME".
// Thread-safety: the implementations keep no state; any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "async/clock.h"
#include "base/error.h"

namespace tessarin::platform {

namespace ip = boost::asio::ip;

inline constexpr uint32_t kDefaultRouteMetric = 9000;  // a route added without a cost
inline constexpr auto kInterfaceWaitLimit = std::chrono::seconds(10);
inline constexpr auto kInterfaceWaitPoll = std::chrono::milliseconds(100);

inline constexpr std::string_view kInterfaceNotFound = "interface not found: ";
inline constexpr std::string_view kInterfaceWaitTimeout = "timed out waiting for interface ";

class IfConfigurer {
 public:
  virtual ~IfConfigurer() = default;

  // Routes go on-link through the interface; the destination's host bits are
  // cleared first. Adding a route that exists already succeeds.
  virtual Result<void> add_ipv4_route(const std::string& name, ip::address_v4 addr, uint8_t prefix_len,
                                      std::optional<int32_t> cost) = 0;
  virtual Result<void> remove_ipv4_route(const std::string& name, ip::address_v4 addr, uint8_t prefix_len) = 0;
  virtual Result<void> add_ipv6_route(const std::string& name, const ip::address_v6& addr, uint8_t prefix_len,
                                      std::optional<int32_t> cost) = 0;
  virtual Result<void> remove_ipv6_route(const std::string& name, const ip::address_v6& addr,
                                         uint8_t prefix_len) = 0;

  // Adding an address the interface already has succeeds.
  virtual Result<void> add_ip_address(const std::string& name, ip::address_v4 addr, uint8_t prefix_len) = 0;
  virtual Result<void> add_ipv6_address(const std::string& name, const ip::address_v6& addr, uint8_t prefix_len) = 0;
  // Without an address: every address of that family goes (single failures
  // are ignored), the other family's stay.
  virtual Result<void> remove_ip_address(const std::string& name, std::optional<ip::network_v4> addr) = 0;
  virtual Result<void> remove_ipv6_address(const std::string& name, std::optional<ip::network_v6> addr) = 0;

  virtual Result<void> set_interface_status(const std::string& name, bool up) = 0;
  // Failures to write the MTU are logged, not returned.
  virtual Result<void> set_interface_mtu(const std::string& name, uint32_t mtu) = 0;
  // Reverse-path filtering in loose mode, so replies to proxied subnets that
  // arrive through the adapter are not dropped.
  virtual Result<void> set_rp_filter_loose(const std::string& name) = 0;

  // Polls every 100 ms for up to 10 s on `clock`; the name is taken by value
  // because the wait outlives the call.
  virtual boost::asio::awaitable<Result<void>> wait_interface_show(std::string name,
                                                                   async::Clock& clock) = 0;
};

// The configurer of this operating system.
std::unique_ptr<IfConfigurer> make_if_configurer();

}  // namespace tessarin::platform
