#include "nic/adapter_tasks.h"

#include "async/timeout.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::nic::instance");

namespace tessarin::nic {

namespace asio = boost::asio;

asio::awaitable<void> clear_nic_ctx(const AdapterTaskParams& p) {
  auto old = std::move(p.slot->ctx);
  p.slot->set_mock(p.ex, p.deps.mesh);
  if (!old) co_return;
  if (auto r = co_await async::with_timeout(*p.deps.clock, old->close(), kCloseWait); !r) {
    logger().warn("adapter {} did not close in time", old->interface_name());
  }
}

asio::awaitable<void> run_static_adapter(AdapterTaskParams p, std::optional<Ipv4Inet> ipv4,
                                         std::optional<Ipv6Inet> ipv6,
                                         std::function<void(const Result<void>&)> first_result) {
  bool first = true;
  for (;;) {
    auto closed = std::make_shared<ClosedSignal>();
    auto ctx = std::make_shared<NicCtx>(p.ex, p.platform, p.deps, p.settings, closed);
    auto r = co_await ctx->run(ipv4, ipv6);
    if (!r) {
      ctx->stop();
      if (first) {
        first_result(r);
        co_return;
      }
      logger().error("failed to create new nic ctx, err: {}", r.error());
      co_await p.deps.clock->sleep_for(kRebuildRetry);
      continue;
    }
    p.slot->set(ctx);
    logger().debug("nic ctx updated.");
    if (first) {
      first = false;
      first_result(r);
    }
    co_await closed->notifier.notified();
    logger().info("adapter {} closed, rebuilding it", ctx->interface_name());
    // Its remaining tasks end and the device is released before the next
    // adapter of the same name is opened.
    co_await clear_nic_ctx(p);
  }
}

asio::awaitable<void> run_dhcp(AdapterTaskParams p, DhcpHooks hooks) {
  DhcpSelector selector;
  std::mt19937_64 rng(hooks.seed);
  std::shared_ptr<ClosedSignal> closed;
  async::Duration interval{};
  for (;;) {
    co_await p.deps.clock->sleep_for(interval);
    if (closed && closed->fired) {
      logger().debug("nic ctx is closed, try recreate it");
      selector.reset();
      closed.reset();
    }
    // Peers whose routes carry no address still count: the node then takes
    // one of the default network.
    const auto used = p.deps.view->peer_ipv4_addresses();
    if (!used) {
      interval = std::chrono::seconds(1);
      continue;
    }
    interval = std::chrono::seconds(std::uniform_int_distribution<int>(5, 9)(rng));
    const auto d = selector.pass(*used);
    if (d.action == DhcpSelector::Action::Keep) continue;
    logger().debug("dhcp start changing ip current_dhcp_ip={} candidate_ipv4_addr={}",
                   d.old_addr ? d.old_addr->to_string() : "None", d.new_addr ? d.new_addr->to_string() : "None");
    co_await clear_nic_ctx(p);
    if (d.action == DhcpSelector::Action::Conflicted) {
      selector.conflicted();
      hooks.set_ipv4(std::nullopt);
      if (p.deps.issue_event) p.deps.issue_event(node::event::DhcpIpv4Conflicted{d.old_addr});
      continue;
    }
    if (!hooks.no_tun) {
      closed = std::make_shared<ClosedSignal>();
      auto ctx = std::make_shared<NicCtx>(p.ex, p.platform, p.deps, p.settings, closed);
      std::optional<Ipv6Inet> ipv6;
      if (hooks.get_ipv6) ipv6 = hooks.get_ipv6();
      auto r = co_await ctx->run(d.new_addr, ipv6);
      if (!r) {
        logger().error("add ip failed current_dhcp_ip={} candidate_ipv4_addr={} e={}",
                       d.old_addr ? d.old_addr->to_string() : "None", d.new_addr->to_string(), r.error());
        ctx->stop();
        hooks.set_ipv4(std::nullopt);
        // The old adapter is gone as well: forget its address so the next
        // pass builds one again instead of keeping an address without adapter.
        selector.reset();
        continue;
      }
      p.slot->set(ctx);
    }
    selector.moved(*d.new_addr);
    hooks.set_ipv4(d.new_addr);
    if (p.deps.issue_event) p.deps.issue_event(node::event::DhcpIpv4Changed{d.old_addr, d.new_addr});
  }
}

}  // namespace tessarin::nic
