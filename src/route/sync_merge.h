// The responder's merge of one sync request into the synced information:
// the peer-id conflict checks, the limits on what a credential requester may
// announce, and the connection and foreign-network parts.
#pragma once

#include <cstdint>

#include "route/synced_route_info.h"

namespace tessarin::route {

struct MergeParams {
  RoutePeerId my_peer_id = 0;
  std::uint64_t my_peer_route_id = 0;
  std::uint32_t my_version = 0;
  // The requester was admitted with a credential: it may announce only itself.
  bool credential_requester = false;
  async::TimePoint now{};
  std::int64_t now_unix = 0;
};

struct MergeOutcome {
  // The requester's record conflicts with a newer one of another node using
  // the same id: answer DuplicatePeerId and merge nothing.
  bool duplicate_requester = false;
  // Someone else announces this node's id with a higher version.
  bool my_id_duplicated = false;
  // The connection part was dropped: its bitmap is shorter than its peer count.
  bool short_bitmap = false;
  bool peers_changed = false;
  bool conn_changed = false;
  bool foreign_changed = false;
};

MergeOutcome merge_sync_request(SyncedRouteInfo& info, const ppb::SyncRouteInfoRequest& req, const MergeParams& p);

}  // namespace tessarin::route
