// Punch listeners: UDP sockets with a known public address that are also UDP
// tunnel listeners, so a peer's tunnel arrives on exactly the socket that
// punched towards it. The node-wide pool that the punch handlers share
// selects one for a peer's request, finds it again by its public address,
// and prunes idle ones.
//
// Lifetime: the pool's prune task and each listener's accept and activity
// tasks live in task sets of their owners; stop() ends them. A listener
// holds one share of the node's peer-socket budget while it lives.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/task_set.h"
#include "base/time_source.h"
#include "connector/udp_hole_punch/io.h"
#include "nat/port_mapping.h"
#include "node/log_budget.h"

namespace tessarin::connector::punch {

inline constexpr size_t kMaxListeners = 4;
inline constexpr std::chrono::seconds kListenerCheck{5};
inline constexpr std::chrono::seconds kKeepWhileActive{40};
inline constexpr std::chrono::seconds kKeepWhileSelected{30};

class PunchListener {
 public:
  // Binds 0.0.0.0:`port` (0: any), learns the public address (through a
  // gateway mapping where one can be had) unless `with_mapped_addr` is false,
  // and listens for tunnels on that same socket.
  static asio::awaitable<Result<std::shared_ptr<PunchListener>>> create(const PunchEnv& env, bool with_mapped_addr,
                                                                        uint16_t port);
  ~PunchListener();

  // Marks the listener as just selected.
  UdpSocketPtr get_socket();
  Endpoint mapped_addr() const {
    std::lock_guard lk(addr_mu_);
    return mapped_;
  }
  // Whether a peer may name the listener by `e`: its public address, or
  // the one STUN gave before a gateway mapping replaced it.
  bool answers_to(const Endpoint& e) const {
    std::lock_guard lk(addr_mu_);
    return e == mapped_ || (earlier_ && e == *earlier_);
  }
  bool running() const { return running_->load(); }
  bool reusable() const { return running() && !mapped_addr().address().is_unspecified(); }
  bool reusable_with_mapping() const {
    std::lock_guard lk(addr_mu_);
    return running() && !mapped_.address().is_unspecified() && lease_.has_value();
  }
  // A gateway mapping that stood only after the STUN answer: the listener
  // is offered through it from now on.
  void adopt(nat::PublicAddr late);
  uint32_t conn_count() const;
  async::TimePoint last_active() const { return async::TimePoint(async::Duration(last_active_->load())); }
  async::TimePoint last_select() const { return async::TimePoint(async::Duration(last_select_.load())); }
  void stop();

 private:
  PunchListener() = default;
  static asio::awaitable<void> accept_loop(std::shared_ptr<tunnel::UdpTunnelListener> l,
                                           std::shared_ptr<tunnel::TunnelConsumer> sink,
                                           std::shared_ptr<std::atomic<bool>> running,
                                           std::shared_ptr<async::TaskSet> handovers);
  // Marks the listener active while it has connections.
  static void note_activity(tunnel::TunnelConnCounter* counter, std::atomic<int64_t>& last_active,
                            const TimeSource& clock);

  Budget::Share share_;
  UdpSocketPtr socket_;
  std::shared_ptr<tunnel::UdpTunnelListener> listener_;
  std::unique_ptr<async::TaskSet> tasks_;
  std::shared_ptr<async::TaskSet> handovers_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  mutable std::mutex addr_mu_;
  Endpoint mapped_;                                // guarded by addr_mu_
  std::optional<Endpoint> earlier_;                // guarded by addr_mu_
  std::optional<nat::UdpPortMappingLease> lease_;  // guarded by addr_mu_
  std::shared_ptr<nat::LateMapping> late_;
  std::shared_ptr<tunnel::TunnelConnCounter> counter_;
  std::shared_ptr<async::Clock> clock_;
  std::atomic<int64_t> last_select_{0};
  std::shared_ptr<std::atomic<int64_t>> last_active_ = std::make_shared<std::atomic<int64_t>>(0);
};

class PunchListenerPool {
 public:
  explicit PunchListenerPool(PunchEnv env);
  ~PunchListenerPool();
  void start();
  void stop();

  // The socket of the first running listener with this public address.
  std::optional<UdpSocketPtr> find_listener(const Endpoint& mapped);
  // Reuses a running listener with a public address, or creates one (never
  // more than kMaxListeners, also when selections race).
  asio::awaitable<std::optional<std::pair<UdpSocketPtr, Endpoint>>> select_listener(bool use_new,
                                                                                    bool prefer_mapping);
  void add_listener(std::shared_ptr<PunchListener> l);
  size_t size() const;

 private:
  struct State {
    std::vector<std::shared_ptr<PunchListener>> list;
    size_t creating = 0;
  };
  // Stops and drops the listeners neither used nor selected lately.
  static void prune(Guarded<State>& state, const TimeSource& clock);
  std::optional<size_t> pick_locked(const State& s, bool prefer_mapping, bool created) const;

  // Lines that every failing selection would write: once a minute each,
  // with a count.
  struct Logs {
    node::LogBudget creating{std::chrono::seconds(60)};
    node::LogBudget create_failed{std::chrono::seconds(60)};
    node::LogBudget none_available{std::chrono::seconds(60)};
  };

  PunchEnv env_;
  std::unique_ptr<Logs> logs_ = std::make_unique<Logs>();
  std::shared_ptr<Guarded<State>> state_ = std::make_shared<Guarded<State>>();
  async::TaskSet tasks_;
};

}  // namespace tessarin::connector::punch
