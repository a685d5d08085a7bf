#include "launcher/launcher.h"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "async/elastic_workers.h"
#include "async/notifier.h"
#include "async/task_set.h"
#include "base/log.h"
#include "connector/factory.h"
#include "launcher/running_info.h"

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
  std::shared_ptr<ManagementServices> api;  // guarded by mu; filled once
  std::optional<std::string> error_msg;     // guarded by mu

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

// A peer URL that no connector dials would only fail round after round.
Result<void> check_peer_urls(const config::TomlConfigLoader& config) {
  for (const auto& peer : config.get_peers()) {
    if (!connector::scheme_kind(peer.uri.scheme())) {
      return make_error(std::string(kUnsupportedPeerText) + peer.uri.str());
    }
  }
  return {};
}

asio::awaitable<Result<void>> launcher_main(config::TomlConfigLoader config, LauncherOptions options,
                                            SharedPtr shared, std::shared_ptr<async::Notifier> stop,
                                            std::shared_ptr<std::shared_ptr<instance::Instance>> keep) {
  auto ex = co_await asio::this_coro::executor;
  if (auto ok = check_peer_urls(config); !ok) co_return ok;
  auto created = instance::Instance::create(ex, std::move(config), std::move(options.instance));
  if (!created) co_return std::unexpected(created.error());
  auto inst = std::move(*created);
  // The node's objects go only once its cancelled tasks have finished (see
  // node_thread): a task still parked on the event bus when the context
  // closes it must not be torn down under the bus's lock.
  *keep = inst;

  async::TaskSet tasks(ex);
  tasks.spawn(collect_events(inst->global_ctx(), shared), "event collector");
  // Management work runs here on the node's runtime; callers wait on their
  // own runtime for its answer.
  auto calls = std::make_shared<async::TaskSet>(ex);

  // The collector ends before the node context goes: the context closes
  // the bus the collector waits on. Management calls end first: once the
  // node stops, a call fails rather than wait.
  auto shut_down = [&]() -> asio::awaitable<void> {
    calls->stop();
    tasks.stop();
    co_await calls->join();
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
  if (options.make_services) {
    auto services = options.make_services(StartedNode{inst, calls});
    std::unique_lock lock(shared->mu);
    shared->api = std::move(services);
  }
  co_await stop->notified();
  co_await shut_down();
  co_return Result<void>{};
}

void node_thread(config::TomlConfigLoader config, LauncherOptions options, SharedPtr shared) {
  const auto flags = config.get_flags();
  const size_t workers = runtime_workers(flags.multi_thread, flags.multi_thread_count);
  std::optional<std::string> error;
  {
    asio::io_context io(static_cast<int>(workers));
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
    // The other workers run `io` only while this thread does not keep up.
    async::ElasticWorkers helpers(io, workers - 1);
    while (!main_done.load()) {
      io.run_one_for(kStopPollPeriod);
      helpers.tick();
    }
    watcher.stop();
    // Let the cancelled tasks of the node finish before its objects go.
    while (io.run_one_for(kDrainIdle) > 0) {
    }
    io.stop();
    helpers.stop();
    keep->reset();
    if (error) {
      std::unique_lock lock(shared->mu);
      shared->error_msg = error;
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

Error from_rpc(const rpc::RpcError& e) { return Error(e.to_string()); }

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
    thread_ = std::thread(node_thread, config_, options_, shared_);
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

Result<std::shared_ptr<ManagementServices>> NetworkInstance::api_service() const {
  if (!shared_) return make_error(std::string(kNotStartedText));
  std::shared_lock lock(shared_->mu);
  if (!shared_->api) return make_error(std::string(kNoApiText));
  return shared_->api;
}

asio::awaitable<Result<pbm::NetworkInstanceRunningInfo>> NetworkInstance::get_running_info() {
  // A start meanwhile replaces shared_; this request stays with its node.
  auto shared = shared_;
  auto services = api_service();
  if (!services) co_return std::unexpected(services.error());
  auto api = std::move(*services);
  const rpc::BaseController ctrl;
  pbm::NetworkInstanceRunningInfo info;

  auto peers = co_await api->list_peer(ctrl, {});
  if (!peers) co_return std::unexpected(from_rpc(peers.error()));
  auto node = co_await api->show_node_info(ctrl, {});
  if (!node) co_return std::unexpected(from_rpc(node.error()));
  if (!node->node_info) co_return make_error("failed to get my node info");
  // The portal's configuration is optional; its failure is not the request's.
  std::optional<std::string> portal_cfg;
  auto portal = co_await api->get_vpn_portal_info(ctrl, {});
  if (portal && portal->vpn_portal_info) portal_cfg = portal->vpn_portal_info->client_config;
  auto routes = co_await api->list_route(ctrl, {});
  if (!routes) co_return std::unexpected(from_rpc(routes.error()));
  auto summary = co_await api->get_foreign_network_summary(ctrl, {});
  if (!summary) co_return std::unexpected(from_rpc(summary.error()));
  auto cfg = co_await api->get_config(ctrl, {});
  if (!cfg) co_return std::unexpected(from_rpc(cfg.error()));
  if (!cfg->config) co_return make_error("failed to get config");

  info.dev_name = cfg->config->dev_name.value_or("");
  info.my_node_info = my_node_info_from(*node->node_info, std::move(portal_cfg));
  info.peer_route_pairs = pair_routes_with_peers(routes->routes, peers->peer_infos);
  info.address_conflicts = address_conflicts(node->node_info->peer_id, node->node_info->ipv4_addr, routes->routes);
  info.routes = std::move(routes->routes);
  info.peers = std::move(peers->peer_infos);
  info.foreign_network_summary = std::move(summary->summary);
  // Missing statistics leave the drops empty.
  if (auto stats = co_await api->get_stats(ctrl, {})) add_drops(info, stats->metrics);
  info.events = render_events(shared->events.snapshot());
  info.running = shared->running.load();
  {
    std::shared_lock lock(shared->mu);
    info.error_msg = shared->error_msg;
  }
  co_return info;
}

}  // namespace tessarin::launcher
