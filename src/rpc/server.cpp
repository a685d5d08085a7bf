#include "rpc/server.h"

#include "async/periodic.h"
#include "async/timeout.h"
#include "base/log.h"
#include "rpc/frame.h"
#include "rpc/metrics.h"
#include "tunnel/ring_tunnel.h"

TESSARIN_LOGGER("tessarin::proto::rpc_impl::server")

namespace tessarin::rpc {

namespace {

constexpr std::string_view kUnknownLabel = "<unknown>";

// The counters' labels of a merged request (which always has a descriptor).
node::LabelSet request_labels(const ServiceRegistry& registry, const RpcPacket& merged) {
  const auto& d = *merged.descriptor;
  auto handler = registry.lookup(ServiceKey::from_descriptor(d));
  // Names a caller made up get no counters of their own: each new label set
  // is a new counter, and a peer must not grow the table at will.
  if (!handler) return rpc_base_labels(kUnknownLabel, merged.from_peer, merged.to_peer, kUnknownLabel, "<Nil>");
  std::string method = "<Nil>";
  if (auto name = handler->get_method_name(static_cast<std::uint8_t>(d.method_index & 0xff))) method = *name;
  return rpc_base_labels(d.domain_name, merged.from_peer, merged.to_peer, d.service_name, method);
}

asio::awaitable<RpcResult<Bytes>> run_call(std::shared_ptr<RpcServerShared> shared, const RpcPacket& merged) {
  auto request = open_request_frame(merged);
  if (!request) co_return rpc_error(std::move(request.error()));
  BaseController ctrl;
  ctrl.set_raw_input(request->request);
  ctrl.tunnel_info = shared->tunnel_info;
  ctrl.caller_peer_id = merged.from_peer;
  const auto& d = *merged.descriptor;
  auto& clock = *shared->clock;
  auto deadline = clock.now() + clamp_handler_timeout(request->timeout_ms, shared->options.max_handler_timeout);
  auto timed = co_await async::with_deadline(
      clock,
      shared->registry->call_method(ServiceKey::from_descriptor(d), static_cast<std::uint8_t>(d.method_index & 0xff),
                                    ctrl, std::move(request->request)),
      deadline);
  if (!timed) co_return rpc_error(RpcError::Timeout{});
  if (!*timed) co_return rpc_error(std::move(timed->error()));
  if (auto out = ctrl.take_raw_output()) co_return std::move(*out);
  co_return std::move(**timed);
}

asio::awaitable<void> handle_request(std::shared_ptr<RpcServerShared> shared, RpcPacket merged,
                                     tunnel::MpscTunnelSender sender,
                                     Budget<std::uint32_t>::Share /*the peer's handler slot, held by the frame*/) {
  auto& clock = *shared->clock;
  const auto& stats = shared->options.stats;
  node::LabelSet labels;
  if (stats) {
    labels = request_labels(*shared->registry, merged);
    stats->get_counter(std::string(kServerRxMetric), labels).add();
  }
  const TimePoint start = clock.now();
  auto result = co_await run_call(shared, merged);
  pb::common::RpcResponse response;
  if (result) {
    response.response = std::move(*result);
  } else {
    response.error = result.error().to_error_pb();
  }
  if (stats) {
    labels.emplace_back("status", result ? "success" : "error");
    count_finished_call(*stats, result ? kServerTxMetric : kErrorsMetric, labels, clock.now() - start);
  }
  response.runtime_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - start).count());
  auto pieces = build_response_pieces(merged, response);
  if (!pieces) {
    logger().error("Failed to build response err={}", pieces.error().to_string());
    co_return;
  }
  for (auto& p : *pieces) {
    auto sent = co_await sender.send(std::move(p));
    if (!sent) logger().error("Failed to send response packet err={}", sent.error().debug_string());
  }
}

