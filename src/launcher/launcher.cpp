#include "launcher/launcher.h"

#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async/notifier.h"
#include "async/task_set.h"
#include "base/log.h"
#include "launcher/running_info.h"
#include "proto/api_config/patch_request_json.h"
#include "proto/codec.h"

TESSARIN_LOGGER("tessarin::launcher")

namespace tessarin::launcher {
namespace asio = boost::asio;
namespace pbi = pb::api::instance;
namespace pbm = pb::api::manage;

void EventLog::push(LocalTime t, node::GlobalCtxEvent e) {
  std::unique_lock lock(mu_);
  entries_.emplace_front(t, std::move(e));
  if (entries_.size() > kEventLogCapacity) entries_.pop_back();
}

std::vector<std::pair<LocalTime, node::GlobalCtxEvent>> EventLog::snapshot() const {
  std::shared_lock lock(mu_);
  return {entries_.begin(), entries_.end()};
}

std::vector<std::string> render_events(const std::vector<std::pair<LocalTime, node::GlobalCtxEvent>>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& [t, e] : entries) {
    auto text = event_entry_text(t, e);
    if (!text) {
      logger().warn("event left out of the running info: {}", text.error().full_text());
      continue;
    }
    out.push_back(std::move(*text));
  }
  return out;
}

// What the caller's handle and the node's thread share.
struct NetworkInstance::Shared {
  std::atomic<bool> running{false};
  std::atomic<bool> stop_flag{false};

  mutable std::shared_mutex mu;
  std::shared_ptr<instance::InstanceApi> api;    // guarded by mu; filled once
  std::optional<asio::any_io_executor> node_ex;  // guarded by mu; while the runtime lives
  std::optional<std::string> error_msg;          // guarded by mu

  EventLog events;
  std::mutex sender_mu;
  node::EventBus event_sender{node::kEventBusCapacity};  // guarded by sender_mu

  std::mutex stopped_mu;
  std::condition_variable stopped_cv;
  bool stopped = false;  // guarded by stopped_mu
};

namespace {

using SharedPtr = std::shared_ptr<NetworkInstance::Shared>;

asio::awaitable<void> collect_events(std::shared_ptr<node::GlobalCtx> ctx, SharedPtr shared) {
  auto rx = ctx->subscribe();
  ctx.reset();  // the collector must not keep the node context alive
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) {
      // A lagging receiver goes on with the oldest event the bus still
      // holds; the overwritten ones are lost.
      if (r.error().code != async::Errc::lagged) co_return;
      continue;
    }
    {
      std::lock_guard lock(shared->sender_mu);
      shared->event_sender.send(*r);
    }
    shared->events.push(local_now(), std::move(*r));
  }
}

asio::awaitable<void> watch_stop(SharedPtr shared, std::shared_ptr<async::Notifier> stop) {
  auto clock = async::system_clock();
  while (!shared->stop_flag.load()) co_await clock->sleep_for(kStopPollPeriod);
  stop->notify_one();
}

asio::awaitable<Result<void>> launcher_main(config::TomlConfigLoader config, instance::InstanceOptions options,
                                            SharedPtr shared, std::shared_ptr<async::Notifier> stop,
                                            std::shared_ptr<std::shared_ptr<instance::Instance>> keep) {
  auto ex = co_await asio::this_coro::executor;
  auto created = instance::Instance::create(ex, std::move(config), std::move(options));
  if (!created) co_return std::unexpected(created.error());
  auto inst = std::move(*created);
  // The node's objects go only once its cancelled tasks have finished (see
  // node_thread): a task still parked on the event bus when the context
  // closes it must not be torn down under the bus's lock.
  *keep = inst;

  async::TaskSet tasks(ex);
  tasks.spawn(collect_events(inst->global_ctx(), shared), "event collector");

  // The collector ends before the node context goes: the context closes
  // the bus the collector waits on.
  auto shut_down = [&]() -> asio::awaitable<void> {
    tasks.stop();
    co_await tasks.join();
    co_await inst->clear_resources();
    inst->stop();
  };

  Result<void> started;
  try {
    started = co_await inst->run();
  } catch (const std::exception& e) {
    // A dead start is an error like any other, never a running node.
    started = make_error(std::string("node start failed: ") + e.what());
  }
  if (!started) {
    co_await shut_down();
    co_return started;
  }
  {
    std::unique_lock lock(shared->mu);
    shared->api = std::make_shared<instance::InstanceApi>(inst);
  }
  co_await stop->notified();
  co_await shut_down();
  co_return Result<void>{};
}

