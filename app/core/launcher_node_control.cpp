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

LauncherNodeControl::LauncherNodeControl(asio::any_io_executor blocking_pool, std::shared_ptr<async::Clock> clock,
                                         std::function<Result<std::filesystem::path>()> node_dir)
    : pool_(std::move(blocking_pool)), clock_(std::move(clock)), node_dir_(std::move(node_dir)) {}

LauncherNodeControl::~LauncherNodeControl() {
  if (node_) node_->stop();
}

asio::awaitable<Result<void>> LauncherNodeControl::start(config::TomlConfigLoader config) {
  auto guard = co_await slot_lock_.write();
  if (node_) {
    manager_log()->warn("tessarin already running, stopping first");
    co_await stop_on_pool(pool_, std::move(node_));
  }
  if (node_dir_) {
    if (auto dir = node_dir_(); !dir) manager_log()->warn("node folder not made: {}", dir.error().text());
  }
  auto node = std::make_shared<launcher::NetworkInstance>(std::move(config), api::launcher_options());
  // Starting only creates the node's thread; its events tell what goes wrong.
  auto events = node->start();
  {
    std::lock_guard lock(events_mu_);
    events_ = std::move(events);
    told_ = {};
  }
  node_ = std::move(node);
  co_return Result<void>{};
}

void NodeTrouble::record(ConnectFailure f) {
  std::erase_if(connect_failures, [&](const ConnectFailure& k) { return k.url == f.url; });
  if (connect_failures.size() >= kMaxFailedUrls) connect_failures.erase(connect_failures.begin());
  connect_failures.push_back(std::move(f));
}

asio::awaitable<NodeTrouble> LauncherNodeControl::trouble() {
  auto guard = co_await slot_lock_.read();
  if (!node_) co_return NodeTrouble{};
  std::lock_guard lock(events_mu_);
  while (events_) {
    auto e = events_->try_recv();
    if (!e) {
      // A lag skips to the oldest event still held; anything else ends it.
      if (e.error().code == async::Errc::lagged) continue;
      break;
    }
    if (auto* failed = std::get_if<node::event::ConnectError>(&*e)) {
      told_.record({failed->url, failed->error});
    } else if (auto* adapter = std::get_if<node::event::TunDeviceError>(&*e)) {
      told_.adapter_error = adapter->error;
    } else if (auto* gone = std::get_if<node::event::PeerConnRemoved>(&*e)) {
      // Closed having received only the handshake's answer: refused.
      auto* info = gone->info.get_if<pb::api::instance::PeerConnInfo>();
      if (info && info->is_client && info->stats && info->stats->rx_packets <= 1 && info->stats->latency_us == 0) {
        const std::string url = info->tunnel && info->tunnel->remote_addr ? info->tunnel->remote_addr->url : "";
        told_.record({url, "closed after the handshake", true});
      }
    } else if (std::holds_alternative<node::event::PeerConnAdded>(*e)) {
      // A refusal stands until a connection answers (the poll sees that).
      std::erase_if(told_.connect_failures, [](const auto& f) { return !f.closed_after_handshake; });
    }
  }
  if (!node_->is_running()) told_.ended_with = node_->get_latest_error_msg();
  co_return told_;
}

asio::awaitable<bool> LauncherNodeControl::stop() {
  auto guard = co_await slot_lock_.write();
  if (!node_) co_return false;
  {
    std::lock_guard lock(events_mu_);
    events_.reset();
    told_ = {};
  }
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
