// What a running-information answer holds that needs no running node:
// routes paired with their peers, and the node's own record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pb/api_instance.pb.h"
#include "pb/api_manage.pb.h"

namespace tessarin::launcher {

// One pair per route, in route order, each with the first peer of the same
// id (or none); then stably sorted: public servers first, then by the
// route's IPv4 address as an unsigned number (none counts as 0).
std::vector<pb::api::instance::PeerRoutePair> pair_routes_with_peers(
    const std::vector<pb::api::instance::Route>& routes, const std::vector<pb::api::instance::PeerInfo>& peers);

// "10.0.0.1" (length 32) or "10.0.0.1/24" (0 to 32); anything else: none.
std::optional<pb::common::Ipv4Inet> parse_virtual_ipv4(const std::string& text);

// MyNodeInfo from the node information and the VPN portal's client
// configuration. A listener text that is no URL is left out and logged.
pb::api::manage::MyNodeInfo my_node_info_from(const pb::api::instance::NodeInfo& node,
                                              std::optional<std::string> vpn_portal_cfg);

// The routes of other members whose virtual IPv4 address is this node's own
// (`my_ipv4` as NodeInfo gives it: "10.0.0.1/24", or empty).
std::vector<pb::api::manage::AddressConflict> address_conflicts(uint32_t my_peer_id, const std::string& my_ipv4,
                                                               const std::vector<pb::api::instance::Route>& routes);

// Why packets and streams were lost and peers of other networks refused, from
// the statistics, each summed by reason over the other labels:
// "traffic_packets_dropped" and "proxy_streams_refused" (as
// "stream_<reason>") into packet_drops, "foreign_network_refusals" into
// hosting_refusals.
void add_drops(pb::api::manage::NetworkInstanceRunningInfo& info,
               const std::vector<pb::api::instance::MetricSnapshot>& metrics);

}  // namespace tessarin::launcher
