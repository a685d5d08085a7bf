// The public IPv6 lease client's state: the lease this node holds, when it
// may ask again after a refusal, and the peers' leased addresses it wants
// routed. The decisions are plain functions of that state and `now`; the
// route runs the calls they ask for.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "node/events.h"
#include "route/synced_route_info.h"

namespace tessarin::route {

inline constexpr std::int64_t kLeaseRetrySeconds = 30;

struct Ipv6Lease {
  RoutePeerId provider = 0;
  node::Ipv6Inet addr;
  std::int64_t obtained_unix = 0;
  std::int64_t valid_until_unix = 0;
  bool operator==(const Ipv6Lease&) const = default;
};

enum class LeaseStep {
  Idle,     // the lease is fresh, or a refusal is being waited out
  Drop,     // no provider (or the client is off): let the lease go
  Acquire,  // no lease yet
  Renew,    // past half its life
  Switch,   // another provider was selected: release the old lease, acquire anew
};

struct LeaseStepInput {
  bool enabled = false;
  std::optional<RoutePeerId> provider{};
  std::optional<Ipv6Lease> lease{};
  std::optional<std::int64_t> retry_at_unix{};
  std::int64_t now_unix = 0;
};

LeaseStep plan_lease_step(const LeaseStepInput& in);

class Ipv6LeaseClient {
 public:
  struct AddrChange {
    std::optional<node::Ipv6Inet> old_addr, new_addr;
  };
  struct RoutesChange {
    std::vector<node::Ipv6Inet> added, removed;
  };

  std::optional<Ipv6Lease> lease() const;
  std::optional<node::Ipv6Inet> addr() const;
  std::optional<RoutePeerId> provider() const;
  std::optional<std::int64_t> retry_at() const;

  // Holds `lease` (none: no lease); the change of address, if any.
  std::optional<AddrChange> set_lease(std::optional<Ipv6Lease> lease);
  // A refused or failed call: no lease, and no call before now + 30 s.
  std::optional<AddrChange> refused(std::int64_t now_unix);

  std::set<boost::asio::ip::address_v6> routes() const;
  // Replaces the wanted set; what was added and removed (as /128), if anything.
  std::optional<RoutesChange> set_routes(std::set<boost::asio::ip::address_v6> wanted);

 private:
  mutable std::mutex mu_;
  std::optional<Ipv6Lease> lease_;                 // guarded by mu_
  std::optional<std::int64_t> retry_at_;           // guarded by mu_
  std::set<boost::asio::ip::address_v6> routes_;   // guarded by mu_
};

}  // namespace tessarin::route
