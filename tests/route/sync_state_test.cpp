#include <gtest/gtest.h>

#include "route/sync_merge.h"
#include "route/sync_session.h"

namespace tessarin::route {
namespace {

const async::TimePoint kNow = async::TimePoint{} + std::chrono::hours(1);

ppb::RoutePeerInfo rec(RoutePeerId id, std::uint32_t version, std::uint64_t route_id = 0) {
  ppb::RoutePeerInfo r;
  r.peer_id = id;
  r.version = version;
  r.peer_route_id = route_id ? route_id : 1000 + id;
  return r;
}

TEST(SyncedRouteInfo, RecordsAndListsOnlyMoveForward) {
  SyncedRouteInfo s;
  EXPECT_TRUE(s.update_peer_info(rec(2, 3), kNow));
  EXPECT_FALSE(s.update_peer_info(rec(2, 3), kNow));
  EXPECT_FALSE(s.update_peer_info(rec(2, 1), kNow));
  EXPECT_TRUE(s.update_peer_info(rec(2, 4), kNow));
  EXPECT_TRUE(s.update_peer_conn_info(2, 5, {1, 3}, kNow));
  EXPECT_FALSE(s.update_peer_conn_info(2, 5, {1}, kNow));
  EXPECT_FALSE(s.update_peer_conn_info(2, 4, {1}, kNow));
  EXPECT_EQ(s.conn_map.at(2).connected_peers, (std::set<RoutePeerId>{1, 3}));
}

TEST(SyncedRouteInfo, BitmapCarriesIncludedRowsAndTheirColumns) {
  SyncedRouteInfo s;
  s.update_peer_conn_info(1, 2, {2, 3}, kNow);
  s.update_peer_conn_info(2, 7, {1}, kNow);
  s.update_peer_conn_info(9, 4, {1, 2}, kNow);  // excluded row
  const auto m = s.build_conn_bitmap([](RoutePeerId p) { return p != 9; });
  ASSERT_EQ(m.peer_ids.size(), 3u);  // 1, 2, 3 (3 only as a column)
  EXPECT_EQ(m.peer_ids[0].version, 2u);
  EXPECT_EQ(m.peer_ids[1].version, 7u);
  EXPECT_EQ(m.peer_ids[2].version, 0u);
  EXPECT_EQ(m.bitmap.size(), 2u);

  SyncedRouteInfo other;
  EXPECT_EQ(other.apply_conn_bitmap(m, kNow, [](RoutePeerId) { return true; }), true);
  EXPECT_EQ(other.conn_map.at(1).connected_peers, (std::set<RoutePeerId>{2, 3}));
  EXPECT_EQ(other.conn_map.at(2).connected_peers, (std::set<RoutePeerId>{1}));
  EXPECT_EQ(other.conn_map.at(2).version, 7u);
  EXPECT_FALSE(other.conn_map.contains(9));
}

TEST(SyncedRouteInfo, ShortBitmapIsRefusedWhole) {
  SyncedRouteInfo s;
  ppb::RouteConnBitmap m;
  for (RoutePeerId p : {1u, 2u, 3u, 4u}) m.peer_ids.push_back({.peer_id = p, .version = 1});
  m.bitmap = {0xff};  // 16 bits needed, 8 given
  EXPECT_EQ(s.apply_conn_bitmap(m, kNow, [](RoutePeerId) { return true; }), std::nullopt);
  EXPECT_TRUE(s.conn_map.empty());
}

TEST(SyncRouteSession, DstHasConnVersion) {
  SyncRouteSession s;
  s.dst_peer = 5;
  s.dst_saved_conn_info_version = {{2, 4}};
  struct Case {
    RoutePeerId peer;
    std::uint32_t version;
    bool has;
  } cases[] = {{2, 0, true}, {5, 9, true}, {2, 3, true}, {2, 4, true}, {2, 5, false}, {3, 1, false}};
  for (const auto& c : cases) EXPECT_EQ(s.dst_has_conn_version(c.peer, c.version), c.has) << c.peer << "/" << c.version;
}

TEST(SyncRouteSession, SessionIdChangeClearsSavedVersionsAndSavedNeverLowers) {
  SyncRouteSession s;
  ppb::SyncRouteInfoRequest sent;
  sent.peer_infos.emplace().items = {rec(2, 5)};
  s.record_sent(sent);
  sent.peer_infos->items = {rec(2, 3)};
  s.record_sent(sent);
  EXPECT_EQ(s.dst_saved_peer_info_versions.at(2), 5u);
  s.check_session_id(77);
  EXPECT_EQ(s.dst_session_id, 77u);
  EXPECT_TRUE(s.dst_saved_peer_info_versions.empty());
}

TEST(SyncRouteSession, BackoffDoublesToItsCap) {
  SyncRouteSession s;
  std::vector<long> seen;
  for (int i = 0; i < 9; ++i) seen.push_back(s.next_backoff().count());
  EXPECT_EQ(seen, (std::vector<long>{50, 100, 200, 400, 800, 1600, 3200, 5000, 5000}));
}

TEST(SyncRouteSession, CallTimeoutFollowsTheExchanges) {
  using ms = std::chrono::milliseconds;
  struct Step {
    bool answered;
    long took_ms;
    long timeout_after_ms;
  };
  const Step steps[] = {
      {false, 1000, 2000},  // no answer: doubles
      {false, 2000, 4000},
      {false, 4000, 5000},  // up to the cap
      {true, 30, 500},      // a quick answer: down to the floor
      {true, 600, 2400},    // a slow one: four times its time
      {true, 3000, 5000},   // capped
      {true, 100, 500},
      {true, 200, 800},
      {false, 200, 1600},
  };
  SyncRouteSession s;
  EXPECT_EQ(s.call_timeout, kSyncCallTimeoutFirst);
  for (const auto& st : steps) {
    s.note_call(st.answered, ms(st.took_ms));
    EXPECT_EQ(s.call_timeout, ms(st.timeout_after_ms)) << st.answered << " " << st.took_ms;
  }
}

// A node (1) that knows a chain 1-2-3-...-n and talks to peer 2.
struct RequestFixture {
  SyncedRouteInfo info;
  SyncRouteSession s;
  ppb::RouteConnBitmap bitmap;

