#include "nat/port_mapping.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/notifier.h"
#include "async/runtime_tasks.h"
#include "async/timeout.h"
#include "base/log.h"
#include "nat/collector.h"
#include "nat/errors.h"
#include "nat/gateway.h"
#include "nat/nat_pmp.h"
#include "node/global_ctx.h"

namespace tessarin::nat {

namespace asio = boost::asio;
using asio::ip::address_v4;

TESSARIN_LOGGER("tessarin::common::upnp")

namespace {

bool in(address_v4 a, const char* net, int bits) {
  auto n = asio::ip::make_address_v4(net).to_uint();
  auto mask = bits == 0 ? 0u : ~0u << (32 - bits);
  return (a.to_uint() & mask) == (n & mask);
}

}  // namespace

bool mapping_eligible(const Url& listener, bool disable_upnp) {
  if (disable_upnp || listener.scheme() != "udp") return false;
  auto ip = listener.ipv4();
  if (!ip) return false;
  if (in(*ip, "127.0.0.0", 8) || *ip == address_v4::broadcast()) return false;
  return ip->is_unspecified() || in(*ip, "10.0.0.0", 8) || in(*ip, "172.16.0.0", 12) || in(*ip, "192.168.0.0", 16) ||
         in(*ip, "169.254.0.0", 16);
}

Result<Endpoint> local_addr_for_gateway(address_v4 gateway, const Url& listener) {
  if (!listener.port()) return make_error("listener port is missing");
  auto ip = listener.ipv4();
  if (!ip) return make_error("listener must be ipv4");
  if (!ip->is_unspecified()) return Endpoint(*ip, *listener.port());
  auto local = local_addr_toward(gateway);
  if (!local) return std::unexpected(local.error().context("route to gateway " + gateway.to_string()));
  return Endpoint(*local, *listener.port());
}

Result<NatPmpGateway> nat_pmp_discover_gateway(const Url& listener) {
  auto gw = default_gateway_v4();
  if (!gw) return std::unexpected(gw.error().context("create nat-pmp client"));
  auto local = local_addr_for_gateway(*gw, listener);
  if (!local) return std::unexpected(local.error());
  return NatPmpGateway{*gw, *local};
}

asio::awaitable<Result<uint16_t>> nat_pmp_request_udp_mapping(address_v4 gateway, uint32_t lifetime,
                                                              uint16_t private_port, uint16_t public_port,
                                                              async::Clock& clock, uint16_t port) {
  asio::ip::udp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  if (!ec) sock.connect(asio::ip::udp::endpoint(gateway, port), ec);
  if (ec) co_return std::unexpected(io_error(ec).context("create nat-pmp client for gateway " + gateway.to_string()));
  NatPmpExchange x(gateway, private_port, public_port, lifetime);
  auto req = x.request();
  size_t n = co_await sock.async_send(asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || n != req.size()) {
    co_return std::unexpected(Error(ec ? ec.message() : "short send").context("send error").context(x.send_context()));
  }
  x.sent(clock.now());
  std::array<uint8_t, 16> buf{};
  for (;;) {
    auto got = co_await async::with_deadline(
        clock, sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec)), x.deadline());
    if (!got) co_return std::unexpected(x.on_deadline());
    auto step = ec ? x.on_recv_failure(Error(ec.message())) : x.on_datagram(std::span<const uint8_t>(buf.data(), *got));
    if (auto* port_out = std::get_if<uint16_t>(&step)) co_return *port_out;
    if (auto* err = std::get_if<Error>(&step)) co_return std::unexpected(std::move(*err));
  }
}

