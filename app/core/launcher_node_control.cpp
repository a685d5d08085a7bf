#include "app/core/launcher_node_control.h"

#include "app/core/blocking.h"
#include "async/timeout.h"
#include "api/services.h"
#include "base/log.h"

namespace tessarin::app {
namespace asio = boost::asio;

namespace {
const auto& manager_log() {
  static const auto l = log::get("Quorvane_B::tessarin_manager");
  return l;
}

// Holds the node for the read: a stop meanwhile cannot free it under the call.
asio::awaitable<Result<pb::api::manage::NetworkInstanceRunningInfo>> running_info_of(
    std::shared_ptr<launcher::NetworkInstance> node) {
  co_return co_await node->get_running_info();
}

// Stops on the pool: the stop joins the node's thread.
asio::awaitable<void> stop_on_pool(asio::any_io_executor pool, std::shared_ptr<launcher::NetworkInstance> node) {
  (void)co_await blocking_call(pool, [node = std::move(node)]() mutable {
    node->stop();
    // A status read that still holds it finishes on a stopped node.
    node.reset();
    return true;
  });
}
}  // namespace

LauncherNodeControl::LauncherNodeControl(asio::any_io_executor blocking_pool, std::shared_ptr<async::Clock> clock)
    : pool_(std::move(blocking_pool)), clock_(std::move(clock)) {}

LauncherNodeControl::~LauncherNodeControl() {
  if (node_) node_->stop();
}

asio::awaitable<Result<void>> LauncherNodeControl::start(config::TomlConfigLoader config) {
  auto guard = co_await slot_lock_.write();
  if (node_) {
    manager_log()->warn("tessarin already running, stopping first");
    co_await stop_on_pool(pool_, std::move(node_));
  }
  auto node = std::make_shared<launcher::NetworkInstance>(std::move(config), api::launcher_options());
  // Starting only creates the node's thread; its events are not needed here.
  (void)node->start();
  node_ = std::move(node);
  co_return Result<void>{};
}

asio::awaitable<bool> LauncherNodeControl::stop() {
  auto guard = co_await slot_lock_.write();
  if (!node_) co_return false;
  co_await stop_on_pool(pool_, std::move(node_));
  co_return true;
}

asio::awaitable<Result<NodeStatus>> LauncherNodeControl::status(std::chrono::milliseconds limit) {
  auto guard = co_await slot_lock_.read();
  if (!node_ || !node_->is_running()) co_return make_error("no running node");
  auto r = co_await async::with_timeout(*clock_, running_info_of(node_), limit);
  if (!r) co_return make_error("running information not available in time");
  if (!*r) co_return std::unexpected(r->error());
  auto& info = **r;
  NodeStatus out;
  out.peers = std::move(info.peers);
  out.routes = std::move(info.routes);
  if (info.my_node_info) out.my_peer_id = info.my_node_info->peer_id;
  co_return out;
}

}  // namespace tessarin::app
