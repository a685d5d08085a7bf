// UDP port mapping on the local gateway for this node's own sockets: UPnP
// IGD first, NAT-PMP second, kept alive by a renewal task and removed when
// the lease is dropped. The public address itself always comes from STUN.
//
// Mappings are opened only through resolve_udp_public_addr for a socket
// this node listens or punches on; a node-wide budget caps how many may live
// at once, and a slot is reserved (under the budget's lock) before any
// gateway is asked.
#pragma once

#include <string_view>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "async/clock.h"
#include "async/oneshot.h"
#include "base/error.h"
#include "base/url.h"
#include "nat/nat_type.h"
#include "nat/stun_client.h"
#include "node/log_budget.h"

namespace tessarin::node {
class GlobalCtx;
}

namespace tessarin::nat {

class NatInfoCollector;

inline constexpr uint32_t kMappingLeaseSeconds = 300;
inline constexpr std::chrono::seconds kMappingRenewEvery{240};
inline constexpr const char* kMappingDescription = "tessarin udp hole punch";
// As many mappings as the node keeps punch listeners.
inline constexpr size_t kMaxLiveMappings = 4;

// Whether a listener URL may get a gateway mapping: scheme "udp" and an IPv4
// literal host that is 0.0.0.0, private or link-local.
bool mapping_eligible(const Url& listener, bool disable_upnp);

// The local IPv4 address toward `gateway` with the listener's port.
Result<Endpoint> local_addr_for_gateway(boost::asio::ip::address_v4 gateway, const Url& listener);

// --- NAT-PMP
struct NatPmpGateway {
  boost::asio::ip::address_v4 gateway;
  Endpoint local_addr;
};
Result<NatPmpGateway> nat_pmp_discover_gateway(const Url& listener);
// One request/response exchange; the external port granted. `port` is the
// gateway's NAT-PMP port (tests use another).
boost::asio::awaitable<Result<uint16_t>> nat_pmp_request_udp_mapping(boost::asio::ip::address_v4 gateway,
                                                                     uint32_t lifetime, uint16_t private_port,
                                                                     uint16_t public_port, async::Clock& clock,
                                                                     uint16_t port = 5351);

// --- UPnP IGD
struct IgdGateway {
  std::string control_url;
  std::string service_type;
  Endpoint addr;  // of its description location
};

struct UdpPortMapping {
  Url local_listener;
  std::variant<IgdGateway, boost::asio::ip::address_v4> gateway;
  Endpoint local_addr;
  uint16_t gateway_external_port = 0;
  const char* backend() const { return gateway.index() == 0 ? "igd" : "nat-pmp"; }
};

// The external port a gateway's AddAnyPortMapping answer names; nothing
// when the answer is no port at all (not a number, 0, or out of range).
std::optional<uint16_t> parse_reserved_port(std::string_view text);
boost::asio::awaitable<Result<std::pair<IgdGateway, Endpoint>>> igd_search_gateway(const Url& listener);
boost::asio::awaitable<Result<UdpPortMapping>> igd_add_udp_port_mapping(IgdGateway gw, Endpoint local_addr,
                                                                        const Url& listener);
// The gateway refreshes the entry for the mapping's external port.
boost::asio::awaitable<Result<void>> igd_renew_udp_port_mapping(const UdpPortMapping& m);
boost::asio::awaitable<Result<void>> igd_remove_udp_port_mapping(const UdpPortMapping& m);
boost::asio::awaitable<Result<UdpPortMapping>> nat_pmp_add_udp_port_mapping(Endpoint local_addr, const Url& listener,
                                                                            boost::asio::ip::address_v4 gateway,
                                                                            async::Clock& clock,
                                                                            uint16_t port = 5351);

// Live mappings of one node, capped.
class MappingBudget {
 public:
  class Slot {
   public:
    explicit Slot(std::shared_ptr<MappingBudget> b) : b_(std::move(b)) {}
    Slot(Slot&&) = default;
    Slot& operator=(Slot&&) = default;
    ~Slot();

   private:
    std::shared_ptr<MappingBudget> b_;
  };
  explicit MappingBudget(size_t cap = kMaxLiveMappings) : cap_(cap) {}
  // Nothing when the cap is reached.
  static std::optional<Slot> try_reserve(const std::shared_ptr<MappingBudget>& b);
  size_t live() const;
  // Where no gateway answers, every new socket fails the same way: the
  // line goes once a minute, with a count.
  node::LogBudget failure_log{std::chrono::seconds(60)};

 private:
  mutable std::mutex mu_;
  size_t cap_;
  size_t live_ = 0;  // guarded by mu_
};

// Dropping it stops the renewal task, which then removes the mapping.
struct UdpPortMappingLease {
  std::optional<async::OneShotSender<bool>> stop_signal;
  const char* backend = "";
  uint16_t gateway_external_port = 0;
};

// The renewal task: renews every 240 s until the stop receiver completes,
// then removes the mapping once.
boost::asio::awaitable<void> maintain_udp_port_mapping(UdpPortMapping mapping, async::OneShotReceiver<bool> stop,
                                                       std::shared_ptr<async::Clock> clock,
                                                       std::optional<MappingBudget::Slot> slot);

struct PublicAddr;

// A gateway mapping still being asked for when the STUN answer came: it is
// handed to `take` once it stands (at once when it stood before `take` was
// set). Dropping the last reference drops a mapping that stands too late.
// Thread-safety: every member may be called from any thread.
class LateMapping {
 public:
  void on_ready(std::function<void(PublicAddr)> take);
  void deliver(PublicAddr got);

 private:
  std::mutex mu_;
  std::function<void(PublicAddr)> take_;
  std::unique_ptr<PublicAddr> held_;
};

struct PublicAddr {
  Endpoint mapped;
  std::optional<UdpPortMappingLease> lease;
  // Set while a gateway mapping is still on its way.
  std::shared_ptr<LateMapping> late = nullptr;
};

// The public address of `socket`: STUN and the gateway are asked side by
// side, so a router without a gateway service costs no wait. A mapping that
// stands before the STUN answer comes back with it (and the address STUN
// sees through it); one still pending comes later through `late`.
boost::asio::awaitable<Result<PublicAddr>> resolve_udp_public_addr(std::shared_ptr<node::GlobalCtx> ctx,
                                                                   NatInfoCollector& collector,
                                                                   std::shared_ptr<MappingBudget> budget,
                                                                   const Url& local_listener, UdpSocketPtr socket);

}  // namespace tessarin::nat
