// Stopping a node: the watcher that turns the launcher's stop flag into a
// wake-up of its main task, and the task that finishes releasing an instance
// once its members are gone (owned by the runtime, not the instance).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "async/mutex.h"
#include "async/notifier.h"

namespace tessarin::node {

inline constexpr std::chrono::milliseconds kStopPollInterval{100};
inline constexpr std::chrono::milliseconds kReleasePollInterval{50};
inline constexpr std::chrono::seconds kReleaseWaitLimit{10};

// Checks `stop_flag` at once and after every 100 ms; once it is set, wakes
// `stop` once (stored when nobody waits yet) and ends. Without the flag it
// runs until its runtime ends or it is cancelled.
boost::asio::awaitable<void> launcher_stop_watcher(std::shared_ptr<std::atomic<bool>> stop_flag,
                                                   std::shared_ptr<async::Notifier> stop,
                                                   std::shared_ptr<async::Clock> clock);

// The context holding the running virtual network interface and its tasks;
// releasing it releases them.
class NicCtx {
 public:
  virtual ~NicCtx() = default;
};

// The instance's slot for its NicCtx, shared with the release task.
struct NicCtxSlot {
  async::AsyncMutex mu;
  std::unique_ptr<NicCtx> ctx;  // guarded by mu
};

// What the release task needs of the peer manager.
class PipelineOwner {
 public:
  virtual ~PipelineOwner() = default;
  // Empties both packet pipelines and the RPC service registry.
  virtual boost::asio::awaitable<void> clear_pipelines_and_services() = 0;
};

// Empties the NIC slot, clears the peer manager if it is still there, then
// waits in 50 ms steps until the peer manager is gone ("Instance for peer
// <id> dropped, all resources cleared.") or 10 s have passed (a warning names
// what is still held).
boost::asio::awaitable<void> instance_release_task(std::shared_ptr<NicCtxSlot> slot,
                                                   std::weak_ptr<PipelineOwner> peer_manager, uint32_t my_peer_id,
                                                   std::shared_ptr<async::Clock> clock);

// Starts instance_release_task in the runtime's task set of `ex`: the
// releasing instance does not wait for it.
void spawn_instance_release_task(const boost::asio::any_io_executor& ex, std::shared_ptr<NicCtxSlot> slot,
                                 std::weak_ptr<PipelineOwner> peer_manager, uint32_t my_peer_id,
                                 std::shared_ptr<async::Clock> clock = async::system_clock());

}  // namespace tessarin::node