asio::awaitable<void> server_recv_loop(std::shared_ptr<RpcServerShared> shared, std::weak_ptr<async::TaskSet> tasks,
                                       tunnel::StreamPtr stream, tunnel::MpscTunnelSender sender) {
  for (;;) {
    auto item = co_await stream->next();
    if (!item) co_return;
    auto piece = accept_piece(*item, /*want_request=*/true, shared->drops, logger());
    if (!piece) continue;
    const std::uint32_t peer = piece->from_peer;
    logger().trace("Received request packet key=PacketMergerKey {{ from_peer_id: {}, transaction_id: {} }}",
                   peer, piece->transaction_id);
    RpcResult<std::optional<RpcPacket>> fed = std::optional<RpcPacket>();
    {
      std::lock_guard lock(shared->mu);
      fed = shared->mergers->feed(std::move(*piece), shared->clock->now());
    }
    if (!fed) {
      shared->drops.add(DropReason::Malformed);
      logger().trace("Failed to feed packet to merger, {}", fed.error().to_string());
      continue;
    }
    if (!*fed) continue;
    if (!(*fed)->descriptor) {
      // Only a lone packet (total_pieces 0) can lack one: nothing to dispatch.
      shared->drops.add(DropReason::Unexpected);
      continue;
    }
    auto slot = shared->handlers->take(peer);
    if (!slot) {
      shared->drops.add(DropReason::Overloaded);
      continue;
    }
    auto set = tasks.lock();
    if (!set) {
      logger().error("tasks is dropped");
      co_return;
    }
    // A task that cannot start gives its slot back with the coroutine frame.
    set->spawn(handle_request(shared, std::move(**fed), sender, std::move(*slot)), "rpc request");
  }
}

asio::awaitable<void> server_cleanup_loop(std::shared_ptr<RpcServerShared> shared) {
  auto clock = shared->clock;
  return async::run_periodic(
      std::move(clock), RpcServer::kCleanupPeriod,
      [shared = std::move(shared)] {
        std::lock_guard lock(shared->mu);
        shared->mergers->sweep(shared->clock->now());
        return true;
      },
      {.first = async::FirstStep::AfterInterval});
}

}  // namespace

asio::awaitable<RpcResult<Bytes>> ServiceRegistry::call_method(ServiceKey key, std::uint8_t index,
                                                               BaseController ctrl, Bytes request) const {
  auto handler = lookup(key);
  if (!handler) co_return rpc_error(RpcError::InvalidServiceKey{key.service_name, key.proto_name});
  co_return co_await handler->call_method(std::move(ctrl), index, std::move(request));
}

RpcServer::RpcServer(asio::any_io_executor ex, std::shared_ptr<ServiceRegistry> registry, RpcServerOptions options)
    : RpcServer(ex, std::move(registry), std::move(options), tunnel::create_ring_tunnel_pair()) {}

RpcServer::RpcServer(asio::any_io_executor ex, std::shared_ptr<ServiceRegistry> registry, RpcServerOptions options,
                     std::pair<tunnel::TunnelPtr, tunnel::TunnelPtr> ends)
    : shared_(std::make_shared<RpcServerShared>()),
      own_(ex, std::move(ends.first), {}),
      transport_(ex, std::move(ends.second), {}),
      tasks_(std::make_shared<async::TaskSet>(ex)) {
  shared_->clock = options.clock;
  report_rpc_drops(shared_->drops, options.stats.get());
  shared_->registry = std::move(registry);
  shared_->mergers.emplace(options.limits);
  shared_->handlers = std::make_unique<Budget<std::uint32_t>>(
      BudgetCaps{.per_key = options.max_handlers_per_peer, .total = options.max_handlers_total});
  shared_->options = std::move(options);
  shared_->tunnel_info = own_.info();
}

RpcServer::~RpcServer() { stop(); }

void RpcServer::stop() {
  tasks_->stop();
  own_.stop();
  transport_.stop();
}

void RpcServer::run() {
  auto stream = own_.take_stream();
  if (!stream) fatal("rpc server started twice");
  async::join_joinset_background(tasks_, "rpc server");
  tasks_->spawn(server_recv_loop(shared_, tasks_, std::move(stream), own_.new_sender()), "rpc server recv");
  tasks_->spawn(server_cleanup_loop(shared_), "rpc server cleanup");
}

}  // namespace tessarin::rpc
