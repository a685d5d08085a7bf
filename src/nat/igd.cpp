// UPnP IGD through miniupnpc. The library blocks, so every call runs on a
// small process-wide pool; the pool holds nothing of any runtime.
#include <boost/asio/thread_pool.hpp>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <charconv>
#include <random>

#include "async/blocking.h"
#include "base/log.h"
#include "nat/gateway.h"
#include "nat/port_mapping.h"

namespace tessarin::nat {

namespace asio = boost::asio;

TESSARIN_LOGGER("tessarin::common::upnp")

namespace {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

template <class F>
auto run_blocking(F f) {
  return async::run_blocking(blocking_pool(), std::move(f));
}

constexpr const char* kIgdType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// UPnP error codes that refuse a mapping outright: no second request.
bool is_refusal(int code) { return code == 606 || code == 718 || code == 725 || code == 605; }

// The gateway does not know AddAnyPortMapping (a version-1 IGD).
bool lacks_action(int code) { return code == 401 || code == 602; }

std::string upnp_error_text(int code) {
  const char* s = strupnperror(code);
  return fmt::format("upnp error {}: {}", code, s ? s : "unknown");
}

// The gateway refused this mapping: asking for the same port instead will
// not help.
constexpr ErrorKind kRefused{"refused"};

Error refusal_or_failure(int code) {
  if (is_refusal(code)) return Error(kRefused, upnp_error_text(code)).context("refused");
  return Error(upnp_error_text(code)).context("request failed");
}

int add_exact(const IgdGateway& gw, uint16_t external, const Endpoint& internal) {
  auto ext = std::to_string(external), in = std::to_string(internal.port());
  auto client = internal.address().to_string(), lease = std::to_string(kMappingLeaseSeconds);
  return UPNP_AddPortMapping(gw.control_url.c_str(), gw.service_type.c_str(), ext.c_str(), in.c_str(), client.c_str(),
                             kMappingDescription, "UDP", nullptr, lease.c_str());
}

}  // namespace

std::optional<uint16_t> parse_reserved_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

namespace {

// AddAnyPortMapping, or on a gateway without it, AddPortMapping for ports
// of our choosing until one is free.
Result<uint16_t> add_any(const IgdGateway& gw, const Endpoint& internal) {
  if (internal.port() == 0) return std::unexpected(Error(kRefused, "internal port zero is invalid").context("refused"));
  auto in = std::to_string(internal.port());
  auto client = internal.address().to_string(), lease = std::to_string(kMappingLeaseSeconds);
  char reserved[8] = {};
  int code = UPNP_AddAnyPortMapping(gw.control_url.c_str(), gw.service_type.c_str(), in.c_str(), in.c_str(),
                                    client.c_str(), kMappingDescription, "UDP", nullptr, lease.c_str(), reserved);
  if (code == 0) {
    // A success that names no usable port is no mapping.
    if (auto port = parse_reserved_port(reserved)) return *port;
    return std::unexpected(Error("the gateway's answer names no valid port").context("request failed"));
  }
  if (!lacks_action(code)) return std::unexpected(refusal_or_failure(code));
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> port(1024, 65535);
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto ext = static_cast<uint16_t>(port(rng));
    code = add_exact(gw, ext, internal);
    if (code == 0) return ext;
    if (code != 718) break;  // only a taken port is worth another try
  }
  return std::unexpected(refusal_or_failure(code));
}

// miniupnpc reports a failed send with perror, on the process's stderr and
// outside the log: where the SSDP group has no route, the search is not
// started at all.
Result<void> ssdp_reachable() {
  if (auto src = local_addr_toward(boost::asio::ip::make_address_v4("239.255.255.250")); !src)
    return std::unexpected(src.error().context("no route to the ssdp group"));
  return {};
}

}  // namespace

asio::awaitable<Result<std::pair<IgdGateway, Endpoint>>> igd_search_gateway(const Url& listener) {
  auto found = co_await run_blocking([]() -> Result<IgdGateway> {
    if (auto route = ssdp_reachable(); !route) return std::unexpected(route.error());
    int err = 0;
    UPNPDev* devs = upnpDiscoverDevice(kIgdType, 1000, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
    if (!devs) return make_error(fmt::format("no response within the time-out (error {})", err));
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {};
    int r = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
    freeUPNPDevlist(devs);
    if (r == 0) return make_error("invalid response: no internet gateway device");
    IgdGateway gw{urls.controlURL ? urls.controlURL : "", data.first.servicetype, {}};
    auto root = Url::parse(urls.rootdescURL ? urls.rootdescURL : "");
    FreeUPNPUrls(&urls);
    if (r != 1 && r != 2) return make_error("invalid response: not an internet gateway device");
    if (!root || !root->ip() || !root->port_or_known_default()) return make_error("invalid uri of the description");
    gw.addr = Endpoint(*root->ip(), *root->port_or_known_default());
    return gw;
  });
  if (!found) co_return std::unexpected(found.error().context("search igd gateway for " + listener.str()));
  if (!found->addr.address().is_v4()) co_return make_error("listener must be ipv4");
  auto local = local_addr_for_gateway(found->addr.address().to_v4(), listener);
  if (!local) co_return std::unexpected(local.error());
  co_return std::pair{*found, *local};
}

asio::awaitable<Result<UdpPortMapping>> igd_add_udp_port_mapping(IgdGateway gw, Endpoint local_addr,
                                                                 const Url& listener) {
  auto gw_text = fmt::format("{}:{}", gw.addr.address().to_string(), gw.addr.port());
  auto ctx = fmt::format("map udp socket for {} via gateway {}", listener.str(), gw_text);
  auto any = co_await run_blocking([gw, local_addr] { return add_any(gw, local_addr); });
  if (any) co_return UdpPortMapping{listener, gw, local_addr, *any};
  if (any.error().is(kRefused) || local_addr.port() == 0) co_return std::unexpected(any.error().context(ctx));
  logger().debug("igd any-port udp mapping failed, retry with same-port mapping err={} local_listener={} gateway={}",
                  any.error(), listener.str(), gw_text);
  int code = co_await run_blocking([gw, local_addr] { return add_exact(gw, local_addr.port(), local_addr); });
  if (code == 0) co_return UdpPortMapping{listener, gw, local_addr, local_addr.port()};
  co_return std::unexpected(Error(fmt::format("igd udp mapping failed for {}: any-port error: {}; same-port error: {}",
                                             listener.str(), any.error().full_text(), upnp_error_text(code)))
                                .context(ctx));
}

asio::awaitable<Result<void>> igd_renew_udp_port_mapping(const UdpPortMapping& m) {
  const auto& gw = std::get<IgdGateway>(m.gateway);
  int code = co_await run_blocking(
      [gw, port = m.gateway_external_port, local = m.local_addr] { return add_exact(gw, port, local); });
  if (code != 0) co_return make_error(upnp_error_text(code));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> igd_remove_udp_port_mapping(const UdpPortMapping& m) {
  const auto& gw = std::get<IgdGateway>(m.gateway);
  int code = co_await run_blocking([gw, ext = std::to_string(m.gateway_external_port)] {
    return UPNP_DeletePortMapping(gw.control_url.c_str(), gw.service_type.c_str(), ext.c_str(), "UDP", nullptr);
  });
  if (code != 0) co_return make_error(upnp_error_text(code));
  co_return Result<void>{};
}

}  // namespace tessarin::nat
