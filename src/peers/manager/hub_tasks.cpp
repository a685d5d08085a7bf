// The peer manager's start-up and housekeeping.
//   1. own pipeline consumer (RPC; data no consumer takes goes to the
//      adapter's outbox), the route opened with the peer manager's route
//      interface and added to the peer map;
//   2. the RPC manager over the hub's transport;
//   3. the receive step, run by the connections' receive loops (the inbox's
//      receiver), and the loop over the inbox's channel for other producers;
//   4. housekeeping: peers without connections (3 s), idle relayed peers
//      (30 s), p2p demand (30 s), unused sessions (60 s, first after 60 s),
//      and the traffic metrics following peer removals.
// Tasks hold their targets weakly and end with them.
#include "async/periodic.h"
#include "base/log.h"
#include "peers/manager/peer_manager.h"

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
  co_await hub_->pipelines().add_peer_filter(std::make_shared<RpcPacketFilter>(rpc_chan_));
  rpc_->run();

  const auto clock = p_.deps.ctx->clock();
  if (p_.packet_recv_chan) p_.packet_recv_chan->set_receiver(PacketHub::inline_receiver(hub_));
  tasks_.spawn(PacketHub::run_recv_loop(hub_), "peer_recv");
  async::spawn_periodic(tasks_, clock, 3s,
                        async::while_alive(std::weak_ptr(peer_map_), [](PeerMap& m) { m.clean_peer_without_conn(); }),
                        "peer_map_cleanup");
  async::spawn_periodic(tasks_, clock, 30s,
                        async::while_alive(std::weak_ptr(relay_), [](RelayPeerMap& r) { r.evict_idle_peers(); }),
                        "relay_peer_map_sweep");
  async::spawn_periodic(tasks_, clock, 30s,
                        async::while_alive(std::weak_ptr(hub_), [](PacketHub& h) { h.sweep_p2p_demand(); }),
                        "p2p_demand_sweep");
  if (p_.deps.sessions) {
    async::spawn_periodic(tasks_, clock, 60s,
                          async::while_alive(std::weak_ptr(p_.deps.sessions), [](PeerSessionStore& s) { s.sweep(); }),
                          "session_sweep", {.first = async::FirstStep::AfterInterval});
  }
  tasks_.spawn(traffic_metrics_gc_receiver(metrics_, p_.deps.ctx), "traffic_metrics_gc_receiver");
}

void PeerManager::stop() {
  if (p_.packet_recv_chan && started_) p_.packet_recv_chan->set_receiver(nullptr);
  tasks_.stop();
  adapter_outbox_->close();
  rpc_chan_->close();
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