asio::awaitable<Result<UdpPortMapping>> nat_pmp_add_udp_port_mapping(Endpoint local_addr, const Url& listener,
                                                                     address_v4 gateway, async::Clock& clock,
                                                                     uint16_t port) {
  const uint16_t local_port = local_addr.port();
  auto any = co_await nat_pmp_request_udp_mapping(gateway, kMappingLeaseSeconds, local_port, 0, clock, port);
  if (!any) {
    logger().debug(
        "nat-pmp any-port udp mapping failed, retry with same-port mapping any_port_err={} local_listener={} "
        "gateway={}",
        any.error(), listener.str(), gateway.to_string());
    auto same = co_await nat_pmp_request_udp_mapping(gateway, kMappingLeaseSeconds, local_port, local_port, clock, port);
    if (!same) {
      co_return std::unexpected(
          Error(fmt::format("nat-pmp udp mapping failed for {}: any-port error: {}; same-port error: {}", listener.str(),
                            any.error().text(), same.error().text()))
              .context(fmt::format("map udp socket for {} via nat-pmp gateway {}", listener.str(), gateway.to_string())));
    }
    any = same;
  }
  co_return UdpPortMapping{listener, gateway, local_addr, *any};
}

MappingBudget::Slot::~Slot() {
  if (!b_) return;
  std::lock_guard lock(b_->mu_);
  --b_->live_;
}

std::optional<MappingBudget::Slot> MappingBudget::try_reserve(const std::shared_ptr<MappingBudget>& b) {
  std::lock_guard lock(b->mu_);
  if (b->live_ >= b->cap_) return std::nullopt;
  ++b->live_;
  return Slot(b);
}

size_t MappingBudget::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

namespace {

asio::awaitable<Result<void>> renew(const UdpPortMapping& m, async::Clock& clock) {
  if (const auto* gw = std::get_if<address_v4>(&m.gateway)) {
    auto r = co_await nat_pmp_request_udp_mapping(*gw, kMappingLeaseSeconds, m.local_addr.port(),
                                                  m.gateway_external_port, clock);
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
  }
  co_return co_await igd_renew_udp_port_mapping(m);
}

asio::awaitable<Result<void>> remove(const UdpPortMapping& m, async::Clock& clock) {
  if (const auto* gw = std::get_if<address_v4>(&m.gateway)) {
    auto r = co_await nat_pmp_request_udp_mapping(*gw, 0, m.local_addr.port(), 0, clock);
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
  }
  co_return co_await igd_remove_udp_port_mapping(m);
}

}  // namespace

asio::awaitable<void> maintain_udp_port_mapping(UdpPortMapping mapping, async::OneShotReceiver<bool> stop,
                                                std::shared_ptr<async::Clock> clock,
                                                [[maybe_unused]] std::optional<MappingBudget::Slot> slot) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto woke = co_await (clock->sleep_for(kMappingRenewEvery) || stop.recv());
    if (woke.index() == 1) break;
    auto r = co_await renew(mapping, *clock);
    if (!r) {
      logger().warn("failed to renew udp port mapping err={} local_listener={} backend={} gateway_external_port={}",
                     r.error().context("renew udp port mapping " + mapping.local_listener.str()),
                     mapping.local_listener.str(), mapping.backend(), mapping.gateway_external_port);
    }
  }
  auto r = co_await remove(mapping, *clock);
  if (!r) {
    logger().debug("failed to remove udp port mapping err={} local_listener={} backend={} gateway_external_port={}",
                    r.error().context("remove udp port mapping " + mapping.local_listener.str()),
                    mapping.local_listener.str(), mapping.backend(), mapping.gateway_external_port);
  }
}

