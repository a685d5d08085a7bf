// From a running node's peers and routes to what the window shows of the
// vehicle side: online (a peer other than us and the relays that announces a
// subnet), direct or relayed, and the lowest positive route latency.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "app/core/status_display.h"
#include "pb/api_instance.pb.h"

namespace tessarin::app {

struct NodeStatus {
  std::vector<pb::api::instance::PeerInfo> peers;
  std::vector<pb::api::instance::Route> routes;
  std::optional<uint32_t> my_peer_id;
};

// The host of each peer URL that parses and has one, in order.
std::vector<std::string> server_hosts_of(const std::vector<std::string>& peer_urls);

// Whether the URL's host is one of `hosts`: addresses compare as parsed
// addresses, names case-insensitively; never a part of a longer host.
bool url_names_host(std::string_view url, const std::vector<std::string>& hosts);

LinkStatus classify(const NodeStatus& status, const std::vector<std::string>& server_hosts);

// Whether the network shows a member other than this node and the relays:
// a route to one, whether it announces a subnet or not.
bool has_other_member(const NodeStatus& status, const std::vector<std::string>& server_hosts);

// The virtual address of the vehicle side (as classify() finds it), if it
// announces one.
std::optional<boost::asio::ip::address_v4> vehicle_address(const NodeStatus& status,
                                                           const std::vector<std::string>& server_hosts);

// Whether an open connection has answered a ping (it carries a measured
// round trip): one a relay drops right after the handshake never has.
bool has_answering_connection(const NodeStatus& status);

}  // namespace tessarin::app
