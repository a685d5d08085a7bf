#include "node/teardown.h"

#include "async/errors.h"
#include "async/runtime_tasks.h"
#include "base/log.h"

namespace tessarin::node {

namespace {
spdlog::logger& instance_logger() {
  static const auto l = log::get("tessarin::instance::instance");
  return *l;
}
}  // namespace

boost::asio::awaitable<void> launcher_stop_watcher(std::shared_ptr<std::atomic<bool>> stop_flag,
                                                   std::shared_ptr<async::Notifier> stop,
                                                   std::shared_ptr<async::Clock> clock) {
  while (!stop_flag->load(std::memory_order_relaxed)) {
    co_await clock->sleep_for(kStopPollInterval);
  }
  stop->notify_one();
}

boost::asio::awaitable<void> instance_release_task(std::shared_ptr<NicCtxSlot> slot,
                                                   std::weak_ptr<PipelineOwner> peer_manager, uint32_t my_peer_id,
                                                   std::shared_ptr<async::Clock> clock) {
  {
    auto guard = co_await slot->mu.lock();
    auto nic = std::move(slot->ctx);
    nic.reset();
  }
  if (auto pm = peer_manager.lock()) {
    co_await pm->clear_pipelines_and_services();
  }
  const auto start = clock->now();
  for (;;) {
    if (clock->now() - start >= kReleaseWaitLimit) {
      instance_logger().warn("Instance for peer {} not released after {} s: its peer manager is still held",
                             my_peer_id, kReleaseWaitLimit.count());
      co_return;
    }
    co_await clock->sleep_for(kReleasePollInterval);
    if (peer_manager.expired()) {
      instance_logger().info("Instance for peer {} dropped, all resources cleared.", my_peer_id);
      co_return;
    }
  }
}

void spawn_instance_release_task(const boost::asio::any_io_executor& ex, std::shared_ptr<NicCtxSlot> slot,
                                 std::weak_ptr<PipelineOwner> peer_manager, uint32_t my_peer_id,
                                 std::shared_ptr<async::Clock> clock) {
  // Detached from the instance on purpose: the task waits for the instance's
  // last members to go, so no task set of the instance may own it. The
  // runtime's set still ends it when the io_context shuts down.
  async::spawn_in_runtime(
      ex,
      [](boost::asio::awaitable<void> task) -> boost::asio::awaitable<void> {
        try {
          co_await std::move(task);
        } catch (const std::exception& e) {
          if (async::is_cancellation(e)) throw;
          instance_logger().warn("instance release task failed: {}", e.what());
        }
      }(instance_release_task(std::move(slot), std::move(peer_manager), my_peer_id, std::move(clock))),
      "instance_release");
}

}  // namespace tessarin::node
