// The networks this node proxies, as peers address them: a proxy's copy of
// the configured proxy networks, refreshed every second, with the
// translation of a mapped network to the real one behind it.
//
// Thread-safety: every member may be called from any thread; readers see
// one whole configuration (a rebuild is swapped in at once).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include "async/clock.h"
#include "config/records.h"

namespace tessarin::node {
class GlobalCtx;
}

namespace tessarin::gateway {

namespace ip = boost::asio::ip;

class CidrSet {
 public:
  struct Match {
    ip::address_v4 real;      // the destination in the real network
    ip::network_v4 network;   // the real network it lies in
  };

  // Rebuilds when `list` differs from the last one applied (order counts).
  void apply(const std::vector<config::ProxyNetworkConfig>& list);
  // The first network (in configuration order) that holds `dst`, with the
  // real address behind it.
  std::optional<Match> match(ip::address_v4 dst) const;
  bool is_empty() const;

  // Applies the node's configuration now and then every second, until
  // cancelled or the set is gone.
  static boost::asio::awaitable<void> run_refresh(std::weak_ptr<CidrSet> set, std::weak_ptr<node::GlobalCtx> ctx,
                                                  std::shared_ptr<async::Clock> clock);

 private:
  struct Entry {
    ip::network_v4 addressed;  // mapped_cidr, or cidr
    ip::network_v4 real;       // cidr
  };
  struct Snapshot {
    std::vector<config::ProxyNetworkConfig> source;
    std::vector<Entry> entries;
  };
  std::atomic<std::shared_ptr<const Snapshot>> snap_{std::make_shared<const Snapshot>()};
};

}  // namespace tessarin::gateway
