// Every family of drop counters, wired as its owner wires it, shows in the
// node's statistics once it has counted, and from there in the running
// information; a reason that never counted shows nowhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/drops.h"
#include "gateway/ip_reassembler.h"
#include "gateway/kcp_proxy.h"
#include "gateway/quic_socket.h"
#include "launcher/running_info.h"
#include "nic/packet_pumps.h"
#include "node/ctx_fixture.h"
#include "node/punch_guard.h"
#include "peers/conn/conn_filter.h"
#include "peers/foreign/hosting_refusal.h"
#include "peers/hub/hub_drops.h"
#include "rpc/metrics.h"
#include "tunnel/pending_gate.h"
#include "tunnel/udp_tunnel.h"

namespace tessarin::launcher {
namespace {
namespace pbi = pb::api::instance;

struct Env {
  node::GlobalCtx& ctx;
  node::StatsManager& stats;
  boost::asio::any_io_executor ex;
  std::string net;
  std::vector<std::shared_ptr<void>> keep;  // the counters, alive until the reads
  template <class T, class... Args>
  T& make(Args&&... args) {
    auto p = std::make_shared<T>(std::forward<Args>(args)...);
    keep.push_back(p);
    return *p;
  }
};

struct Case {
  const char* family;
  std::function<void(Env&)> count_one;
  std::string metric;
  node::LabelSet labels;  // besides network_name, when `by_network`
  std::string info_key;
  bool by_network = true;
  bool hosting = false;  // in hosting_refusals instead of packet_drops
};

const std::vector<Case>& cases() {
  using tunnel::DropReason;
  static const std::vector<Case> all = {
      {"udp listener", [](Env& e) { e.ctx.listener_params().udp_drops->add(DropReason::RingFull); },
       "traffic_packets_dropped", {{"reason", "udp_ring_full"}}, "udp_ring_full"},
      {"pending gate",
       [](Env& e) {
         auto& gate = e.make<tunnel::PendingGate>(tunnel::PendingLimits{});
         gate.report_to(e.ctx.listener_params().pending_drops);
         gate.count(tunnel::PendingDrop::Deadline);
       },
       "traffic_packets_dropped", {{"reason", "pending_deadline"}}, "pending_deadline"},
      {"packet hub",
       [](Env& e) {
         auto& drops = e.make<peers::HubDrops>();
         drops.bind(e.stats, e.net);
         drops.add(peers::HubDrop::NoRoute);
       },
       "traffic_packets_dropped", {{"reason", "no_route"}}, "no_route"},
      {"connection filter",
       [](Env& e) {
         auto& state = e.make<peers::ConnFilterState>(std::make_shared<std::atomic<uint32_t>>(1),
                                                      std::make_shared<peers::Throughput>());
         peers::report_filter_drops(state, e.ctx);
         state.drops.add(peers::DropReason::SpoofedSender);
       },
       "traffic_packets_dropped", {{"reason", "conn_spoofed_sender"}}, "conn_spoofed_sender"},
      {"adapter pump",
       [](Env& e) {
         auto& drops = e.make<nic::NicDrops>();
         nic::report_nic_drops(drops, &e.stats, e.net);
         drops.add(nic::NicDrop::ShortIpv4);
       },
       "traffic_packets_dropped", {{"reason", "nic_short_ipv4"}}, "nic_short_ipv4"},
      {"gateway",
       [](Env& e) {
         auto& drops = e.make<gateway::GatewayDrops>();
         drops.report_packets(&e.stats, "udp", e.net);
         drops.add(gateway::GatewayDrop::OverCap);
       },
       "traffic_packets_dropped", {{"reason", "proxy_over_cap"}, {"transport", "udp"}}, "proxy_over_cap"},
      {"gateway refusal, by its cause",
       [](Env& e) {
         auto& drops = e.make<gateway::GatewayDrops>();
         drops.report_packets(&e.stats, "icmp", e.net);
         drops.refused(gateway::Refusal::NotProxied);
       },
       "traffic_packets_dropped", {{"reason", "proxy_not_proxied"}, {"transport", "icmp"}}, "proxy_not_proxied"},
      {"refused proxy streams",
       [](Env& e) {
         auto& drops = e.make<gateway::GatewayDrops>();
         drops.report_streams(&e.stats, "kcp", e.net);
         drops.refused(gateway::Refusal::ServicePort);
       },
       "proxy_streams_refused", {{"reason", "service_port"}, {"transport", "kcp"}}, "stream_service_port"},
      {"reassembly",
       [](Env& e) {
         auto& r = e.make<gateway::IpReassembler>(std::chrono::seconds(10), gateway::ReassemblyLimits{});
         r.report_refusals(&e.stats, {{"network_name", e.net}, {"transport", "udp"}});
         const std::vector<uint8_t> runt(8, 0x45);
         r.add_fragment(1, runt, std::chrono::steady_clock::time_point{});
       },
       "traffic_packets_dropped", {{"reason", "fragment_malformed"}, {"transport", "udp"}}, "fragment_malformed"},
      {"kcp endpoint",
       [](Env& e) {
         auto& ep = e.make<kcp_endpoint::KcpEndpoint>(e.ex, e.ctx.clock());
         gateway::report_kcp_drops(ep, e.ctx);
         ep.data()->drops().add(kcp_endpoint::KcpDropReason::OverCap);
       },
       "traffic_packets_dropped", {{"reason", "kcp_over_cap"}}, "kcp_over_cap"},
      {"quic socket",
       [](Env& e) {
         auto& drops = e.make<gateway::QuicSocketDrops>();
         gateway::report_quic_socket_drops(drops, &e.stats, e.net);
         drops.add(gateway::QuicSocketDrop::SendQueueFull);
       },
       "traffic_packets_dropped", {{"reason", "quic_send_queue_full"}}, "quic_send_queue_full"},
      {"punch guard",
       [](Env& e) {
         auto& guard = e.make<node::PunchGuard>();
         guard.report_refusals(&e.stats, e.net);
         const std::vector<boost::asio::ip::address> vouched;
         guard.check_target(boost::asio::ip::make_address("8.8.8.8"), vouched);
       },
       "traffic_packets_dropped", {{"reason", "punch_not_vouched"}}, "punch_not_vouched"},
      {"rpc",
       [](Env& e) {
         auto& drops = e.make<rpc::RpcDropCounters>();
         rpc::report_rpc_drops(drops, &e.stats);
         drops.add(rpc::DropReason::Overloaded);
       },
       "traffic_packets_dropped", {{"reason", "rpc_overloaded"}}, "rpc_overloaded", /*by_network=*/false},
      {"hosting refusals",
       [](Env& e) {
         auto& refusals = e.make<peers::HostingRefusals>();
         peers::report_hosting_refusals(refusals, &e.stats);
         refusals.add(peers::HostingRefusal::Peers);
       },
       "foreign_network_refusals", {{"reason", std::string(peers::to_string(peers::HostingRefusal::Peers))}},
       std::string(peers::to_string(peers::HostingRefusal::Peers)), /*by_network=*/false, /*hosting=*/true},
  };
  return all;
}

// The value of the one row of `metric` whose labels are exactly `labels`.
std::optional<uint64_t> row(const std::vector<node::CounterSnapshot>& snap, const std::string& metric,
                            node::LabelSet labels) {
  std::sort(labels.begin(), labels.end());
  std::optional<uint64_t> found;
  for (const auto& c : snap) {
    if (c.key.name != metric || c.key.labels != labels) continue;
    EXPECT_FALSE(found) << metric << ": two rows";
    found = c.value;
  }
  return found;
}

std::vector<pbi::MetricSnapshot> as_metrics(const std::vector<node::CounterSnapshot>& snap) {
  std::vector<pbi::MetricSnapshot> out;
  for (const auto& c : snap) {
    pbi::MetricSnapshot m;
    m.name = c.key.name;
    m.value = c.value;
    for (const auto& [k, v] : c.key.labels) m.labels[k] = v;
    out.push_back(std::move(m));
  }
  return out;
}

struct DropExport : node::testing::CtxFixture {};

TEST_F(DropExport, EveryFamilyShowsOnceItHasCounted) {
  auto ctx = make_ctx();
  auto stats = ctx->get_stats_manager();
  ASSERT_TRUE(stats);
  Env env{*ctx, *stats, io.get_executor(), ctx->get_network_identity().network_name, {}};
  for (const auto& c : cases()) {
    auto labels = c.labels;
    if (c.by_network) labels.emplace_back("network_name", env.net);
    EXPECT_FALSE(row(stats->snapshot(), c.metric, labels)) << c.family << ": shown before it counted";

    c.count_one(env);
    const auto snap = stats->snapshot();
    EXPECT_EQ(row(snap, c.metric, labels), std::optional<uint64_t>(1)) << c.family;
    pb::api::manage::NetworkInstanceRunningInfo info;
    add_drops(info, as_metrics(snap));
    const auto& map = c.hosting ? info.hosting_refusals : info.packet_drops;
    EXPECT_EQ(map.contains(c.info_key) ? map.at(c.info_key) : 0u, 1u) << c.family;
  }
  ctx->stop();
}

// Counters kept per connection share one sink: the statistics sum them,
// and a reason shows as one row.
TEST_F(DropExport, PerConnectionCountersSumInOneRow) {
  auto ctx = make_ctx();
  auto stats = ctx->get_stats_manager();
  const auto id = std::make_shared<std::atomic<uint32_t>>(1);
  peers::ConnFilterState a(id, std::make_shared<peers::Throughput>());
  peers::ConnFilterState b(id, std::make_shared<peers::Throughput>());
  peers::report_filter_drops(a, *ctx);
  peers::report_filter_drops(b, *ctx);
  a.drops.add(peers::DropReason::Unsealed);
  b.drops.add(peers::DropReason::Unsealed);
  b.drops.add(peers::DropReason::Unsealed);
  EXPECT_EQ(a.drops.get(peers::DropReason::Unsealed), 1u);
  const node::LabelSet labels{{"network_name", ctx->get_network_identity().network_name},
                              {"reason", "conn_unsealed"}};
  EXPECT_EQ(row(stats->snapshot(), "traffic_packets_dropped", labels), std::optional<uint64_t>(3));
  ctx->stop();
}

}  // namespace
}  // namespace tessarin::launcher
