#include "nic/mock_nic_ctx.h"

#include "base/log.h"

TESSARIN_LOGGER("tessarin::nic::instance");

namespace tessarin::nic {

MockNicCtx::MockNicCtx(boost::asio::any_io_executor ex, std::shared_ptr<MeshPort> mesh) : tasks_(std::move(ex)) {
  tasks_.spawn(
      [](std::shared_ptr<MeshPort> m) -> boost::asio::awaitable<void> {
        auto outbox = m->adapter_outbox();
        while (auto pkt = co_await outbox->recv()) {
          if (logger().should_log(spdlog::level::trace)) {
            logger().trace("packet consumed by mock nic ctx: {}", pkt->debug_string());
          }
        }
      }(std::move(mesh)),
      "mock nic ctx");
}

}  // namespace tessarin::nic