namespace {

// Tries IGD, then NAT-PMP; the established mapping or the combined error.
asio::awaitable<Result<UdpPortMapping>> establish_udp_port_mapping(const Url& listener, async::Clock& clock) {
  std::string igd_text;
  bool discovery_failed = false;
  auto found = co_await igd_search_gateway(listener);
  if (!found) {
    logger().debug("igd gateway discovery failed, retry with nat-pmp igd_err={} local_listener={}", found.error(),
                    listener.str());
    igd_text = found.error().text();
    discovery_failed = true;
  } else {
    auto mapped = co_await igd_add_udp_port_mapping(found->first, found->second, listener);
    if (mapped) co_return mapped;
    logger().debug("igd udp port mapping failed, retry with nat-pmp igd_err={} local_listener={}", mapped.error(),
                    listener.str());
    igd_text = mapped.error().text();
  }
  const char* igd_kind = discovery_failed ? "igd discovery error" : "igd error";
  auto gw = nat_pmp_discover_gateway(listener);
  if (!gw) {
    co_return make_error(fmt::format("udp port mapping failed for {}: {}: {}; nat-pmp discovery error: {}",
                                     listener.str(), igd_kind, igd_text, gw.error().text()));
  }
  auto mapped = co_await nat_pmp_add_udp_port_mapping(gw->local_addr, listener, gw->gateway, clock);
  if (!mapped) {
    co_return make_error(fmt::format("udp port mapping failed for {}: {}: {}; nat-pmp error: {}", listener.str(),
                                     igd_kind, igd_text, mapped.error().text()));
  }
  co_return mapped;
}

}  // namespace

void LateMapping::on_ready(std::function<void(PublicAddr)> take) {
  std::unique_ptr<PublicAddr> held;
  {
    std::lock_guard lk(mu_);
    if (!held_) {
      take_ = std::move(take);
      return;
    }
    held = std::move(held_);
  }
  take(std::move(*held));
}

void LateMapping::deliver(PublicAddr got) {
  std::function<void(PublicAddr)> take;
  {
    std::lock_guard lk(mu_);
    if (!take_) {
      held_ = std::make_unique<PublicAddr>(std::move(got));
      return;
    }
    take = take_;
  }
  take(std::move(got));
}

namespace {

// Where a gateway mapping asked beside STUN ends up: with the caller while
// it still waits, else with the late handle, else nowhere (dropped). The
// two never read the socket at once: the mapping's own STUN question waits
// for the caller's answer.
struct MappingRace {
  std::mutex mu;
  bool stun_done = false;     // the caller has its STUN answer
  bool established = false;   // the gateway granted the mapping
  bool caller_gone = false;   // the caller returned without it
  bool finished = false;      // the mapping's outcome is in `done`
  std::optional<PublicAddr> done;
  std::weak_ptr<LateMapping> late;
  async::Notifier to_mapper;
  async::Notifier to_caller;
};

// Hands the mapper's outcome to the caller still waiting, or, once it has
// gone, a mapping that stands to whoever took the late delivery.
struct RaceFinish {
  MappingRace& r;
  std::optional<PublicAddr>& got;
  ~RaceFinish() {
    std::shared_ptr<LateMapping> late;
    {
      std::lock_guard lk(r.mu);
      if (!r.caller_gone) {
        r.done = std::move(got);
        r.finished = true;
      } else if (got) {
        late = r.late.lock();
      }
    }
    r.to_caller.notify_one();
    if (late) late->deliver(std::move(*got));
  }
};

// Establishes the mapping and asks STUN what it sees through it. Outlives
// the call that started it by design (a gateway may take seconds); holds
// the node only weakly.
asio::awaitable<void> map_beside_stun(std::weak_ptr<node::GlobalCtx> weak, std::shared_ptr<MappingRace> race,
                                      Url local_listener, UdpSocketPtr socket, std::shared_ptr<MappingBudget> budget,
                                      MappingBudget::Slot slot) {
  std::optional<PublicAddr> got;
  // Whatever happens below, a caller waiting for this hears of it.
  RaceFinish finish{*race, got};
  auto ctx = weak.lock();
  if (!ctx) co_return;
  auto clock = ctx->clock();
  ctx.reset();
  auto mapped = co_await establish_udp_port_mapping(local_listener, *clock);
  if (!mapped) {
    node::log_budgeted(logger(), budget->failure_log, clock->now(), spdlog::level::warn,
                       "failed to establish udp port mapping, fallback to stun-only public addr resolution err={} "
                       "local_listener={}",
                       mapped.error(), local_listener.str());
    co_return;
  }
  logger().info("udp port mapping established local_listener={} backend={} local_addr={}:{} gateway_external_port={}",
                 local_listener.str(), mapped->backend(), mapped->local_addr.address().to_string(),
                 mapped->local_addr.port(), mapped->gateway_external_port);
  auto [tx, rx] = async::make_oneshot<bool>();
  UdpPortMappingLease lease{std::move(tx), mapped->backend(), mapped->gateway_external_port};
  auto ex = co_await asio::this_coro::executor;
  // Removes the mapping once the lease is dropped, wherever it went.
  async::spawn_in_runtime(ex, maintain_udp_port_mapping(std::move(*mapped), std::move(rx), clock, std::move(slot)),
                          "maintain_udp_port_mapping");
  for (;;) {
    {
      std::lock_guard lk(race->mu);
      race->established = true;
      if (race->stun_done) break;
    }
    co_await race->to_mapper.notified();
  }
  ctx = weak.lock();
  auto collector = ctx ? std::dynamic_pointer_cast<NatInfoCollector>(ctx->get_stun_info_collector()) : nullptr;
  if (!collector) co_return;
  auto addr = co_await collector->get_udp_port_mapping_with_socket(socket);
  if (!addr) {
    logger().debug("no stun answer through the udp port mapping err={} local_listener={}", addr.error(),
                    local_listener.str());
    co_return;
  }
  auto mapped_url = Url::parse(fmt::format("udp://{}", addr->address().is_v6() ? "[" + addr->address().to_string() + "]"
                                                                               : addr->address().to_string()));
  if (mapped_url && mapped_url->set_port(addr->port())) {
    ctx->issue_event(node::event::ListenerPortMappingEstablished{local_listener, *mapped_url, lease.backend});
  }
  logger().info(
      "udp public addr resolved after port mapping local_listener={} backend={} gateway_external_port={} "
      "stun_mapped_addr={}:{}",
      local_listener.str(), lease.backend, lease.gateway_external_port, addr->address().to_string(), addr->port());
  got = PublicAddr{*addr, std::move(lease), nullptr};
}

}  // namespace

