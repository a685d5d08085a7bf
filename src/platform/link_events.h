// Tells when the host's network may have come back: a link going up or an
// address added (not a route: the node adds routes itself). Whoever waits for a path to reappear (the
// connectors) uses it instead of a timer.
//
//   auto w = platform::open_link_events(ex);   // in the node's namespace
//   while (co_await (*w)->next()) redial_now();
//
// Lifetime: the watcher owns its socket; destroying it ends a pending next().
// Thread-safety: one waiter at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace tessarin::platform {

class LinkEvents {
 public:
  virtual ~LinkEvents() = default;
  // Waits for the next change that may bring a path back; several changes
  // that arrive together count as one. Fails when the watcher breaks.
  virtual boost::asio::awaitable<Result<void>> next() = 0;
};

// Whether a batch of rtnetlink notifications, as the Linux watcher reads
// them, holds a link that is up and running or an added address.
bool netlink_brings_path_back(std::span<const uint8_t> batch);

// This system's watcher, opened in the calling thread's network namespace.
Result<std::unique_ptr<LinkEvents>> open_link_events(boost::asio::any_io_executor ex);

}  // namespace tessarin::platform
