// Which other nodes of this node's own network genuinely host a foreign
// network. A relay never announces a hosted network's digest (it admits
// peers at a relay without the secret): its route record carries a tag made
// with the digest and bound to the announcing node and its id inside the
// network. A node that holds the same digest recognises the genuine hosts by
// it; a member that merely copies a record cannot claim it for itself.
//
// Tag layout: HMAC-SHA256(key = digest, label || name length (2, LE) ||
// name || host peer id (4, LE) || id inside the network (4, LE)).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time_source.h"
#include "config/records.h"
#include "peers/map/route_trait.h"

namespace tessarin::peers {

config::SecretDigest foreign_host_tag(const config::SecretDigest& digest, std::string_view network,
                                      uint32_t host_peer_id, uint32_t id_in_network);

// The routes of this node's own network.
using HomeRoutes = std::function<std::vector<std::shared_ptr<RouteTrait>>()>;

// The other hosts of one network. A look-up that hits costs a search in a
// short vector; the view is rebuilt from the routes at most once a second
// on a miss and every kRefresh otherwise, so forged ids cannot make it
// rebuild per packet.
class VouchedHosts {
 public:
  static constexpr auto kRefresh = std::chrono::seconds(5);
  static constexpr auto kMissRefresh = std::chrono::seconds(1);

  // `ids` lists the ids that records of `network` announce (any tag).
  VouchedHosts(std::string network, std::optional<config::SecretDigest> digest,
               std::shared_ptr<const TimeSource> clock, HomeRoutes routes, std::function<std::vector<uint32_t>()> ids);

  // The node hosting the network under `id_there`, if a record vouches.
  std::optional<uint32_t> host_of(uint32_t id_there);
  // The vouched ids inside the network.
  std::vector<uint32_t> ids();

 private:
  bool due_locked(SteadyTime now, bool miss) const;
  std::optional<uint32_t> find_locked(uint32_t id_there) const;
  void rebuild_locked(SteadyTime now);

  const std::string network_;
  const std::optional<config::SecretDigest> digest_;
  const std::shared_ptr<const TimeSource> clock_;
  const HomeRoutes routes_;
  const std::function<std::vector<uint32_t>()> announced_ids_;
  std::mutex mu_;
  std::optional<SteadyTime> built_at_;                // guarded by mu_
  std::vector<std::pair<uint32_t, uint32_t>> hosts_;  // (id inside, host), guarded by mu_
};

}  // namespace tessarin::peers
