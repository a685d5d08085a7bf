// NodeControl over the launcher: the node runs on its own thread inside this
// process (launcher::NetworkInstance) with its management services. Start and
// stop (which joins the node's thread) block, so they run on the program's
// blocking pool; the running-information read is asynchronous (list_peer,
// show_node_info, get_vpn_portal_info, list_route,
// get_foreign_network_summary and get_config through the services) and
// bounded by the caller's limit.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "app/core/node_control.h"
#include "async/clock.h"
#include "async/rwlock.h"
#include "launcher/launcher.h"

namespace tessarin::app {

class LauncherNodeControl final : public NodeControl {
 public:
  // `node_dir` makes the node's folder at each start (a failure is logged
  // and the start goes on).
  LauncherNodeControl(boost::asio::any_io_executor blocking_pool, std::shared_ptr<async::Clock> clock,
                      std::function<Result<std::filesystem::path>()> node_dir = {});
  ~LauncherNodeControl() override;

  boost::asio::awaitable<Result<void>> start(config::TomlConfigLoader config) override;
  boost::asio::awaitable<bool> stop() override;
  boost::asio::awaitable<Result<NodeStatus>> status(std::chrono::milliseconds limit) override;
  boost::asio::awaitable<NodeTrouble> trouble() override;

 private:
  boost::asio::any_io_executor pool_;
  std::shared_ptr<async::Clock> clock_;
  std::function<Result<std::filesystem::path>()> node_dir_;
  // Start and stop take it for writing, status reads for reading, so a stop
  // waits for the reads in flight (each bounded by its limit).
  async::AsyncRwLock slot_lock_;
  std::shared_ptr<launcher::NetworkInstance> node_;  // guarded by slot_lock_
  // The node's event stream, read without waiting whenever trouble() is
  // asked; what it told so far.
  std::mutex events_mu_;
  std::optional<node::EventBusReceiver> events_;  // guarded by events_mu_
  NodeTrouble told_;                              // guarded by events_mu_
};

}  // namespace tessarin::app
