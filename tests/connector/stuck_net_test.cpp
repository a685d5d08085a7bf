// A link coming back, over whole peer managers on a fake clock: what the
// reconnect cycle of each end does with a stream connection that it does not
// keep configured (as the direct connector's) when one end's transport is
// stuck. Only the end that dialled it dials beside it; the new connection
// replaces it at both ends.
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "connector/manual.h"
#include "connector/peer_host.h"
#include "peers/hub_net.h"
#include "tunnel/ring_tunnel.h"

// GCC 12 with the sanitizers misreads Asio's recycled coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;

const Url kListener = *Url::parse("ring://00000000-0000-0000-0000-0000000000b1");
const Url kDialler = *Url::parse("ring://00000000-0000-0000-0000-0000000000b2");

// A stream transport's kernel state as the test sets it.
struct FakeControl final : tunnel::TransportControl {
  std::atomic<bool> is_stuck{false};
  std::atomic<bool> resets{false};
  bool stuck() const override { return is_stuck.load(); }
  void reset_on_close() override { resets.store(true); }
};

// A ring end that claims the addresses and the transport it is given.
class Claimed final : public tunnel::Tunnel {
 public:
  Claimed(tunnel::TunnelPtr inner, tunnel::TunnelInfo info, std::shared_ptr<FakeControl> control)
      : inner_(std::move(inner)), info_(std::move(info)), control_(std::move(control)) {}
  std::pair<tunnel::StreamPtr, tunnel::SinkPtr> split() override { return inner_->split(); }
  std::optional<tunnel::TunnelInfo> info() const override { return info_; }
  std::shared_ptr<tunnel::TransportControl> control() const override { return control_; }

 private:
  tunnel::TunnelPtr inner_;
  tunnel::TunnelInfo info_;
  std::shared_ptr<FakeControl> control_;
};

class StuckNet : public peers::test::HubNet {
 protected:
  // 1 dials 2's listener; the connection's id at 1.
  peers::ConnId dial(std::shared_ptr<FakeControl> client, std::shared_ptr<FakeControl> server) {
    auto [ta, tb] = tunnel::create_ring_tunnel_pair();
    ta = std::make_unique<Claimed>(std::move(ta), tunnel::TunnelInfo{"ring", kDialler, kListener, kListener}, client);
    tb = std::make_unique<Claimed>(std::move(tb), tunnel::TunnelInfo{"ring", kListener, kDialler, kDialler}, server);
    auto accepted = std::make_shared<std::optional<peers::CoreResult<void>>>();
    tessarin::test::start(io, [this, accepted, tb = std::move(tb)]() mutable -> asio::awaitable<void> {
      *accepted = co_await nodes.at(2).pm->add_tunnel_as_server(std::move(tb), true);
    });
    auto r = tessarin::test::run_until_done(io, nodes.at(1).pm->add_client_tunnel(std::move(ta), 2, true));
    EXPECT_TRUE(r) << r.error().to_string();
    while (!*accepted) io.run_one();
    EXPECT_TRUE(**accepted);
    return r ? r->second : peers::ConnId{};
  }

  std::set<std::string> conn_ids(uint32_t at, uint32_t id) {
    std::set<std::string> out;
    if (auto list = nodes.at(at).pm->peer_map().list_peer_conns(id))
      for (const auto& c : *list) out.insert(c.conn_id);
    return out;
  }

  ConnectorEnv env_of(uint32_t id) {
    ConnectorEnv env;
    env.global_ctx = nodes.at(id).ctx;
    env.resolvers.system_dns_first = false;
    env.resolvers.system = nullptr;
    return env;
  }
};

size_t connecting(node::EventBusReceiver& rx) {
  size_t n = 0;
  while (auto e = rx.try_recv()) n += std::holds_alternative<node::event::Connecting>(*e);
  return n;
}

// The stuck end decides: the dialler's stuck connection gets a dial beside
// it and is reset once the new one stands; a connection stuck only at the
// end that accepted it, and a healthy one, get no dial at either end.
TEST_F(StuckNet, OnlyTheDiallerReplacesAStuckConnectionItDoesNotKeepConfigured) {
  struct Case {
    const char* name;
    bool client_stuck;
    bool server_stuck;
  };
  const Case cases[] = {
      {"stuck at the dialler", true, false},
      {"stuck at the acceptor", false, true},
      {"healthy", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_node(1);
    add_node(2);
    tunnel::RingTunnelListener listener{kListener};
    ASSERT_TRUE(tessarin::test::run_until_done(io, listener.listen()));
    async::TaskSet accepting{io.get_executor()};
    accepting.spawn([](std::shared_ptr<peers::PeerManager> pm, tunnel::RingTunnelListener* l) -> asio::awaitable<void> {
      for (;;) {
        auto t = co_await l->accept();
        if (!t) co_return;
        (void)co_await pm->add_tunnel_as_server(std::move(*t), true);
      }
    }(nodes.at(2).pm, &listener));
    auto client = std::make_shared<FakeControl>();
    auto server = std::make_shared<FakeControl>();
    const auto old = boost::uuids::to_string(dial(client, server));
    ASSERT_TRUE(converge());
    const auto old_at2 = conn_ids(2, 1);
    client->is_stuck = c.client_stuck;
    server->is_stuck = c.server_stuck;

    auto events1 = nodes.at(1).ctx->subscribe();
    auto events2 = nodes.at(2).ctx->subscribe();
    auto host1 = std::make_shared<PeerManagerHost>(nodes.at(1).pm, HubHooks{});
    auto host2 = std::make_shared<PeerManagerHost>(nodes.at(2).pm, HubHooks{});
    {
      ManualConnectorManager at1(env_of(1), host1, io.get_executor());
      ManualConnectorManager at2(env_of(2), host2, io.get_executor());
      rpc::test::settle(io);
      at1.network_changed();
      at2.network_changed();
      run_for(500ms);
      EXPECT_TRUE(at1.collect_connector_urls().empty());
      EXPECT_TRUE(at2.collect_connector_urls().empty());
    }
    EXPECT_EQ(connecting(events1), c.client_stuck ? 1u : 0u);
    EXPECT_EQ(connecting(events2), 0u);
    EXPECT_EQ(client->resets.load(), c.client_stuck);
    EXPECT_FALSE(server->resets.load());
    const auto at1 = conn_ids(1, 2);
    const auto at2 = conn_ids(2, 1);
    EXPECT_EQ(at1.size(), 1u);
    EXPECT_EQ(at2.size(), 1u);
    EXPECT_EQ(at1.contains(old), !c.client_stuck);
    EXPECT_EQ(at2 == old_at2, !c.client_stuck);
    accepting.stop();
    TearDown();
  }
}

}  // namespace
}  // namespace tessarin::connector
