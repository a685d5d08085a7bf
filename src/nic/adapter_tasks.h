// The long-running tasks that keep the node's adapter: the static-address
// keeper, which rebuilds the adapter whenever its pumps stop, and the DHCP
// task, which picks a free virtual address and moves the adapter when it
// becomes taken. Both hold the current context in a slot of the owner.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nic/dhcp_select.h"
#include "nic/mock_nic_ctx.h"
#include "nic/nic_ctx.h"

namespace tessarin::nic {

inline constexpr auto kRebuildRetry = std::chrono::seconds(1);
// How long a task waits for the previous adapter to close before it builds
// the next one anyway (that attempt then fails and is retried).
inline constexpr auto kCloseWait = std::chrono::seconds(5);

// Where the current context lives: an adapter, a drain while there is none
// (see MockNicCtx), or nothing once the node stops. Replacing the content
// stops the previous one.
struct NicSlot {
  std::shared_ptr<NicCtx> ctx;
  std::unique_ptr<MockNicCtx> mock;
  void set(std::shared_ptr<NicCtx> next) {
    if (ctx) ctx->stop();
    mock.reset();
    ctx = std::move(next);
  }
  void set_mock(boost::asio::any_io_executor ex, std::shared_ptr<MeshPort> mesh) {
    set(nullptr);
    mock = std::make_unique<MockNicCtx>(std::move(ex), std::move(mesh));
  }
};

struct AdapterTaskParams {
  boost::asio::any_io_executor ex;
  PlatformServices platform;
  NicDeps deps;
  std::shared_ptr<AdapterSettings> settings;
  std::shared_ptr<NicSlot> slot;
};

// Puts a drain in the slot, after waiting (up to kCloseWait) until the
// previous adapter is closed, so its name is free for the next one.
boost::asio::awaitable<void> clear_nic_ctx(const AdapterTaskParams& p);

// Builds the adapter with these addresses; the first attempt's outcome goes
// to `first_result` and a failure there ends the task. Later, each time a
// pump ends the adapter is rebuilt (failures retried every second).
boost::asio::awaitable<void> run_static_adapter(AdapterTaskParams p, std::optional<Ipv4Inet> ipv4,
                                                std::optional<Ipv6Inet> ipv6,
                                                std::function<void(const Result<void>&)> first_result);

struct DhcpHooks {
  std::function<void(std::optional<Ipv4Inet>)> set_ipv4;  // the node's current virtual address
  std::function<std::optional<Ipv6Inet>()> get_ipv6;
  bool no_tun = false;
  uint64_t seed = 0;  // for the pass interval draw
};

// Passes every 5 to 9 s (1 s while no peer route is known) until cancelled.
boost::asio::awaitable<void> run_dhcp(AdapterTaskParams p, DhcpHooks hooks);

}  // namespace tessarin::nic
