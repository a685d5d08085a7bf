// The peer manager's start-up and housekeeping.
//   1. own pipeline consumers (NIC channel, RPC), the route opened with the
//      peer manager's route interface and added to the peer map;
//   2. the RPC manager over the hub's transport;
//   3. the receive loop;
//   4. housekeeping: peers without connections (3 s), idle relayed peers
//      (30 s), p2p demand (30 s), unused sessions (60 s, first after 60 s),
//      and the traffic metrics following peer removals.
// Each task sweeps, then sleeps its period; tasks hold their targets weakly.
#include "base/log.h"
#include "peers/peer_manager.h"

TESSARIN_LOGGER("tessarin::peers::peer_manager")

namespace tessarin::peers {
namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> PeerManager::start() {
  if (started_.exchange(true)) co_return;
  if (route_) {
    if (open_route_) {
      if (auto r = open_route_(make_route_interface()); !r) logger().error("open route failed: {}", r.error());
    }
    peer_map_->add_route(route_);
    hub_->set_route(route_);
  }
  co_await hub_->pipelines().add_peer_filter(std::make_shared<NicChannelFilter>(nic_chan_));
  co_await hub_->pipelines().add_peer_filter(std::make_shared<RpcPacketFilter>(rpc_chan_));
  rpc_->run();

  const auto clock = p_.deps.ctx->clock();
  tasks_.spawn(PacketHub::run_recv_loop(hub_), "peer_recv");
  tasks_.spawn(peer_map_cleanup_task(peer_map_, clock), "peer_map_cleanup");
  tasks_.spawn(relay_sweep_task(relay_, clock), "relay_peer_map_sweep");
  tasks_.spawn(p2p_demand_sweep_task(hub_, clock), "p2p_demand_sweep");
  if (p_.deps.sessions) tasks_.spawn(session_sweep_task(p_.deps.sessions, clock), "session_sweep");
  tasks_.spawn(traffic_metrics_gc_receiver(metrics_, p_.deps.ctx), "traffic_metrics_gc_receiver");
}

void PeerManager::stop() {
  tasks_.stop();
  nic_chan_->close();
  rpc_chan_->close();
}

asio::awaitable<void> PeerManager::peer_map_cleanup_task(std::weak_ptr<PeerMap> weak,
                                                         std::shared_ptr<async::Clock> clock) {
  for (;;) {
    if (auto map = weak.lock()) {
      map->clean_peer_without_conn();
    } else {
      co_return;
    }
    co_await clock->sleep_for(3s);
  }
}

asio::awaitable<void> PeerManager::relay_sweep_task(std::weak_ptr<RelayPeerMap> weak,
                                                    std::shared_ptr<async::Clock> clock) {
  for (;;) {
    if (auto relay = weak.lock()) {
      relay->evict_idle_peers();
    } else {
      co_return;
    }
    co_await clock->sleep_for(30s);
  }
}

asio::awaitable<void> PeerManager::p2p_demand_sweep_task(std::weak_ptr<PacketHub> weak,
                                                         std::shared_ptr<async::Clock> clock) {
  for (;;) {
    if (auto hub = weak.lock()) {
      hub->sweep_p2p_demand();
    } else {
      co_return;
    }
    co_await clock->sleep_for(30s);
  }
}

asio::awaitable<void> PeerManager::session_sweep_task(std::weak_ptr<PeerSessionStore> weak,
                                                      std::shared_ptr<async::Clock> clock) {
  for (;;) {
    co_await clock->sleep_for(60s);
    auto store = weak.lock();
    if (!store) co_return;
    store->sweep();
  }
}

asio::awaitable<void> PeerManager::traffic_metrics_gc_receiver(std::weak_ptr<TrafficMetrics> weak,
                                                               std::weak_ptr<node::GlobalCtx> weak_ctx) {
  auto subscribe = [&]() -> std::optional<node::EventBusReceiver> {
    auto ctx = weak_ctx.lock();
    if (!ctx) return std::nullopt;
    return ctx->subscribe();
  };
  auto events = subscribe();
  while (events) {
    auto e = co_await events->recv();
    auto metrics = weak.lock();
    if (!metrics) co_return;
    if (e) {
      if (const auto* removed = std::get_if<node::event::PeerRemoved>(&*e)) metrics->remove_peer(removed->peer_id);
      continue;
    }
    if (e.error().code == async::Errc::lagged) {
      logger().warn("traffic metrics GC receiver lagged; clearing peer cache to avoid stale metric attribution "
                    "skipped={}",
                    e.error().lagged);
      metrics->clear_peers();
      events = subscribe();  // from the newest event on
      continue;
    }
    co_return;  // the bus closed
  }
}

}  // namespace tessarin::peers
