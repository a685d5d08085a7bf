// Captures copies of the IPv4 UDP packets that the host sends out of given
// interfaces (sniffing: the packets still leave as usual). Only outgoing
// packets are delivered; the caller decides which are broadcasts it wants.
//
// Thread-safety: one receiver at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace tessarin::platform {

class BroadcastCapture {
 public:
  virtual ~BroadcastCapture() = default;
  // The next captured IPv4 packet (from its IP header on) in `buf`; returns
  // its length, cut to the buffer.
  virtual boost::asio::awaitable<Result<size_t>> receive(std::span<uint8_t> buf) = 0;
  // The backend's name for events and logs.
  virtual std::string_view backend_name() const = 0;
};

// Opens the capture on the named interfaces, in the caller's network
// namespace. Fails when none of them exists or the socket cannot be opened
// (it needs CAP_NET_RAW).
Result<std::unique_ptr<BroadcastCapture>> open_broadcast_capture(boost::asio::any_io_executor ex,
                                                                 const std::vector<std::string>& interfaces);

}  // namespace tessarin::platform
