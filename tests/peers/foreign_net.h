// Whole peer managers that host or join other networks, over ring tunnels on
// one fake clock: each node has its context, foreign-network client and
// manager, peer manager and route service. A link may be tapped (the test
// writes past the dialler's filter) or may show the acceptor another remote
// address.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "node/ctx_fixture.h"
#include "peers/map/credential_manager.h"
#include "peers/conn_fixture.h"
#include "peers/foreign/foreign_network_client.h"
#include "peers/foreign/foreign_network_manager.h"
#include "peers/hub_net.h"
#include "route/foreign_entry_route.h"
#include "route/peer_route.h"
#include "rpc/util.h"
#include "support/co_run.h"
#include "tunnel/ring_tunnel.h"

namespace tessarin::peers::test {

inline std::string identity_toml(const std::string& network, const std::string& secret) {
  std::string t = "network_identity = { network_name = \"" + network + "\"";
  if (!secret.empty()) t += ", network_secret = \"" + secret + "\"";
  return t + " }\n";
}


struct ForeignNode {
  std::shared_ptr<node::GlobalCtx> ctx;
  PacketRecvChan chan = std::make_shared<PacketInbox>(256);
  std::shared_ptr<ForeignNetworkClientMap> client;
  std::shared_ptr<ForeignNetworkManager> manager;
  std::shared_ptr<PeerManager> pm;
  std::shared_ptr<route::PeerRoute> route;
  std::shared_ptr<std::deque<tunnel::ZCPacket>> nic = std::make_shared<std::deque<tunnel::ZCPacket>>();
};

// How a link looks from the accepting side.
struct LinkShape {
  std::shared_ptr<testing::Tap> tap;          // on the dialler's end
  std::optional<std::string> remote_addr;     // what the acceptor sees, e.g. "tcp://198.51.100.7:4000"
  // Around the dialler's end, after the tap (e.g. to delay what it receives).
  std::function<tunnel::TunnelPtr(tunnel::TunnelPtr)> wrap{};
};

class ForeignNet : public node::testing::CtxFixture {
 protected:
  void TearDown() override {
    for (auto& [id, n] : nodes) {
      n.manager->stop();
      n.client->stop();
      n.route->stop();
      n.pm->stop();
    }
    rpc::test::settle(io);
    for (auto& [id, n] : nodes) n.ctx->stop();
    nodes.clear();
    rpc::test::settle(io);
  }

  // `shape` changes the configuration before the context is built.
  ForeignNode& add_node(uint32_t id, const std::string& toml, ForeignNetworkLimits limits = {},
                        const std::function<void(config::TomlConfigLoader&)>& shape = {}) {
    auto& n = nodes[id];
    auto loader = config::TomlConfigLoader::from_str(toml);
    if (!loader) ADD_FAILURE() << loader.error().full_text();
    loader->set_computer_name_source([] { return std::string("test-computer"); });
    if (shape) shape(*loader);
    auto s = services();
    // As a running node has: one that announces the credentials it issues.
    s.make_credential_manager = [c = clock](std::optional<std::filesystem::path> file) {
      return std::make_shared<CredentialManager>(std::move(file), c);
    };
    n.ctx = node::GlobalCtx::create(io.get_executor(), std::move(*loader), std::move(s));
    const PeerConnDeps deps{
        .ex = io.get_executor(), .ctx = n.ctx, .sessions = std::make_shared<PeerSessionStore>(clock)};
    n.client = std::make_shared<ForeignNetworkClientMap>(n.ctx, io.get_executor(), n.chan, id);
    n.manager = ForeignNetworkManager::create({.deps = deps, .my_peer_id = id, .hub_chan = n.chan, .limits = limits,
                                               .services = route::foreign_entry_route_services(),
                                               .peer_center = entry_peer_center});
    PeerManagerParams p{.deps = deps, .my_peer_id = id, .packet_recv_chan = n.chan, .foreign_host = n.manager,
                        .foreign_client = n.client, .max_direct_conns_per_peer = limits.max_direct_conns_per_peer};
    p.rpc_options.client.clock = clock;
    p.rpc_options.server.clock = clock;
    n.pm = std::make_shared<PeerManager>(std::move(p));
    route::PeerRouteOptions ro;
    ro.seed = id;
    n.route = route::PeerRoute::create(io.get_executor(), id, n.ctx, n.pm->rpc_manager(), ro);
    auto route = n.route;
    n.pm->set_route(route, [route](std::shared_ptr<RouteInterface> iface) -> Result<void> {
      auto r = route->open(std::move(iface));
      if (!r) return std::unexpected(r.error());
      return {};
    });
    n.manager->set_owners_lookup(route::foreign_network_owners(n.route));
    n.client->start();
    tessarin::test::run_until_done(io, n.pm->start());
    tessarin::test::start(io, [pm = n.pm, nic = n.nic]() -> asio::awaitable<void> {
      while (auto p = co_await pm->recv_for_nic()) nic->push_back(std::move(*p));
    });
    return n;
  }

