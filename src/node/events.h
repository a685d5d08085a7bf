// Node events and the event bus they travel on: components publish, fire and
// forget; the launcher, route service, adapter and foreign-network manager
// listen. The bus keeps 16 events; a receiver that falls further behind is
// told how many it lost and continues with the oldest event still held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "async/broadcast.h"
#include "base/url.h"
#include "pb/common.pb.h"
#include "proto/registry.h"
#include "tunnel/listener_manager.h"

namespace tessarin::node {

using PeerId = uint32_t;
using Ipv4Inet = boost::asio::ip::network_v4;  // address and prefix length, host bits kept
using Ipv6Inet = boost::asio::ip::network_v6;
using Ipv4Cidr = boost::asio::ip::network_v4;

namespace event {
struct TunDeviceReady { std::string dev_name; };
struct TunDeviceError { std::string error; };
struct PeerAdded { PeerId peer_id; };
struct PeerRemoved { PeerId peer_id; };
// The PeerConnInfo message of the management schema, carried type-erased;
// read it with info.get_if<PeerConnInfo>().
struct PeerConnAdded { proto::RegisteredMessage info; };
struct PeerConnRemoved { proto::RegisteredMessage info; };
// What the listener manager reports travels as it is.
using tunnel::ListenerAdded;
using tunnel::ListenerAddFailed;
using tunnel::ListenerAcceptFailed;
using tunnel::ConnectionAccepted;
using tunnel::ConnectionError;
struct ListenerPortMappingEstablished { Url local_listener; Url mapped_listener; std::string backend; };
struct Connecting { Url url; };
struct ConnectError { std::string url; std::string ip_version; std::string error; };
struct VpnPortalStarted { std::string portal; };
struct VpnPortalClientConnected { std::string portal; std::string client; };
struct VpnPortalClientDisconnected { std::string portal; std::string client; };
struct DhcpIpv4Changed { std::optional<Ipv4Inet> old_addr; std::optional<Ipv4Inet> new_addr; };
struct DhcpIpv4Conflicted { std::optional<Ipv4Inet> addr; };
struct PublicIpv6Changed { std::optional<Ipv6Inet> old_addr; std::optional<Ipv6Inet> new_addr; };
struct PublicIpv6RoutesUpdated { std::vector<Ipv6Inet> added; std::vector<Ipv6Inet> removed; };
struct PortForwardAdded { pb::common::PortForwardConfigPb config; };
// The InstanceConfigPatch message of the management schema, type-erased.
struct ConfigPatched { proto::RegisteredMessage patch; };
struct ProxyCidrsUpdated { std::vector<Ipv4Cidr> added; std::vector<Ipv4Cidr> removed; };
struct UdpBroadcastRelayStartResult { std::optional<std::string> capture_backend; std::optional<std::string> error; };
struct CredentialChanged {};
}  // namespace event

// The alternatives keep their order: the index is the event's number.
using GlobalCtxEvent =
    std::variant<event::TunDeviceReady, event::TunDeviceError, event::PeerAdded, event::PeerRemoved,
                 event::PeerConnAdded, event::PeerConnRemoved, event::ListenerAdded, event::ListenerAddFailed,
                 event::ListenerAcceptFailed, event::ConnectionAccepted, event::ConnectionError,
                 event::ListenerPortMappingEstablished, event::Connecting, event::ConnectError,
                 event::VpnPortalStarted, event::VpnPortalClientConnected, event::VpnPortalClientDisconnected,
                 event::DhcpIpv4Changed, event::DhcpIpv4Conflicted, event::PublicIpv6Changed,
                 event::PublicIpv6RoutesUpdated, event::PortForwardAdded, event::ConfigPatched,
                 event::ProxyCidrsUpdated, event::UdpBroadcastRelayStartResult, event::CredentialChanged>;
static_assert(std::variant_size_v<GlobalCtxEvent> == 26);

// "PeerAdded(7)", "ListenerPortMappingEstablished { local_listener: ..., ... }",
// "DhcpIpv4Changed(None, Some(10.0.0.1/24))", "CredentialChanged".
std::string debug_text(const GlobalCtxEvent& event);

inline constexpr size_t kEventBusCapacity = 16;
using EventBus = async::Broadcast<GlobalCtxEvent>;
using EventBusReceiver = EventBus::Receiver;

// A new bus and its first receiver.
std::pair<EventBus, EventBusReceiver> event_bus_channel();

// Sends a copy of `event`; with nobody listening logs "Failed to send event:
// ..." as a warning and drops it. Never waits, never fails the caller.
void publish_event(EventBus& bus, GlobalCtxEvent event);

}  // namespace tessarin::node
