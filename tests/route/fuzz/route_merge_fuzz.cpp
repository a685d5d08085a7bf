// Feeds a decoded SyncRouteInfoRequest to the merge three times (from an
// admin in legacy and in secure mode, where signatures are checked, and from
// a credential requester), then builds the bitmap and the route table from
// what was stored. Nothing may read out of bounds or crash.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "pb/peer_rpc.pb.h"
#include "route/route_table.h"
#include "route/sync_merge.h"

using namespace tessarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto req = pb::peer_rpc::SyncRouteInfoRequest::decode(std::span<const std::uint8_t>(data, size));
  if (!req) return 0;
  route::SyncedRouteInfo info;
  route::MergeParams p;
  p.my_peer_id = 1;
  p.my_peer_route_id = 42;
  p.my_version = 3;
  p.requester = req->my_peer_id;
  const std::map<std::uint32_t, std::vector<std::uint8_t>> direct{{req->my_peer_id, std::vector<std::uint8_t>(32, 9)}};
  p.direct_keys = &direct;
  info.update_peer_conn_info(1, 1, {2, 3}, p.now);
  route::merge_sync_request(info, *req, p);
  p.secure_mode = true;
  route::merge_sync_request(info, *req, p);
  p.credential_requester = true;
  route::merge_sync_request(info, *req, p);
  const auto bitmap = info.build_conn_bitmap([](std::uint32_t) { return true; });
  route::SyncedRouteInfo copy;
  (void)copy.apply_conn_bitmap(bitmap, p.now, [](std::uint32_t) { return true; });
  route::UnitCostCalculator unit;
  const auto table = route::build_route_table(1, info.conn_lists(), info.peer_info_map(), unit);
  (void)table.owner_of_ipv4(boost::asio::ip::make_address_v4("10.0.0.1"));
  return 0;
}
