// Runs one node for a caller on an operating-system thread of its own, with
// its own runtime: builds and starts the instance, keeps its management
// services in a slot, keeps its 20 newest events, answers running-information
// requests and stops and joins the node on request.
//
//   NetworkInstance node(config, {.make_services = ...});
//   node.start();
//   auto info = co_await node.get_running_info();   // on the caller's runtime
//   node.stop();                                     // or destroy it
//
// Thread-safety: every member may be called from any thread except the
// node's own (stop waits for it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "config/flags.h"
#include "config/toml_config_loader.h"
#include "instance/instance.h"
#include "launcher/event_text.h"
#include "launcher/management.h"
#include "node/events.h"
#include "pb/api_manage.pb.h"

namespace tessarin::launcher {

inline constexpr size_t kEventLogCapacity = 20;
inline constexpr auto kStopPollPeriod = std::chrono::milliseconds(100);
// How long the stopping runtime may sit idle before its remaining tasks
// are dropped.
inline constexpr auto kDrainIdle = std::chrono::milliseconds(200);
inline constexpr std::string_view kNotStartedText = "instance is not running, please start the instance first";
inline constexpr std::string_view kNoApiText = "failed to get api service, instance may not be running";

using config::runtime_workers;

// The newest events first, at most kEventLogCapacity.
class EventLog {
 public:
  void push(LocalTime t, node::GlobalCtxEvent e);
  std::vector<std::pair<LocalTime, node::GlobalCtxEvent>> snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::deque<std::pair<LocalTime, node::GlobalCtxEvent>> entries_;  // guarded by mu_
};

// The texts of a snapshot; an event that cannot be rendered is left out
// (and logged) rather than failing the request.
std::vector<std::string> render_events(const std::vector<std::pair<LocalTime, node::GlobalCtxEvent>>& entries);

// A configured peer whose URL no connector dials fails the start with
// "unsupported peer url: " and the URL.
inline constexpr std::string_view kUnsupportedPeerText = "unsupported peer url: ";

struct LauncherOptions {
  instance::InstanceOptions instance{};
  // Builds the management services once the node has started; without it
  // the slot stays empty.
  ManagementFactory make_services{};
};

class NetworkInstance {
 public:
  explicit NetworkInstance(config::TomlConfigLoader config, LauncherOptions options = {});
  ~NetworkInstance();
  NetworkInstance(const NetworkInstance&) = delete;
  NetworkInstance& operator=(const NetworkInstance&) = delete;

  // Starts the node's thread (stopping a node started before); returns a
  // receiver of the launcher's event stream.
  node::EventBusReceiver start();
  // Absent before start.
  std::optional<node::EventBusReceiver> subscribe_event();
  bool is_running() const;
  std::optional<std::string> get_latest_error_msg() const;
  // The management services of the running node (kNotStartedText before
  // start, kNoApiText until the node has started). After the node stopped
  // they stay, and their calls fail.
  Result<std::shared_ptr<ManagementServices>> api_service() const;
  // Gathered through the management services on the caller's runtime; the
  // handle must outlive the call.
  boost::asio::awaitable<Result<pb::api::manage::NetworkInstanceRunningInfo>> get_running_info();
  // Waits until the node's main task has returned (or `timeout` passed);
  // true when it has.
  bool wait_stopped(std::chrono::milliseconds timeout);
  // Sets the stop flag and joins the node's thread. Idempotent.
  void stop();

  struct Shared;

 private:
  config::TomlConfigLoader config_;
  LauncherOptions options_;
  std::shared_ptr<Shared> shared_;  // absent until started
  std::string running_config_;
  std::thread thread_;
};

}  // namespace tessarin::launcher
