// Turns an account and a password into a running node and ends it again:
// the start (clean up a stale adapter of ours, build the node's
// configuration, launch it, wait for the adapter and its address, widen the
// mask, pin the route metric), the stop, and the status poll with its time
// limit.
//
// Lifetime: shared; the tasks that use it hold a reference.
// Thread-safety: every member may be called from any task of the runtime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/core/link_watch.h"
#include "app/core/node_control.h"
#include "app/core/status_display.h"
#include "async/clock.h"
#include "async/mutex.h"
#include "base/error.h"
#include "config/toml_config_loader.h"
#include "platform/adapter_jobs.h"

namespace tessarin::app {

inline constexpr auto kAdapterWait = std::chrono::seconds(15);
inline constexpr auto kAdapterPoll = std::chrono::milliseconds(200);
inline constexpr auto kAddressPoll = std::chrono::milliseconds(300);
inline constexpr uint8_t kWidePrefix = 16;
inline constexpr uint32_t kRouteMetric = 5;
inline constexpr auto kStatusLimit = std::chrono::milliseconds(1500);
// How long connected with nobody else in the network before the window hints
// at a mistyped account or a vehicle side that is off.
inline constexpr auto kAloneHintAfter = std::chrono::seconds(15);

struct StartRequest {
  std::string account;   // trimmed, not empty
  std::string password;  // trimmed, not empty; never logged
  std::vector<std::string> peers;
  std::string virtual_ip;
  std::string tun_name;
};

// What a start sets beyond the request: absent STUN servers keep the node's.
struct NodeExtras {
  std::optional<std::vector<std::string>> stun_servers;
};

// The node's configuration for a start; the error text is the start's
// failure text after "tessarin 启动失败: ".
Result<config::TomlConfigLoader> build_node_config(const StartRequest& req, const NodeExtras& extras);

class MeshManager {
 public:
  // `has_rights`: whether the program may configure network devices (asked
  // when a start fails); none counts as yes.
  MeshManager(std::shared_ptr<NodeControl> node, std::shared_ptr<platform::AdapterJobs> jobs,
              boost::asio::any_io_executor blocking_pool, std::shared_ptr<async::Clock> clock, NodeExtras extras = {},
              std::function<bool()> has_rights = {});

  // None on success, else the text the window shows. A start is refused
  // while another process holds the adapter or its address. A start that times out
  // waiting for the adapter, or whose node ends meanwhile (at once, with the
  // node's own reason), stops the node it launched before it returns.
  boost::asio::awaitable<std::optional<std::string>> start(StartRequest req);
  boost::asio::awaitable<void> stop();
  // The vehicle side's status; offline when there is no running node, a read
  // fails or `limit` passes first, or when every connection has gone quiet
  // (link_watch.h).
  boost::asio::awaitable<LinkStatus> poll(std::chrono::milliseconds limit = kStatusLimit);

  std::vector<std::string> server_hosts() const;

 private:
  // Polls `check` on the pool: none once it holds; else the failure text
  // of a node that ended meanwhile, or `timeout_text` when the wait passes.
  boost::asio::awaitable<std::optional<std::string>> wait_until(std::chrono::milliseconds period,
                                                                std::function<bool()> check,
                                                                std::string timeout_text);

  // Takes this process's claim on the adapter: none when taken, else why
  // the start is refused.
  boost::asio::awaitable<std::optional<std::string>> claim(const std::string& tun, const std::string& ip_text);
  void release_claim();
  std::string adapter_name() const;

  // Starts and stops one after another, so a start right after a stop finds
  // our own claim and adapter gone.
  async::AsyncMutex lifecycle_;
  std::shared_ptr<NodeControl> node_;
  std::shared_ptr<platform::AdapterJobs> jobs_;
  boost::asio::any_io_executor pool_;
  std::shared_ptr<async::Clock> clock_;
  NodeExtras extras_;
  std::function<bool()> has_rights_;
  mutable std::mutex hosts_mu_;
  std::vector<std::string> server_hosts_;    // guarded by hosts_mu_
  std::string tun_;                          // guarded by hosts_mu_; the adapter of the last start
  std::optional<std::string> last_problem_;  // guarded by hosts_mu_; the last one logged
  LinkWatch watch_;                          // guarded by hosts_mu_
  bool down_ = false;                        // guarded by hosts_mu_
  // Since when connected with nobody else in the network.
  std::optional<async::TimePoint> alone_since_;  // guarded by hosts_mu_
  // This process's claim on the adapter, from a start until the stop.
  std::shared_ptr<void> claim_;  // guarded by hosts_mu_
};

}  // namespace tessarin::app