void node_thread(config::TomlConfigLoader config, instance::InstanceOptions options, SharedPtr shared) {
  const auto flags = config.get_flags();
  const size_t workers = runtime_workers(flags.multi_thread, flags.multi_thread_count);
  std::optional<std::string> error;
  {
    asio::io_context io(static_cast<int>(workers));
    {
      std::unique_lock lock(shared->mu);
      shared->node_ex = io.get_executor();
    }
    auto stop = std::make_shared<async::Notifier>();
    auto keep = std::make_shared<std::shared_ptr<instance::Instance>>();
    async::TaskSet watcher(io.get_executor());
    watcher.spawn(watch_stop(shared, stop), "stop watcher");
    std::atomic<bool> main_done{false};
    // Not in a task set: its completion handler must see an exception that
    // escapes the node's main task, and this thread runs `io` until it ends.
    asio::co_spawn(io, launcher_main(std::move(config), std::move(options), shared, stop, keep),
                   [&error, &main_done](std::exception_ptr ep, Result<void> r) {
                     if (ep) {
                       // A dead node is never reported as running.
                       try {
                         std::rethrow_exception(ep);
                       } catch (const std::exception& e) {
                         error = std::string("node task failed: ") + e.what();
                       } catch (...) {
                         error = "node task failed";
                       }
                     } else if (!r) {
                       error = r.error().full_text();
                     }
                     main_done.store(true);
                   });
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < workers; ++i) helpers.emplace_back([&io] { io.run(); });
    while (!main_done.load()) io.run_one_for(kStopPollPeriod);
    watcher.stop();
    // Let the cancelled tasks of the node finish before its objects go.
    while (io.run_one_for(kDrainIdle) > 0) {
    }
    io.stop();
    for (auto& t : helpers) t.join();
    keep->reset();
    {
      std::unique_lock lock(shared->mu);
      shared->node_ex.reset();
      if (error) shared->error_msg = error;
    }
    // The runtime goes here: every task still pending is destroyed.
  }
  shared->running.store(false);
  {
    std::lock_guard lock(shared->stopped_mu);
    shared->stopped = true;
  }
  shared->stopped_cv.notify_all();
}

template <class M>
std::string json_of(const M& m) {
  return proto::to_structured(m, {.redact_secrets = true});
}

}  // namespace