  explicit RequestFixture(RoutePeerId n, bool dst_supports_list) {
    for (RoutePeerId p = 1; p <= n; ++p) {
      auto r = rec(p, 1);
      if (p == 2) r.feature_flag.emplace().support_conn_list_sync = dst_supports_list;
      info.update_peer_info(r, kNow);
      std::set<RoutePeerId> c;
      if (p > 1) c.insert(p - 1);
      if (p < n) c.insert(p + 1);
      info.update_peer_conn_info(p, 1, c, kNow);
    }
    s.dst_peer = 2;
    bitmap = info.build_conn_bitmap([](RoutePeerId) { return true; });
  }
  BuiltRequest build(InclusionTest include = [](RoutePeerId) { return true; }) {
    return build_sync_request(s, RequestContext{1, &info, &bitmap, std::move(include)});
  }
};

TEST(BuildSyncRequest, SendsWhatTheNeighbourLacksOnce) {
  RequestFixture f(4, true);
  auto first = f.build();
  ASSERT_TRUE(first.carries_data);
  std::vector<RoutePeerId> ids;
  for (const auto& r : first.request.peer_infos->items) ids.push_back(r.peer_id);
  EXPECT_EQ(ids, (std::vector<RoutePeerId>{1, 3, 4}));  // never the destination's own record
  f.s.record_sent(first.request);
  EXPECT_FALSE(f.build().carries_data);
}

TEST(BuildSyncRequest, HoldsBackUnreachablePeers) {
  RequestFixture f(4, true);
  auto built = f.build([](RoutePeerId p) { return p != 4; });
  for (const auto& r : built.request.peer_infos->items) EXPECT_NE(r.peer_id, 4u);
  EXPECT_EQ(f.s.unreachable_peers_for_peer_info, (std::set<RoutePeerId>{4}));
  EXPECT_EQ(f.s.unreachable_peers_for_conn_info, (std::set<RoutePeerId>{4}));
}

TEST(BuildSyncRequest, ListOnlyWhenSupportedAndSmaller) {
  // A full exchange is cheaper as a bitmap; one changed list afterwards is
  // cheaper as a list, but only a neighbour that supports lists gets one.
  struct Case {
    bool supports;
    bool incremental;
    std::size_t expected_index;
  } cases[] = {
      {true, false, ppb::SyncRouteInfoRequest::kConnBitmap},
      {true, true, ppb::SyncRouteInfoRequest::kConnPeerList},
      {false, true, ppb::SyncRouteInfoRequest::kConnBitmap},
  };
  for (const auto& c : cases) {
    RequestFixture f(12, c.supports);
    if (c.incremental) {
      f.s.record_sent(f.build().request);
      f.info.update_peer_conn_info(7, 2, {6}, kNow);
    }
    EXPECT_EQ(f.build().request.conn_info.index(), c.expected_index) << c.supports << " " << c.incremental;
  }
}

MergeParams params(RoutePeerId requester, bool credential = false) {
  return MergeParams{.my_peer_id = 1, .my_peer_route_id = 1001, .my_version = 5, .requester = requester,
                     .credential_requester = credential, .now = kNow, .now_unix = 1'700'000'000};
}

ppb::SyncRouteInfoRequest request_from(RoutePeerId from, std::vector<ppb::RoutePeerInfo> records) {
  ppb::SyncRouteInfoRequest r;
  r.my_peer_id = from;
  r.peer_infos.emplace().items = std::move(records);
  return r;
}

TEST(MergeSyncRequest, PeerIdConflicts) {
  SyncedRouteInfo s;
  s.update_peer_info(rec(2, 9), kNow);
  // Another node claiming id 2 with an older version: refused whole.
  auto out = merge_sync_request(s, request_from(2, {rec(2, 4, 555), rec(3, 1)}), params(2));
  EXPECT_TRUE(out.duplicate_requester);
  EXPECT_FALSE(s.peer_infos.contains(3));
  // Someone announcing our id with a newer version: flagged, never stored.
  out = merge_sync_request(s, request_from(3, {rec(1, 6, 777), rec(3, 1)}), params(3));
  EXPECT_TRUE(out.my_id_duplicated);
  EXPECT_FALSE(s.peer_infos.contains(1));
  EXPECT_TRUE(s.peer_infos.contains(3));
  // Our own id, our own route id: an echo, not a conflict.
  out = merge_sync_request(s, request_from(3, {rec(1, 9, 1001)}), params(3));
  EXPECT_FALSE(out.my_id_duplicated);
}

TEST(MergeSyncRequest, CredentialRequesterAnnouncesOnlyItself) {
  SyncedRouteInfo s;
  auto req = request_from(7, {rec(7, 1), rec(8, 1)});
  req.peer_infos->items[0].feature_flag.emplace().kcp_input = true;
  ppb::RouteConnPeerList list;
  list.peer_conn_infos.push_back({.peer_id = ppb::PeerIdVersion{7, 1}, .connected_peer_ids = {1, 8}});
  list.peer_conn_infos.push_back({.peer_id = ppb::PeerIdVersion{8, 1}, .connected_peer_ids = {7}});
  req.conn_info = list;
  req.foreign_network_infos.emplace().infos.push_back(
      {.key = ppb::ForeignNetworkRouteInfoKey{7, "x"}, .value = ppb::ForeignNetworkRouteInfoEntry{}});
  merge_sync_request(s, req, params(7, true));
  ASSERT_TRUE(s.peer_infos.contains(7));
  EXPECT_FALSE(s.peer_infos.contains(8));
  const auto& flags = *s.peer_infos.at(7).info.feature_flag;
  EXPECT_TRUE(flags.is_credential_peer);
  EXPECT_TRUE(flags.kcp_input);
  EXPECT_TRUE(s.conn_map.contains(7));
  EXPECT_FALSE(s.conn_map.contains(8));
  EXPECT_TRUE(s.foreign_network.empty());
}

TEST(MergeSyncRequest, ForeignEntriesReplacedOnlyByHigherVersions) {
  SyncedRouteInfo s;
  auto item = [](std::uint32_t version, std::vector<RoutePeerId> peers) {
    ppb::RouteForeignNetworkInfos::Info i;
    i.key = ppb::ForeignNetworkRouteInfoKey{4, "guest"};
    i.value.emplace().version = version;
    i.value->foreign_peer_ids = std::move(peers);
    return i;
  };
  auto usage = s.foreign_usage();
  EXPECT_EQ(s.update_foreign(item(5, {10}), 100, usage), ForeignUpdate::Stored);
  EXPECT_EQ(s.update_foreign(item(5, {11}), 100, usage), ForeignUpdate::Stale);
  EXPECT_EQ(s.update_foreign(ppb::RouteForeignNetworkInfos::Info{.key = {}, .value = {}}, 100, usage),
            ForeignUpdate::Malformed);
  EXPECT_EQ(s.update_foreign(item(6, {11, 12}), 100, usage), ForeignUpdate::Stored);
  EXPECT_EQ(usage.bytes, s.foreign_usage().bytes);
  const auto summary = s.summarize_foreign_networks(false);
  EXPECT_EQ(summary.info_map.at(4).peer_count, 2u);
  EXPECT_EQ(summary.info_map.at(4).peer_id, 0u);
  EXPECT_EQ(s.summarize_foreign_networks(true).info_map.at(4).peer_id, 4u);
}

TEST(MergeSyncRequest, ForeignEntriesAreCappedPerOwnerAndInMemory) {
  // Many small entries of one owner stop at its share; big entries of many
  // owners stop at the memory budget. Either way the rest is counted.
  struct Case {
    const char* name;
    std::size_t owners;
    std::size_t per_owner;
    std::size_t peers_per_entry;
  } cases[] = {
      {"one_owner_many_networks", 1, kMaxForeignEntriesPerOwner + 100, 1},
      {"many_owners_big_entries", 64, 100, 1000},
  };
  for (const auto& c : cases) {
    SyncedRouteInfo s;
    ppb::SyncRouteInfoRequest req;
    req.my_peer_id = 2;
    auto& infos = req.foreign_network_infos.emplace().infos;
    for (std::size_t o = 0; o < c.owners; ++o)
      for (std::size_t n = 0; n < c.per_owner; ++n) {
        ppb::RouteForeignNetworkInfos::Info i;
        i.key = ppb::ForeignNetworkRouteInfoKey{static_cast<RoutePeerId>(10 + o), "net-" + std::to_string(n)};
        i.value.emplace().version = 1;
        i.value->foreign_peer_ids.assign(c.peers_per_entry, 7);
        infos.push_back(std::move(i));
      }
    const auto out = merge_sync_request(s, req, params(2));
    const auto usage = s.foreign_usage();
    EXPECT_LE(usage.bytes, kMaxForeignBytes) << c.name;
    for (const auto& [owner, n] : usage.per_owner) EXPECT_LE(n, kMaxForeignEntriesPerOwner) << c.name;
    EXPECT_GT(out.foreign_dropped, 0u) << c.name;
    EXPECT_EQ(s.foreign_network.size() + out.foreign_dropped, infos.size()) << c.name;
  }
}

TEST(MergeSyncRequest, OwnForeignEntriesAreNotOverwritten) {
  SyncedRouteInfo s;
  ppb::SyncRouteInfoRequest req;
  req.my_peer_id = 2;
  req.foreign_network_infos.emplace().infos.push_back(
      {.key = ppb::ForeignNetworkRouteInfoKey{1, "guest"}, .value = ppb::ForeignNetworkRouteInfoEntry{.version = 9}});
  merge_sync_request(s, req, params(2));
  EXPECT_TRUE(s.foreign_network.empty());
}

TEST(SyncedRouteInfo, ForeignEntriesOfUnknownPeersExpire) {
  SyncedRouteInfo s;
  auto usage = s.foreign_usage();
  for (RoutePeerId owner : {3u, 4u}) {
    ppb::RouteForeignNetworkInfos::Info i;
    i.key = ppb::ForeignNetworkRouteInfoKey{owner, "guest"};
    i.value.emplace().version = 1;
    ASSERT_EQ(s.update_foreign(i, 1000, usage), ForeignUpdate::Stored);
  }
  auto keep3 = [](RoutePeerId p) { return p == 3; };
  EXPECT_EQ(s.expire_foreign(1060, 60, keep3), 0u);  // not old enough yet
  EXPECT_EQ(s.expire_foreign(1061, 60, keep3), 1u);
  ASSERT_EQ(s.foreign_network.size(), 1u);
  EXPECT_EQ(s.foreign_network.begin()->first.peer_id, 3u);
}

TEST(SyncRouteSession, RecordsReceivedVersionsOnlyOfWhatIsHeld) {
  // What the neighbour claims to hold but this node refused never grows the session.
  SyncedRouteInfo held;
  held.update_peer_info(rec(3, 1), kNow);
  SyncRouteSession s;
  ppb::SyncRouteInfoRequest req;
  req.peer_infos.emplace();
  for (RoutePeerId p = 3; p < 3000; ++p) req.peer_infos->items.push_back(rec(p, 2));
  s.record_received(req, held);
  EXPECT_EQ(s.dst_saved_peer_info_versions, (std::map<RoutePeerId, std::uint32_t>{{3, 2}}));
}

}  // namespace
}  // namespace tessarin::route
