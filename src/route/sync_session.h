// The sync state with one neighbour: what it is known to hold, the session
// ids and initiator flags of both sides, and the back-off after failures.
// Building a request and recording an answer are pure steps; the route's
// session task does the I/O.
// Thread-safety: none; the session manager guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "async/notifier.h"
#include "route/synced_route_info.h"

namespace tessarin::route {

inline constexpr std::chrono::milliseconds kSyncBackoffStart{50};
inline constexpr std::chrono::milliseconds kSyncBackoffMax{5000};
// Bounds of the time one exchange may take (see SyncRouteSession::call_timeout).
inline constexpr std::chrono::milliseconds kSyncCallTimeoutMin{500};
inline constexpr std::chrono::milliseconds kSyncCallTimeoutMax{5000};
// The first exchange's, before any was timed: a slow path gets no failure
// for its first try.
inline constexpr std::chrono::milliseconds kSyncCallTimeoutFirst{1000};

struct SyncRouteSession {
  RoutePeerId dst_peer = 0;
  std::uint64_t my_session_id = 0;
  std::uint64_t dst_session_id = 0;
  bool we_are_initiator = false;
  bool dst_is_initiator = false;
  std::map<RoutePeerId, std::uint32_t> dst_saved_peer_info_versions;
  std::map<RoutePeerId, std::uint32_t> dst_saved_conn_info_version;
  std::map<ppb::ForeignNetworkRouteInfoKey, std::uint32_t, peers::ForeignKeyLess> dst_saved_foreign_network_versions;
  std::set<RoutePeerId> unreachable_peers_for_peer_info;
  std::set<RoutePeerId> unreachable_peers_for_conn_info;
  bool need_sync_initiator_info = true;
  std::uint64_t rpc_tx_count = 0;
  std::uint64_t rpc_rx_count = 0;
  std::string task = "idle";
  std::chrono::milliseconds backoff = kSyncBackoffStart;
  // How long the next exchange may take: four times the last one, at least
  // kSyncCallTimeoutMin, so that a request or answer lost on a lossy link
  // (or sent to a neighbour that just died) costs half a second, not the RPC
  // default; doubled after a failure, for a slow neighbour or a large table.
  std::chrono::milliseconds call_timeout = kSyncCallTimeoutFirst;
  // A failing neighbour, a duplicate id and a neighbour announcing this
  // node's id are each reported once per session, not once per message.
  bool failure_logged = false;
  bool duplicate_logged = false;
  bool my_id_duplicated_logged = false;
  // Set when neither side is initiator any more; the session goes 30 s later.
  std::optional<async::TimePoint> inactive_since;
  std::shared_ptr<async::Notifier> wake = std::make_shared<async::Notifier>();

  bool active() const { return we_are_initiator || dst_is_initiator; }
  // A changed neighbour session id means it lost what we sent: start over.
  void check_session_id(std::uint64_t id);
  bool dst_has_conn_version(RoutePeerId peer, std::uint32_t version) const;
  // After a successful exchange: the neighbour now holds what `sent` carried.
  void record_sent(const ppb::SyncRouteInfoRequest& sent);
  // After a merged request: the neighbour holds what it sent us, as far as
  // this node holds it too (what it refused would only grow the maps).
  void record_received(const ppb::SyncRouteInfoRequest& received, const SyncedRouteInfo& held);
  void clear_saved();
  // Drops what the neighbour was known to hold of `peer` and its foreign entries.
  void forget_peer(RoutePeerId peer);
  // Next back-off delay; doubles up to the cap.
  std::chrono::milliseconds next_backoff();
  // After an exchange that took `took` and got an answer or not.
  void note_call(bool answered, std::chrono::milliseconds took);
  // What the session holds in memory, its saved versions included.
  std::size_t memory_bytes() const;
};

struct RequestContext {
  RoutePeerId my_peer_id = 0;
  const SyncedRouteInfo* info = nullptr;
  const ppb::RouteConnBitmap* cached_bitmap = nullptr;
  InclusionTest include;
};

// What this node tells the session's neighbour: records, connection lists
// and foreign entries it is not known to hold; held-back peers are noted in
// the session. `carries_data` says whether anything but the header is set.
struct BuiltRequest {
  ppb::SyncRouteInfoRequest request;
  bool carries_data = false;
};
BuiltRequest build_sync_request(SyncRouteSession& s, const RequestContext& ctx);

}  // namespace tessarin::route
