#include "launcher/event_text.h"

#include <ctime>

#include <fmt/format.h>

#include "async/clock.h"
#include "base/escape.h"
#include "proto/codec.h"

namespace tessarin::launcher {
namespace {

using Json = std::string;

Json str(std::string_view s) { return quoted(s, EscapeStyle::Json); }
Json url(const Url& u) { return str(u.str()); }

Json v4(const std::optional<node::Ipv4Inet>& n) {
  if (!n) return "null";
  if (n->prefix_length() == 32) return str(n->address().to_string());
  return str(n->address().to_string() + "/" + std::to_string(n->prefix_length()));
}

Json v6(const std::optional<node::Ipv6Inet>& n) {
  if (!n) return "null";
  if (n->prefix_length() == 128) return str(n->address().to_string());
  return str(n->address().to_string() + "/" + std::to_string(n->prefix_length()));
}

template <class T, class F>
Json list(const std::vector<T>& items, F each) {
  Json out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += each(items[i]);
  }
  return out + "]";
}

Json texts(std::initializer_list<std::string_view> parts) {
  Json out = "[";
  bool first = true;
  for (auto p : parts) {
    if (!first) out += ',';
    first = false;
    out += str(p);
  }
  return out + "]";
}

Json opt_text(const std::optional<std::string>& s) { return s ? str(*s) : "null"; }

Json tagged(std::string_view name, const Json& value) { return "{" + str(name) + ":" + value + "}"; }

Result<Json> message(const proto::RegisteredMessage& m) {
  try {
    return m.to_structured({.redact_secrets = true});
  } catch (const std::exception& e) {
    return make_error(std::string("failed to render event: ") + e.what());
  }
}

struct Render {
  Result<Json> operator()(const node::event::TunDeviceReady& e) { return tagged("TunDeviceReady", str(e.dev_name)); }
  Result<Json> operator()(const node::event::TunDeviceError& e) { return tagged("TunDeviceError", str(e.error)); }
  Result<Json> operator()(const node::event::PeerAdded& e) { return tagged("PeerAdded", std::to_string(e.peer_id)); }
  Result<Json> operator()(const node::event::PeerRemoved& e) {
    return tagged("PeerRemoved", std::to_string(e.peer_id));
  }
  Result<Json> operator()(const node::event::PeerConnAdded& e) { return with("PeerConnAdded", e.info); }
  Result<Json> operator()(const node::event::PeerConnRemoved& e) { return with("PeerConnRemoved", e.info); }
  Result<Json> operator()(const node::event::ListenerAdded& e) { return tagged("ListenerAdded", url(e.url)); }
  Result<Json> operator()(const node::event::ListenerAddFailed& e) {
    return tagged("ListenerAddFailed", "[" + url(e.url) + "," + str(e.text) + "]");
  }
  Result<Json> operator()(const node::event::ListenerAcceptFailed& e) {
    return tagged("ListenerAcceptFailed", "[" + url(e.url) + "," + str(e.text) + "]");
  }
  Result<Json> operator()(const node::event::ConnectionAccepted& e) {
    return tagged("ConnectionAccepted", texts({e.local_addr, e.remote_addr}));
  }
  Result<Json> operator()(const node::event::ConnectionError& e) {
    return tagged("ConnectionError", texts({e.local_addr, e.remote_addr, e.error}));
  }
  Result<Json> operator()(const node::event::ListenerPortMappingEstablished& e) {
    return tagged("ListenerPortMappingEstablished", "{\"local_listener\":" + url(e.local_listener) +
                                                        ",\"mapped_listener\":" + url(e.mapped_listener) +
                                                        ",\"backend\":" + str(e.backend) + "}");
  }
  Result<Json> operator()(const node::event::Connecting& e) { return tagged("Connecting", url(e.url)); }
  Result<Json> operator()(const node::event::ConnectError& e) {
    return tagged("ConnectError", texts({e.url, e.ip_version, e.error}));
  }
  Result<Json> operator()(const node::event::VpnPortalStarted& e) { return tagged("VpnPortalStarted", str(e.portal)); }
  Result<Json> operator()(const node::event::VpnPortalClientConnected& e) {
    return tagged("VpnPortalClientConnected", texts({e.portal, e.client}));
  }
  Result<Json> operator()(const node::event::VpnPortalClientDisconnected& e) {
    return tagged("VpnPortalClientDisconnected", texts({e.portal, e.client}));
  }
  Result<Json> operator()(const node::event::DhcpIpv4Changed& e) {
    return tagged("DhcpIpv4Changed", "[" + v4(e.old_addr) + "," + v4(e.new_addr) + "]");
  }
  Result<Json> operator()(const node::event::DhcpIpv4Conflicted& e) { return tagged("DhcpIpv4Conflicted", v4(e.addr)); }
  Result<Json> operator()(const node::event::PublicIpv6Changed& e) {
    return tagged("PublicIpv6Changed", "[" + v6(e.old_addr) + "," + v6(e.new_addr) + "]");
  }
  Result<Json> operator()(const node::event::PublicIpv6RoutesUpdated& e) {
    auto each = [](const node::Ipv6Inet& n) { return v6(n); };
    return tagged("PublicIpv6RoutesUpdated", "[" + list(e.added, each) + "," + list(e.removed, each) + "]");
  }
  Result<Json> operator()(const node::event::PortForwardAdded& e) {
    return with("PortForwardAdded", proto::RegisteredMessage::of(e.config));
  }
  Result<Json> operator()(const node::event::ConfigPatched& e) { return with("ConfigPatched", e.patch); }
  Result<Json> operator()(const node::event::ProxyCidrsUpdated& e) {
    auto each = [](const node::Ipv4Cidr& n) { return v4(n); };
    return tagged("ProxyCidrsUpdated", "[" + list(e.added, each) + "," + list(e.removed, each) + "]");
  }
  Result<Json> operator()(const node::event::UdpBroadcastRelayStartResult& e) {
    return tagged("UdpBroadcastRelayStartResult",
                  "{\"capture_backend\":" + opt_text(e.capture_backend) + ",\"error\":" + opt_text(e.error) + "}");
  }
  Result<Json> operator()(const node::event::CredentialChanged&) { return str("CredentialChanged"); }

  Result<Json> with(std::string_view name, const proto::RegisteredMessage& m) {
    auto body = message(m);
    if (!body) return std::unexpected(body.error());
    return tagged(name, *body);
  }
};

}  // namespace

LocalTime local_now() {
  const auto now = async::system_clock()->wall_now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {now, std::chrono::seconds(tm.tm_gmtoff)};
}

std::string rfc3339(const LocalTime& t) {
  using namespace std::chrono;
  const auto local = t.time + t.utc_offset;
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<nanoseconds>(local - day));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const int64_t ns = hms.subseconds().count();
  if (ns != 0) {
    if (ns % 1000000 == 0) {
      out += fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  const int64_t off = t.utc_offset.count();
  if (off == 0) return out + "Z";
  const int64_t a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

Result<std::string> event_json(const node::GlobalCtxEvent& event) { return std::visit(Render{}, event); }

Result<std::string> event_entry_text(const LocalTime& t, const node::GlobalCtxEvent& event) {
  auto ev = event_json(event);
  if (!ev) return ev;
  return "{\"time\":" + str(rfc3339(t)) + ",\"event\":" + *ev + "}";
}

}  // namespace tessarin::launcher
