// Two (or more) peer RPC endpoints on a loopback network, a fake clock, and a
// test service.
#pragma once

#include <chrono>
#include <memory>

#include "async/clock.h"
#include "node/stats_manager.h"
#include "pb/rpc_test.pb.h"
#include "rpc/stub.h"
#include "rpc/util.h"

namespace tessarin::rpc::test {

using Svc = pb::rpc_test::PunchLike;
namespace tpb = pb::rpc_test;

struct PunchImpl {
  std::shared_ptr<async::Clock> clock;
  std::uint32_t port = 0;

  asio::awaitable<RpcResult<tpb::SelectPunchListenerResponse>> handle(Svc::SelectPunchListener, BaseController,
                                                                      tpb::SelectPunchListenerRequest req) {
    tpb::SelectPunchListenerResponse r;
    if (req.force_new) r.listener_mapped_addr.emplace().port = port;
    co_return r;
  }
  asio::awaitable<RpcResult<tpb::EchoResponse>> handle(Svc::Echo, BaseController ctrl, tpb::EchoRequest req) {
    if (req.delay_ms > 0) co_await clock->sleep_for(std::chrono::milliseconds(req.delay_ms));
    if (req.tag == 999) co_return rpc_error(RpcError::execution("boom"));
    if (req.tag == 1000) ctrl.set_raw_output(tpb::EchoResponse{.payload = {}, .tag = 4242}.encode_to_vec());
    co_return tpb::EchoResponse{.payload = std::move(req.payload), .tag = req.tag};
  }
};

struct Node {
  std::shared_ptr<LoopbackTransport> transport;
  std::unique_ptr<PeerRpcManager> manager;
  std::shared_ptr<node::StatsManager> stats;
};

class RpcFixture : public ::testing::Test {
 protected:
  // A receive parked on an inbox holds its transport, which holds the net:
  // end the endpoints, then wake what is parked so every task finishes.
  void TearDown() override {
    nodes.clear();
    for (auto& [id, ch] : net->inbox) ch->close();
    settle(io);
  }

  Node& add_node(std::uint32_t id, RpcServerOptions server = {}, RpcClientOptions client_opts = {}) {
    auto& n = nodes[id];
    n.stats = std::make_shared<node::StatsManager>(clock);
    server.clock = clock;
    server.stats = n.stats;
    PeerRpcManagerOptions opts;
    opts.client = client_opts;
    opts.client.clock = clock;
    opts.client.stats = n.stats;
    opts.server = server;
    n.transport = std::make_shared<LoopbackTransport>(net, id);
    n.manager = std::make_unique<PeerRpcManager>(io.get_executor(), n.transport, opts);
    n.manager->rpc_registry()->register_service(
        make_service_server<Svc>(std::make_shared<PunchImpl>(PunchImpl{clock, 1000 + id})), "net");
    n.manager->run();
    return n;
  }
  ServiceClient<Svc> client(std::uint32_t from, std::uint32_t to) {
    return ServiceClient<Svc>(nodes[from].manager->stub(to, "net"));
  }
  // Request pieces (piece 0 only) that `from` sent, in order.
  std::vector<RpcPacket> first_request_pieces(std::uint32_t from) {
    std::vector<RpcPacket> out;
    for (auto& [sender, p] : net->sent)
      if (sender == from && p.is_request && p.piece_idx == 0) out.push_back(p);
    return out;
  }
  // Each counter of a node's statistics by metric name and labels.
  std::map<std::pair<std::string, node::LabelSet>, std::uint64_t> counters(std::uint32_t node) {
    std::map<std::pair<std::string, node::LabelSet>, std::uint64_t> out;
    for (auto& c : nodes[node].stats->snapshot()) out[{c.key.name, c.key.labels}] = c.value;
    return out;
  }
  std::size_t sent_by(std::uint32_t from) {
    std::size_t n = 0;
    for (auto& [sender, p] : net->sent) n += sender == from;
    return n;
  }

  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<LoopbackNet> net = std::make_shared<LoopbackNet>();
  std::map<std::uint32_t, Node> nodes;
};

}  // namespace tessarin::rpc::test
