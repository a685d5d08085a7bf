// The requester of a sync request is the caller the RPC layer
// authenticated: what a body names instead is refused, peers that are not
// neighbours make no sessions, and whatever a neighbour left behind goes
// once it is gone.
#include "route_net.h"

#include "route/group_proof.h"

namespace tessarin::route::test {
namespace {

using namespace std::chrono_literals;
namespace ppb = pb::peer_rpc;

const auto kStopped = static_cast<std::int32_t>(ppb::SyncRouteInfoError::Stopped);

ppb::RoutePeerInfo record(RoutePeerId id, std::uint32_t version, std::vector<std::uint8_t> key = {}) {
  ppb::RoutePeerInfo r;
  r.peer_id = id;
  r.version = version;
  r.peer_route_id = 500 + id;
  r.noise_static_pubkey = std::move(key);
  return r;
}

TEST_F(RouteNet, CredentialPeerNamingAnotherIdIsRefusedAndItsKeyKeepsItsExpiry) {
  auto& n1 = add_node(1, "[network_identity]\nnetwork_name = \"net\"\nnetwork_secret = \"s3cret\"\n");
  auto& r = *n1.route;
  const auto made = *credentials(1).generate({.ttl_seconds = 3600});
  const auto cred_key = *local_public_key(credentials(1).get(made.credential_id)->pubkey);
  // Peer 7 joined with that credential: its connection authenticated the key.
  add_endpoint(7);
  n1.iface->neighbours.insert(7);
  n1.iface->kinds[7] = peers::RouteInterface::kCredentialPeerKind;
  n1.iface->keys[7] = cred_key;
  run_for(2s);
  auto trusted = [&]() -> std::optional<node::TrustedKey> {
    auto table = n1.ctx->trusted_keys().get("net");
    if (!table) return std::nullopt;
    auto it = table->find(cred_key);
    if (it == table->end()) return std::nullopt;
    return it->second;
  };
  ASSERT_TRUE(trusted());
  ASSERT_TRUE(trusted()->expiry_unix);

  // Peer 7 speaks as peer 9: its own record, and one of peer 10.
  ppb::SyncRouteInfoRequest req;
  req.my_peer_id = 9;
  req.my_session_id = 99;
  req.is_initiator = true;
  req.peer_infos.emplace().items = {record(7, 5, cred_key), record(10, 5)};
  ppb::RouteConnPeerList list;
  list.peer_conn_infos.push_back({.peer_id = ppb::PeerIdVersion{7, 1}, .connected_peer_ids = {1, 10}});
  list.peer_conn_infos.push_back({.peer_id = ppb::PeerIdVersion{10, 1}, .connected_peer_ids = {7}});
  req.conn_info = list;
  auto resp = send_sync(7, 1, req);
  ASSERT_TRUE(resp && *resp);
  EXPECT_EQ((**resp).error, kStopped);
  run_for(1s);
  EXPECT_FALSE(r.get_peer_info(10));
  EXPECT_FALSE(r.get_peer_info(7));
  EXPECT_EQ(r.sync_refused(SyncRefusal::RequesterMismatch), 1u);
  EXPECT_EQ(trusted()->source, "OspfCredential");

  // As itself it is heard, as a credential peer, and about itself only.
  req.my_peer_id = 7;
  resp = send_sync(7, 1, req);
  ASSERT_TRUE(resp && *resp);
  EXPECT_FALSE((**resp).error);
  run_for(1s);
  const auto rec7 = r.get_peer_info(7);
  ASSERT_TRUE(rec7 && rec7->feature_flag);
  EXPECT_TRUE(rec7->feature_flag->is_credential_peer);
  EXPECT_FALSE(r.get_peer_info(10));
  EXPECT_EQ(trusted()->source, "OspfCredential");

  // Revoked, the key is trusted no more.
  ASSERT_TRUE(credentials(1).revoke(made.credential_id));
  run_for(3s);
  EXPECT_FALSE(trusted());
}

TEST_F(RouteNet, ForgedRequestersMakeNoSessionsAndNothingOutlivesTheNeighbour) {
  auto& n1 = add_node(1);
  auto& r = *n1.route;
  const std::size_t idle_tasks = r.running_tasks();  // the route's own loops
  add_endpoint(2);
  n1.iface->neighbours.insert(2);
  run_for(2s);
  ASSERT_EQ(r.sync_session_count(), 1u);
  const std::size_t bytes_before = r.sync_session_bytes();

  // The neighbour names 2000 made-up requesters; 50 strangers name themselves.
  ppb::SyncRouteInfoRequest req;
  req.is_initiator = true;
  for (RoutePeerId i = 0; i < 2000; ++i) {
    req.my_peer_id = 10'000 + i;
    req.my_session_id = i + 1;
    auto resp = send_sync(2, 1, req);
    ASSERT_TRUE(resp && *resp);
    EXPECT_EQ((**resp).error, kStopped);
  }
  for (RoutePeerId id = 3000; id < 3050; ++id) {
    add_endpoint(id);
    req.my_peer_id = id;
    auto resp = send_sync(id, 1, req);
    ASSERT_TRUE(resp && *resp);
    EXPECT_EQ((**resp).error, kStopped);
  }
  EXPECT_EQ(r.sync_refused(SyncRefusal::RequesterMismatch), 2000u);
  EXPECT_EQ(r.sync_refused(SyncRefusal::NotNeighbour), 50u);
  run_for(300s, 1s);
  EXPECT_EQ(r.sync_session_count(), 1u);
  EXPECT_LE(r.sync_session_bytes(), bytes_before);
  EXPECT_EQ(r.running_tasks(), idle_tasks + 1);

  // The neighbour itself announces foreign networks of its own and of
  // peers nobody else knows.
  req.my_peer_id = 2;
  auto& infos = req.foreign_network_infos.emplace().infos;
  for (RoutePeerId owner : {2u, 20u, 21u})
    for (int n = 0; n < 10; ++n) {
      ppb::RouteForeignNetworkInfos::Info i;
      i.key = ppb::ForeignNetworkRouteInfoKey{owner, "guest-" + std::to_string(n)};
      i.value.emplace().version = 1;
      i.value->foreign_peer_ids = {100, 101};
      infos.push_back(std::move(i));
    }
  auto resp = send_sync(2, 1, req);
  ASSERT_TRUE(resp && *resp);
  EXPECT_FALSE((**resp).error);
  EXPECT_EQ(r.get_foreign_network_summary().info_map.size(), 3u);

  // Gone: its session, its task and what it announced go too.
  n1.iface->neighbours.erase(2);
  run_for(kSessionLinger + kUnreachableExpiry + 10s, 500ms);
  EXPECT_EQ(r.sync_session_count(), 0u);
  EXPECT_EQ(r.running_tasks(), idle_tasks);
  EXPECT_TRUE(r.get_foreign_network_summary().info_map.empty());
}

}  // namespace
}  // namespace tessarin::route::test
