#include "peers/conn/conn_info.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "proto/convert.h"

namespace tessarin::peers {

namespace {

pb::common::TunnelInfo tunnel_info_to_pb(const tunnel::TunnelInfo& t) {
  pb::common::TunnelInfo out;
  out.tunnel_type = t.tunnel_type;
  if (t.local_addr) out.local_addr = proto::url_to_pb(*t.local_addr);
  if (t.remote_addr) out.remote_addr = proto::url_to_pb(*t.remote_addr);
  if (t.resolved_remote_addr) out.resolved_remote_addr = proto::url_to_pb(*t.resolved_remote_addr);
  return out;
}

}  // namespace

pb::api::instance::PeerConnInfo PeerConnInfo::to_pb() const {
  namespace pbi = pb::api::instance;
  pbi::PeerConnInfo out;
  out.conn_id = conn_id;
  out.my_peer_id = my_peer_id;
  out.peer_id = peer_id;
  out.features = features;
  if (tunnel) out.tunnel = tunnel_info_to_pb(*tunnel);
  if (stats) {
    out.stats = pbi::PeerConnStats{.rx_bytes = stats->rx_bytes,
                                   .tx_bytes = stats->tx_bytes,
                                   .rx_packets = stats->rx_packets,
                                   .tx_packets = stats->tx_packets,
                                   .latency_us = stats->latency_us};
  }
  out.loss_rate = loss_rate;
  out.is_client = is_client;
  out.network_name = network_name;
  out.is_closed = is_closed;
  out.noise_local_static_pubkey = noise_local_static_pubkey;
  out.noise_remote_static_pubkey = noise_remote_static_pubkey;
  out.secure_auth_level = static_cast<decltype(out.secure_auth_level)>(secure_auth_level);
  out.peer_identity_type = static_cast<decltype(out.peer_identity_type)>(peer_identity_type);
  return out;
}

std::string PeerConnInfo::debug_string() const {
  return fmt::format(
      "PeerConnInfo {{ conn_id: {:?}, my_peer_id: {}, peer_id: {}, features: {}, tunnel: {}, stats: {}, "
      "loss_rate: {}, is_client: {}, network_name: {:?}, is_closed: {}, noise_local_static_pubkey: <{} bytes>, "
      "noise_remote_static_pubkey: <{} bytes>, secure_auth_level: {}, peer_identity_type: {} }}",
      conn_id, my_peer_id, peer_id, features, tunnel ? tunnel->tunnel_type : std::string("None"),
      stats ? fmt::format("{{ latency_us: {}, tx_bytes: {}, rx_bytes: {} }}", stats->latency_us, stats->tx_bytes,
                          stats->rx_bytes)
            : std::string("None"),
      loss_rate, is_client, network_name, is_closed, noise_local_static_pubkey.size(),
      noise_remote_static_pubkey.size(), secure_auth_level, peer_identity_type);
}

}  // namespace tessarin::peers
