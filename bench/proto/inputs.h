// Messages the proto benchmarks decode: honest route sync traffic, and
// hostile inputs that ask for far more memory than their length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pb/peer_rpc.pb.h"

namespace tessarin::bench {

namespace pr = pb::peer_rpc;
using B = std::vector<std::uint8_t>;

inline pr::RoutePeerInfo full_peer(std::uint32_t id) {
  pr::RoutePeerInfo r;
  r.peer_id = id;
  r.inst_id = pb::common::UUID{id, 2, 3, 4};
  r.cost = 1;
  r.proxy_cidrs = {"192.168.100.0/24"};
  r.hostname = "host-" + std::to_string(id) + ".example.internal";
  r.last_update = pb::google::protobuf::Timestamp{1700000000, 5};
  r.version = 3;
  r.tessarin_version = "2.4.0-0123456789abcdef";
  r.feature_flag = pb::common::PeerFeatureFlag{};
  r.peer_route_id = 0x0123456789abcdefull;
  r.network_length = 24;
  r.groups = {pr::PeerGroupInfo{"operations", B(32, 9)}};
  r.noise_static_pubkey = B(32, 1);
  return r;
}

// A route sync of `peers` peers, each connected to every other.
inline B sync_request(std::uint32_t peers) {
  pr::SyncRouteInfoRequest req;
  req.my_peer_id = 1;
  req.my_session_id = 42;
  req.peer_infos.emplace();
  pr::RouteConnPeerList list;
  for (std::uint32_t i = 0; i < peers; ++i) {
    req.peer_infos->items.push_back(full_peer(i + 1));
    pr::RouteConnPeerList::PeerConnInfo info;
    info.peer_id = pr::PeerIdVersion{i + 1, 3};
    for (std::uint32_t j = 0; j < peers; ++j)
      if (j != i) info.connected_peer_ids.push_back(j + 1);
    list.peer_conn_infos.push_back(std::move(info));
  }
  req.conn_info = std::move(list);
  return req.encode_to_vec();
}

inline B sparse_records(std::size_t count) {
  pr::RoutePeerInfo r;
  r.peer_id = 7;
  r.inst_id = pb::common::UUID{1, 2, 3, 4};
  r.version = 1;
  pr::RoutePeerInfos many;
  many.items.assign(count, r);
  return many.encode_to_vec();
}

inline B varint(std::uint64_t v) {
  B out;
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline B repeat(const B& unit, std::size_t bytes) {
  B out;
  out.reserve(bytes + unit.size());
  while (out.size() + unit.size() <= bytes) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// A length-delimited field around `body`.
inline B wrap(std::uint32_t number, const B& body) {
  B out = varint(number << 3 | 2);
  auto len = varint(body.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace tessarin::bench
