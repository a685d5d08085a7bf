#include "node/events.h"

#include <fmt/format.h>

#include "base/log.h"

TESSARIN_LOGGER("tessarin::common::global_ctx")

namespace tessarin::node {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::string dbg(const std::string& s) { return fmt::format("{:?}", s); }
std::string dbg(const Url& u) { return fmt::format("Url({:?})", u.str()); }
std::string dbg(PeerId id) { return std::to_string(id); }
std::string dbg(const Ipv4Inet& n) { return n.to_string(); }
std::string dbg(const Ipv6Inet& n) { return n.to_string(); }
std::string dbg(const proto::RegisteredMessage& m) { return m.debug_text(); }
std::string dbg(const pb::common::PortForwardConfigPb& m) { return m.debug_text(); }
template <class T>
std::string dbg(const std::optional<T>& v) {
  return v ? "Some(" + dbg(*v) + ")" : std::string("None");
}
template <class T>
std::string dbg(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + dbg(v[i]);
  return out + "]";
}

template <class... A>
std::string tuple_form(std::string_view name, const A&... a) {
  std::string out(name);
  out += "(";
  bool first = true;
  ((out += (first ? "" : ", ") + dbg(a), first = false), ...);
  return out + ")";
}

}  // namespace

std::string debug_text(const GlobalCtxEvent& event) {
  using namespace event;
  return std::visit(
      Overload{
          [](const TunDeviceReady& e) { return tuple_form("TunDeviceReady", e.dev_name); },
          [](const TunDeviceError& e) { return tuple_form("TunDeviceError", e.error); },
          [](const PeerAdded& e) { return tuple_form("PeerAdded", e.peer_id); },
          [](const PeerRemoved& e) { return tuple_form("PeerRemoved", e.peer_id); },
          [](const PeerConnAdded& e) { return tuple_form("PeerConnAdded", e.info); },
          [](const PeerConnRemoved& e) { return tuple_form("PeerConnRemoved", e.info); },
          [](const ListenerAdded& e) { return tuple_form("ListenerAdded", e.url); },
          [](const ListenerAddFailed& e) { return tuple_form("ListenerAddFailed", e.url, e.text); },
          [](const ListenerAcceptFailed& e) { return tuple_form("ListenerAcceptFailed", e.url, e.text); },
          [](const ConnectionAccepted& e) { return tuple_form("ConnectionAccepted", e.local_addr, e.remote_addr); },
          [](const ConnectionError& e) {
            return tuple_form("ConnectionError", e.local_addr, e.remote_addr, e.error);
          },
          [](const ListenerPortMappingEstablished& e) {
            return fmt::format("ListenerPortMappingEstablished {{ local_listener: {}, mapped_listener: {}, backend: {} }}",
                               dbg(e.local_listener), dbg(e.mapped_listener), dbg(e.backend));
          },
          [](const Connecting& e) { return tuple_form("Connecting", e.url); },
          [](const ConnectError& e) { return tuple_form("ConnectError", e.url, e.ip_version, e.error); },
          [](const VpnPortalStarted& e) { return tuple_form("VpnPortalStarted", e.portal); },
          [](const VpnPortalClientConnected& e) {
            return tuple_form("VpnPortalClientConnected", e.portal, e.client);
          },
          [](const VpnPortalClientDisconnected& e) {
            return tuple_form("VpnPortalClientDisconnected", e.portal, e.client);
          },
          [](const DhcpIpv4Changed& e) { return tuple_form("DhcpIpv4Changed", e.old_addr, e.new_addr); },
          [](const DhcpIpv4Conflicted& e) { return tuple_form("DhcpIpv4Conflicted", e.addr); },
          [](const PublicIpv6Changed& e) { return tuple_form("PublicIpv6Changed", e.old_addr, e.new_addr); },
          [](const PublicIpv6RoutesUpdated& e) {
            return tuple_form("PublicIpv6RoutesUpdated", e.added, e.removed);
          },
          [](const PortForwardAdded& e) { return tuple_form("PortForwardAdded", e.config); },
          [](const ConfigPatched& e) { return tuple_form("ConfigPatched", e.patch); },
          [](const ProxyCidrsUpdated& e) { return tuple_form("ProxyCidrsUpdated", e.added, e.removed); },
          [](const UdpBroadcastRelayStartResult& e) {
            return fmt::format("UdpBroadcastRelayStartResult {{ capture_backend: {}, error: {} }}",
                               dbg(e.capture_backend), dbg(e.error));
          },
          [](const CredentialChanged&) { return std::string("CredentialChanged"); },
      },
      event);
}

std::pair<EventBus, EventBusReceiver> event_bus_channel() {
  EventBus bus(kEventBusCapacity);
  auto rx = bus.subscribe();
  return {std::move(bus), std::move(rx)};
}

void publish_event(EventBus& bus, GlobalCtxEvent event) {
  if (bus.send(event) > 0) return;
  const auto text = debug_text(event);
  logger().warn("Failed to send event: {}, error: SendError({}), receiver count: {}", text, text,
                bus.receiver_count());
}

}  // namespace tessarin::node
