// Preparing the host around the node's virtual adapter: removing a stale
// adapter of ours left by an earlier run and the adapter's address from any
// other interface, checking that the adapter exists
// and carries its address, widening its mask, pinning its route's metric.
// Nothing here runs a shell or a script: the implementation talks to the
// kernel directly.
//
// Thread-safety: the implementations keep no state; any thread may call.
// Every call blocks briefly (one or two kernel requests).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include "base/error.h"

namespace tessarin::platform {

// 1 to 15 characters of [A-Za-z0-9._-], not "." or "..": what a Linux
// interface name can be, and nothing a command line or path could misread.
bool valid_adapter_name(std::string_view name);

class AdapterJobs {
 public:
  virtual ~AdapterJobs() = default;

  // Removes the adapter of exactly this name when it is a virtual adapter
  // (TUN) that no process holds open any more; true when one was removed.
  // An adapter of another kind, or one still in use, stays.
  virtual Result<bool> remove_stale_adapter(const std::string& name) = 0;
  // The TUN device that a process holds open and that has this name or
  // carries `addr`: another running program's adapter, which a start must
  // not take over; none when there is none.
  virtual Result<std::optional<std::string>> held_by(const std::string& name, boost::asio::ip::address_v4 addr) = 0;
  // Claims the adapter's name for this process, in this network namespace,
  // until the returned handle goes; a null handle when another process holds
  // the claim.
  virtual Result<std::shared_ptr<void>> claim_adapter(const std::string& name) = 0;
  // Sends one small datagram out of the adapter to `to` (UDP, the discard
  // port): traffic on a path that may have gone quiet, for its connection's
  // probes to answer or not.
  virtual Result<void> send_probe(const std::string& name, boost::asio::ip::address_v4 to) = 0;
  // Removes `addr` from every interface but the one named `keep_on`, so a
  // copy left elsewhere does not take the adapter's traffic; how many
  // addresses went.
  virtual Result<int> remove_address_elsewhere(boost::asio::ip::address_v4 addr, const std::string& keep_on) = 0;
  // Whether an interface of exactly this name exists.
  virtual bool adapter_exists(const std::string& name) = 0;
  // Whether the interface carries exactly this IPv4 address (any prefix).
  virtual bool adapter_has_address(const std::string& name, boost::asio::ip::address_v4 addr) = 0;
  // Replaces the address's current prefix on the interface with `prefix_len`;
  // the wider network's route is left to pin_route_metric.
  virtual Result<void> widen_mask(const std::string& name, boost::asio::ip::address_v4 addr,
                                  uint8_t prefix_len) = 0;
  // Leaves exactly one route to `net` through the interface, with `metric`.
  virtual Result<void> pin_route_metric(const std::string& name, boost::asio::ip::network_v4 net,
                                        uint32_t metric) = 0;
};

std::unique_ptr<AdapterJobs> make_adapter_jobs();

}  // namespace tessarin::platform