asio::awaitable<Result<PublicAddr>> resolve_udp_public_addr(std::shared_ptr<node::GlobalCtx> ctx,
                                                            NatInfoCollector& collector,
                                                            std::shared_ptr<MappingBudget> budget,
                                                            const Url& local_listener, UdpSocketPtr socket) {
  std::shared_ptr<MappingRace> race;
  if (mapping_eligible(local_listener, ctx->get_flags().disable_upnp)) {
    // The slot is taken before any gateway is asked, so concurrent callers
    // can never open more mappings than the budget allows.
    if (auto slot = MappingBudget::try_reserve(budget)) {
      race = std::make_shared<MappingRace>();
      auto executor = co_await asio::this_coro::executor;
      async::spawn_in_runtime(executor,
                              map_beside_stun(ctx, race, local_listener, socket, budget, std::move(*slot)),
                              "udp port mapping beside stun");
    }
  }
  auto addr = co_await collector.get_udp_port_mapping_with_socket(socket);
  std::shared_ptr<LateMapping> late;
  if (race) {
    bool wait = false;
    {
      std::lock_guard lk(race->mu);
      race->stun_done = true;
      // A mapping that stands already is worth its own STUN answer (a
      // moment); one still asked for comes later.
      wait = race->established && !race->finished;
      if (!race->established && !race->finished) {
        race->caller_gone = true;
        if (addr) {
          late = std::make_shared<LateMapping>();
          race->late = late;
        }
      }
    }
    race->to_mapper.notify_one();
    while (wait) {
      co_await race->to_caller.notified();
      std::lock_guard lk(race->mu);
      wait = !race->finished;
    }
    std::lock_guard lk(race->mu);
    if (race->finished && race->done) co_return std::move(*race->done);
  }
  if (!addr) co_return std::unexpected(addr.error().context("resolve udp public addr for " + local_listener.str()));
  logger().debug("udp public addr resolved without port mapping local_listener={} stun_mapped_addr={}:{}",
                  local_listener.str(), addr->address().to_string(), addr->port());
  co_return PublicAddr{*addr, std::nullopt, std::move(late)};
}

}  // namespace tessarin::nat
