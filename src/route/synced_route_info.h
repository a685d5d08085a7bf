// The route information a node holds about its whole network: every peer's
// record, every peer's connection list and the foreign-network entries, with
// the merge rules that keep them monotonic (a record is replaced only by a
// strictly higher version).
// Thread-safety: none; the owner guards it with one mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "async/clock.h"
#include "peers/map/route_trait.h"
#include "route/route_table.h"

namespace tessarin::route {

namespace ppb = pb::peer_rpc;

struct StoredPeerInfo {
  ppb::RoutePeerInfo info;
  async::TimePoint received{};
  std::optional<async::TimePoint> unreachable_since;
  // The owner proved `info.noise_static_pubkey` is its own: by signing the
  // record with it, or by authenticating with it on the connection the record
  // came over. Only such a key binds the peer id and may become trusted.
  bool key_vouched = false;
};

struct RouteConnInfo {
  std::set<RoutePeerId> connected_peers;
  std::uint32_t version = 0;
  async::TimePoint last_update{};
};

using InclusionTest = std::function<bool(RoutePeerId)>;

// Caps on what peers can make a node store: records and lists of at most
// kMaxRoutePeers peers, lists of at most kMaxConnectedPeers entries, and a
// bitmap over at most kMaxBitmapPeers ids (its size grows with the square).
inline constexpr std::size_t kMaxRoutePeers = 4096;
inline constexpr std::size_t kMaxConnectedPeers = 1024;
inline constexpr std::size_t kMaxBitmapPeers = 8192;
// Foreign-network entries learned through sync: at most this many, this
// many per announcing peer, and all of them within a memory budget counted
// as foreign_entry_bytes() says.
inline constexpr std::size_t kMaxForeignEntries = 16384;
inline constexpr std::size_t kMaxForeignEntriesPerOwner = 4096;
inline constexpr std::size_t kMaxForeignBytes = 16u << 20;

// What one stored foreign entry costs in memory (map node included).
std::size_t foreign_entry_bytes(const ppb::ForeignNetworkRouteInfoKey& key, const ppb::ForeignNetworkRouteInfoEntry& e);

// The memory and per-owner counts of the stored foreign entries, which new
// entries are charged against.
struct ForeignUsage {
  std::size_t bytes = 0;
  std::size_t count = 0;
  std::map<RoutePeerId, std::size_t> per_owner;
};
enum class ForeignUpdate { Stored, Stale, OverCap, Malformed };

struct SyncedRouteInfo {
  std::map<RoutePeerId, StoredPeerInfo> peer_infos;
  std::map<RoutePeerId, RouteConnInfo> conn_map;
  peers::ForeignNetworkRouteMap foreign_network;
  // Raised once per merge that changed a record.
  std::uint64_t version = 0;

  // Stores `info` when new or of a strictly higher version (new peers only
  // below kMaxRoutePeers).
  bool update_peer_info(const ppb::RoutePeerInfo& info, async::TimePoint now, bool key_vouched = false);
  // Whether update_peer_info would store a record of this peer and version.
  bool would_take_peer_info(RoutePeerId peer, std::uint32_t version) const;
  // Stores the list when new or of a strictly higher version, within the caps.
  bool update_peer_conn_info(RoutePeerId peer, std::uint32_t version, std::set<RoutePeerId> connected,
                             async::TimePoint now);
  // Applies every row of a bitmap; nullopt (nothing applied) when the bitmap
  // is shorter than its peer count implies.
  std::optional<bool> apply_conn_bitmap(const ppb::RouteConnBitmap& m, async::TimePoint now,
                                        const std::function<bool(RoutePeerId)>& accept);
  bool apply_conn_list(const ppb::RouteConnPeerList& l, async::TimePoint now,
                       const std::function<bool(RoutePeerId)>& accept);
  // New key inserted, present key replaced only by a higher version; both
  // charged to `usage` and refused past the caps.
  ForeignUpdate update_foreign(const ppb::RouteForeignNetworkInfos::Info& item, std::int64_t now_unix,
                               ForeignUsage& usage);
  ForeignUsage foreign_usage() const;
  // Drops entries of other peers that `keep` declines and that have not been
  // refreshed for `max_age` seconds; returns how many went.
  std::size_t expire_foreign(std::int64_t now_unix, std::int64_t max_age, const std::function<bool(RoutePeerId)>& keep);
  // Rows: peers with a list that pass `include`, with their version; columns
  // also every peer those lists name (version 0), up to kMaxBitmapPeers ids.
  ppb::RouteConnBitmap build_conn_bitmap(const InclusionTest& include) const;
  ppb::RouteForeignNetworkSummary summarize_foreign_networks(bool fill_peer_id) const;
  ConnLists conn_lists() const;
  PeerInfoMap peer_info_map() const;
  // Forgets a peer's record, list and the foreign entries it announced.
  void purge(RoutePeerId peer);
};

}  // namespace tessarin::route