NetworkInstance::NetworkInstance(config::TomlConfigLoader config, LauncherOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

NetworkInstance::~NetworkInstance() { stop(); }

node::EventBusReceiver NetworkInstance::start() {
  stop();
  shared_ = std::make_shared<Shared>();
  auto rx = subscribe_event();
  if (!rx) fatal("no launcher event stream");
  running_config_ = config_.dump();
  shared_->running.store(true);
  try {
    thread_ = std::thread(node_thread, config_, options_.instance, shared_);
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return std::move(*rx);
}

std::optional<node::EventBusReceiver> NetworkInstance::subscribe_event() {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->sender_mu);
  return shared_->event_sender.subscribe();
}

bool NetworkInstance::is_running() const { return shared_ && shared_->running.load(); }

std::optional<std::string> NetworkInstance::get_latest_error_msg() const {
  if (!shared_) return std::nullopt;
  std::shared_lock lock(shared_->mu);
  return shared_->error_msg;
}

bool NetworkInstance::wait_stopped(std::chrono::milliseconds timeout) {
  if (!shared_) return true;
  std::unique_lock lock(shared_->stopped_mu);
  return shared_->stopped_cv.wait_for(lock, timeout, [&] { return shared_->stopped; });
}

void NetworkInstance::stop() {
  if (!shared_) return;
  shared_->stop_flag.store(true);
  if (thread_.joinable()) thread_.join();
}

template <class T>
Result<T> NetworkInstance::on_node(std::function<asio::awaitable<Result<T>>(instance::InstanceApi&)> call) {
  if (!shared_) return make_error(std::string(kNotStartedText));
  std::future<Result<T>> done;
  {
    std::shared_lock lock(shared_->mu);
    if (!shared_->api) return make_error(std::string(kNoApiText));
    if (!shared_->node_ex) return make_error(std::string(node::kGlobalCtxGoneText));
    auto api = shared_->api;
    // Posted while the lock keeps the runtime alive; a runtime that goes
    // before it runs breaks the promise. The caller waits on the future, so
    // no task set has to own the call.
    done = asio::co_spawn(
        *shared_->node_ex,
        [api, call = std::move(call)]() -> asio::awaitable<Result<T>> { co_return co_await call(*api); },
        asio::use_future);
  }
  try {
    return done.get();
  } catch (const std::exception&) {
    return make_error(std::string(node::kGlobalCtxGoneText));
  }
}

Result<pbm::NetworkInstanceRunningInfo> NetworkInstance::get_running_info() {
  using Info = pbm::NetworkInstanceRunningInfo;
  auto gathered = on_node<Info>([](instance::InstanceApi& api) -> asio::awaitable<Result<Info>> {
    Info info;
    auto peers = co_await api.list_peer();
    if (!peers) co_return std::unexpected(peers.error());
    auto node = co_await api.show_node_info();
    if (!node) co_return std::unexpected(node.error());
    if (!node->node_info) co_return make_error("failed to get my node info");
    auto portal = co_await api.get_vpn_portal_info();
    if (!portal) co_return std::unexpected(portal.error());
    std::optional<std::string> portal_cfg;
    if (portal->vpn_portal_info) portal_cfg = portal->vpn_portal_info->client_config;
    auto routes = co_await api.list_route();
    if (!routes) co_return std::unexpected(routes.error());
    info.peer_route_pairs = pair_routes_with_peers(routes->routes, peers->peer_infos);
    auto summary = co_await api.get_foreign_network_summary();
    if (!summary) co_return std::unexpected(summary.error());
    auto cfg = co_await api.get_config();
    if (!cfg) co_return std::unexpected(cfg.error());
    if (!cfg->config) co_return make_error("failed to get config");
    info.dev_name = cfg->config->dev_name.value_or("");
    info.my_node_info = my_node_info_from(*node->node_info, std::move(portal_cfg));
    info.routes = std::move(routes->routes);
    info.peers = std::move(peers->peer_infos);
    info.foreign_network_summary = std::move(summary->summary);
    co_return info;
  });
  if (!gathered) return gathered;
  gathered->events = render_events(shared_->events.snapshot());
  gathered->running = shared_->running.load();
  gathered->error_msg = get_latest_error_msg();
  return gathered;
}

Result<std::string> NetworkInstance::call(std::string_view method, std::string_view params_json) {
  using S = std::string;
  auto as_json = [](auto r) -> Result<S> {
    if (!r) return std::unexpected(r.error());
    return json_of(*r);
  };
  if (method == "running_info") return as_json(get_running_info());
  if (method == "list_peer") return as_json(on_node<pbi::ListPeerResponse>([](auto& a) { return a.list_peer(); }));
  if (method == "show_node_info") {
    return as_json(on_node<pbi::ShowNodeInfoResponse>([](auto& a) { return a.show_node_info(); }));
  }
  if (method == "list_route") return as_json(on_node<pbi::ListRouteResponse>([](auto& a) { return a.list_route(); }));
  if (method == "list_foreign_network") {
    return as_json(on_node<pbi::ListForeignNetworkResponse>([](auto& a) { return a.list_foreign_network(); }));
  }
  if (method == "list_connector") {
    return as_json(on_node<pbi::ListConnectorResponse>([](auto& a) { return a.list_connector(); }));
  }
  if (method == "get_config") {
    return as_json(on_node<pb::api::config::GetConfigResponse>([](auto& a) { return a.get_config(); }));
  }
  if (method == "patch_config") {
    auto req = proto::api_config::read_patch_config_request(params_json.empty() ? "{}" : params_json);
    if (!req) return make_error("invalid params: " + req.error().text());
    return as_json(on_node<pb::api::config::PatchConfigResponse>(
        [req = std::move(*req)](auto& a) mutable { return a.patch_config(std::move(req)); }));
  }
  return make_error("unknown method: " + std::string(method));
}

}  // namespace tessarin::launcher
