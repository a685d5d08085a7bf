// The serving half of a peer RPC endpoint: merges request pieces arriving on
// its own end of an in-process tunnel pair, dispatches each complete request
// to the registry in a task of its own under a clamped deadline, and answers
// every dispatched request (failures included) with response pieces.
//
// Lifetime: destroying the server stops its tasks; requests still being
// handled are abandoned unanswered.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>

#include "async/clock.h"
#include "async/task_set.h"
#include "base/budget.h"
#include "rpc/client.h"
#include "rpc/merger_map.h"
#include "rpc/registry.h"
#include "tunnel/mpsc.h"

namespace tessarin::rpc {

struct RpcServerOptions {
  std::shared_ptr<async::Clock> clock = async::system_clock();
  MergerLimits limits;
  // Requests of one peer handled at once; more are dropped.
  std::size_t max_handlers_per_peer = 64;
  // Requests of all peers handled at once; more are dropped.
  std::size_t max_handlers_total = 1024;
  // The longest a handler may run, whatever time-out the caller asked for.
  std::chrono::milliseconds max_handler_timeout{std::chrono::seconds(120)};
  // Requests are counted only with one.
  std::shared_ptr<node::StatsManager> stats;
};

struct RpcServerShared {
  std::shared_ptr<async::Clock> clock;
  std::shared_ptr<ServiceRegistry> registry;
  RpcServerOptions options;
  std::optional<tunnel::TunnelInfo> tunnel_info;
  std::mutex mu;
  std::optional<ServerMergers> mergers;           // guarded by mu; made with the options
  // Requests being handled, per peer and in total; made with the options.
  std::unique_ptr<Budget<std::uint32_t>> handlers;
  RpcDropCounters drops;
};

class RpcServer {
 public:
  static constexpr std::chrono::seconds kCleanupPeriod{5};

  RpcServer(asio::any_io_executor ex, std::shared_ptr<ServiceRegistry> registry, RpcServerOptions options = {});
  ~RpcServer();
  // Ends the receive loop, the clean-up and (server) the running handlers,
  // and both queues; later calls through it fail. Idempotent.
  void stop();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Starts the receive loop and the merger clean-up; once.
  void run();

  const std::shared_ptr<ServiceRegistry>& registry() const { return shared_->registry; }
  tunnel::MpscTunnelSender transport_sender() { return transport_.new_sender(); }
  tunnel::StreamPtr take_transport_stream() { return transport_.take_stream(); }
  const std::shared_ptr<RpcServerShared>& shared() const { return shared_; }

 private:
  RpcServer(asio::any_io_executor ex, std::shared_ptr<ServiceRegistry> registry, RpcServerOptions options,
            std::pair<tunnel::TunnelPtr, tunnel::TunnelPtr> ends);

  std::shared_ptr<RpcServerShared> shared_;
  tunnel::MpscTunnel own_;
  tunnel::MpscTunnel transport_;
  std::shared_ptr<async::TaskSet> tasks_;
};

}  // namespace tessarin::rpc