  // `a` dials `b`; the accepting side's result (or the dialler's failure).
  CoreResult<void> link(uint32_t a, uint32_t b, const LinkShape& shape = {}) {
    auto [ta, tb] = tunnel::create_ring_tunnel_pair();
    if (shape.tap) ta = testing::tapped(std::move(ta), shape.tap);
    if (shape.wrap) ta = shape.wrap(std::move(ta));
    if (shape.remote_addr) {
      auto info = tb->info();
      info->remote_addr = Url::parse(*shape.remote_addr).value();
      auto [stream, sink] = tb->split();
      tb = std::make_unique<tunnel::TunnelWrapper>(std::move(stream), std::move(sink), info);
    }
    auto server = std::make_shared<std::optional<CoreResult<void>>>();
    tessarin::test::start(io, [this, b, server, tb = std::move(tb)]() mutable -> asio::awaitable<void> {
      *server = co_await nodes.at(b).pm->add_tunnel_as_server(std::move(tb), true);
    });
    auto client =
        tessarin::test::run_until_done(io, nodes.at(a).pm->add_client_tunnel(std::move(ta), std::nullopt, true));
    while (!*server) {
      if (io.run_one() == 0) {
        clock->advance(100ms);
        io.restart();
      }
    }
    rpc::test::settle(io);
    if (!client && **server) return std::unexpected(client.error());
    return **server;
  }

  void run_for(std::chrono::milliseconds total) {
    for (std::chrono::milliseconds t{0}; t < total; t += 50ms) {
      clock->advance(50ms);
      rpc::test::settle(io);
    }
  }

  bool route_between(uint32_t a, uint32_t b, std::chrono::milliseconds limit = 60s) {
    for (std::chrono::milliseconds t{0}; t < limit; t += 50ms) {
      if (nodes.at(a).route->get_next_hop_with_policy(b, NextHopPolicy::LeastHop) &&
          nodes.at(b).route->get_next_hop_with_policy(a, NextHopPolicy::LeastHop)) {
        return true;
      }
      run_for(50ms);
    }
    return false;
  }

  // Sends an IP packet from `a`'s address to `b`'s and returns the bodies
  // `b`'s adapter side read.
  std::vector<std::string> carry(uint32_t a, const std::string& src, const std::string& dst, uint32_t b) {
    auto r = tessarin::test::run_until_done(
        io, nodes.at(a).pm->send_msg_by_ip(ip_packet(src, dst, "across"), asio::ip::make_address(dst), true));
    EXPECT_TRUE(r) << r.error().to_string();
    run_for(200ms);
    std::vector<std::string> out;
    for (auto& p : *nodes.at(b).nic) out.push_back(body_of(p));
    nodes.at(b).nic->clear();
    return out;
  }

  uint64_t hosted_counter(uint32_t relay, const std::string& network, const std::string& name) {
    return nodes.at(relay).ctx->get_stats_manager()->get_counter(name, {{"network_name", network}}).get();
  }

  std::map<uint32_t, ForeignNode> nodes;
  // The peer center of each hosted network, for nodes added after it is set.
  ForeignEntryPeerCenterFactory entry_peer_center;
};

// A ForeignNetworkPacket from `from` to `to` carrying `inner` for `dst` in
// `network`.
inline tunnel::ZCPacket carrier(const std::string& network, uint32_t dst, const tunnel::ZCPacket& inner,
                                uint32_t from, uint32_t to) {
  auto c = tunnel::ZCPacket::new_for_foreign_network(network, dst, inner);
  c.fill_peer_manager_hdr(from, to, tunnel::PacketType::ForeignNetworkPacket);
  return c;
}

// A packet of `type` from `from` to `to` with a short body.
inline tunnel::ZCPacket small_packet(uint32_t from, uint32_t to, tunnel::PacketType type,
                                     uint8_t forward_counter = 1) {
  auto p = tunnel::ZCPacket::new_with_payload(std::vector<uint8_t>{1, 2, 3, 4});
  p.fill_peer_manager_hdr(from, to, type);
  p.mut_peer_manager_header()->set_forward_counter(forward_counter);
  return p;
}

// Writes `packet` to a tapped link past the dialler's connection filter.
inline asio::awaitable<void> inject(std::shared_ptr<testing::Tap> tap, tunnel::ZCPacket packet) {
  (void)co_await tap->raw->send(std::move(packet));
}

}  // namespace tessarin::peers::test
