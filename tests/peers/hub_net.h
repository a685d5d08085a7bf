// An in-process network of whole peer managers: each node has its context,
// packet channel, peer manager and route service; links are ring tunnels;
// one fake clock drives everything.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "node/ctx_fixture.h"
#include "peers/manager/peer_manager.h"
#include "route/peer_route.h"
#include "rpc/util.h"
#include "support/co_run.h"
#include "support/packets.h"
#include "tunnel/ring_tunnel.h"

namespace tessarin::peers::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::string_view kNetToml =
    "network_identity = { network_name = \"net\", network_secret = \"sec\" }\n";

// One end of a link as a test sees it: while `stalled` is set the end stops
// reading, as a node that hangs would (what its peer writes backs up in the
// link and then in the peer's queue); every packet it reads is kept in `read`.
struct LinkWatch {
  std::atomic<bool> stalled{false};
  std::vector<std::vector<uint8_t>> read;

  bool read_contains(std::string_view text) const {
    return std::any_of(read.begin(), read.end(), [&](const std::vector<uint8_t>& p) {
      return std::string_view(reinterpret_cast<const char*>(p.data()), p.size()).find(text) != std::string_view::npos;
    });
  }
};

class WatchedTunnel final : public tunnel::Tunnel {
 public:
  WatchedTunnel(tunnel::TunnelPtr inner, std::shared_ptr<LinkWatch> watch, std::shared_ptr<async::Clock> clock)
      : inner_(std::move(inner)), watch_(std::move(watch)), clock_(std::move(clock)) {}

  std::pair<tunnel::StreamPtr, tunnel::SinkPtr> split() override {
    auto [stream, sink] = inner_->split();
    return {std::make_unique<Stream>(std::move(stream), watch_, clock_), std::move(sink)};
  }
  std::optional<tunnel::TunnelInfo> info() const override { return inner_->info(); }

 private:
  class Stream final : public tunnel::ZCPacketStream {
   public:
    Stream(tunnel::StreamPtr inner, std::shared_ptr<LinkWatch> watch, std::shared_ptr<async::Clock> clock)
        : inner_(std::move(inner)), watch_(std::move(watch)), clock_(std::move(clock)) {}
    asio::awaitable<std::optional<tunnel::TunnelResult<tunnel::ZCPacket>>> next() override {
      while (watch_->stalled.load()) co_await clock_->sleep_for(10ms);
      auto item = co_await inner_->next();
      if (item && *item) watch_->read.emplace_back((*item)->inner().data(), (*item)->inner().data() + (*item)->size());
      co_return item;
    }
    std::optional<tunnel::ZCPacket> try_next() override {
      if (watch_->stalled.load()) return std::nullopt;
      auto p = inner_->try_next();
      if (p) watch_->read.emplace_back(p->inner().data(), p->inner().data() + p->size());
      return p;
    }

   private:
    tunnel::StreamPtr inner_;
    std::shared_ptr<LinkWatch> watch_;
    std::shared_ptr<async::Clock> clock_;
  };

  tunnel::TunnelPtr inner_;
  std::shared_ptr<LinkWatch> watch_;
  std::shared_ptr<async::Clock> clock_;
};

// A fresh static key pair in the node's configuration.
inline std::string secure_mode_toml() {
  crypto::Key32 pub;
  const auto priv = crypto::x25519_generate(pub);
  return "[secure_mode]\nenabled = true\nlocal_private_key = \"" + crypto::base64_encode(priv.span()) +
         "\"\nlocal_public_key = \"" + crypto::base64_encode(pub) + "\"\n";
}

struct HubNode {
  std::shared_ptr<node::GlobalCtx> ctx;
  PacketRecvChan chan = std::make_shared<PacketInbox>(256);
  std::shared_ptr<PeerManager> pm;
  std::shared_ptr<route::PeerRoute> route;
  std::shared_ptr<PeerSessionStore> sessions;
  // What the adapter side read from the NIC channel, in order.
  std::shared_ptr<std::deque<tunnel::ZCPacket>> nic = std::make_shared<std::deque<tunnel::ZCPacket>>();
};

class HubNet : public node::testing::CtxFixture {
 protected:
  void TearDown() override {
    for (auto& [id, n] : nodes) {
      n.route->stop();
      n.pm->stop();
    }
    rpc::test::settle(io);
    for (auto& [id, n] : nodes) n.ctx->stop();
    nodes.clear();
    rpc::test::settle(io);
  }

  // `extra`: more configuration (address, flags...); `cipher`: the payload
  // cipher instead of the one the flags choose.
  HubNode& add_node(uint32_t id, const std::string& extra = "",
                    std::function<std::shared_ptr<PacketCipher>(const node::GlobalCtx&)> cipher = {}) {
    auto& n = nodes[id];
    n.ctx = make_ctx(std::string(kNetToml) + extra);
    n.sessions = std::make_shared<PeerSessionStore>(clock);
    PeerManagerParams p{
        .deps = {.ex = io.get_executor(), .ctx = n.ctx, .sessions = n.sessions},
        .my_peer_id = id,
        .packet_recv_chan = n.chan};
    if (cipher) p.encryptor = cipher(*n.ctx);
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
    tessarin::test::run_until_done(io, n.pm->start());
    // The adapter's reader; it ends when the peer manager stops.
    tessarin::test::start(io, [pm = n.pm, nic = n.nic]() -> asio::awaitable<void> {
      while (auto p = co_await pm->recv_for_nic()) nic->push_back(std::move(*p));
    });
    return n;
  }

  // `a` dials `b` over a ring tunnel; `b_end` watches b's end.
  void link(uint32_t a, uint32_t b, std::shared_ptr<LinkWatch> b_end = nullptr) {
    auto [ta, tb] = tunnel::create_ring_tunnel_pair();
    if (b_end) tb = std::make_unique<WatchedTunnel>(std::move(tb), std::move(b_end), clock);
    auto server = std::make_shared<std::optional<CoreResult<void>>>();
    tessarin::test::start(io, [this, b, server, tb = std::move(tb)]() mutable -> asio::awaitable<void> {
      *server = co_await nodes.at(b).pm->add_tunnel_as_server(std::move(tb), true);
    });
    auto client = tessarin::test::run_until_done(io, nodes.at(a).pm->add_client_tunnel(std::move(ta), b, true));
    ASSERT_TRUE(client) << client.error().to_string();
    while (!*server) io.run_one();
    ASSERT_TRUE(**server) << (*server)->error().to_string();
  }

  void run_for(std::chrono::milliseconds total, std::chrono::milliseconds step = 50ms) {
    for (std::chrono::milliseconds t{0}; t < total; t += step) {
      clock->advance(step);
      rpc::test::settle(io);
    }
  }

  // Runs until every node has a next hop to every other.
  bool converge(std::chrono::milliseconds limit = 30s) {
    for (std::chrono::milliseconds t{0}; t < limit; t += 50ms) {
      bool all = true;
      for (auto& [id, n] : nodes)
        for (auto& [other, m] : nodes)
          if (id != other && !n.route->get_next_hop_with_policy(other, NextHopPolicy::LeastHop)) all = false;
      if (all) return true;
      run_for(50ms);
    }
    return false;
  }

  // The packets the node's adapter side has read since the last call.
  std::vector<tunnel::ZCPacket> take_nic(uint32_t id) {
    rpc::test::settle(io);
    auto& q = *nodes.at(id).nic;
    std::vector<tunnel::ZCPacket> out(std::make_move_iterator(q.begin()), std::make_move_iterator(q.end()));
    q.clear();
    return out;
  }

  uint64_t counter(uint32_t id, const std::string& name) {
    return nodes.at(id).ctx->get_stats_manager()->get_counter(name, {{"network_name", "net"}}).get();
  }

  std::map<uint32_t, HubNode> nodes;
};

// An IPv4/UDP packet from `src` to `dst` carrying `body`, as the adapter
// hands it to the peer manager.
// The verdict a node's own data packet gets in plain mode: compressed and
// sealed with the network key.
inline Verdict packed() {
  Verdict v = Verdict::of(Verdict::Kind::Send);
  v.compress = true;
  v.seal = Seal::Network;
  return v;
}

inline tunnel::ZCPacket ip_packet(const std::string& src, const std::string& dst, std::string_view body = "hello") {
  // An all-zero UDP header, then the body.
  std::vector<uint8_t> l4(8, 0);
  l4.insert(l4.end(), body.begin(), body.end());
  return tunnel::ZCPacket::new_with_payload(tessarin::test::ipv4_packet({src, dst, kIpProtoUdp}, l4));
}

inline std::string body_of(const tunnel::ZCPacket& p) {
  auto pl = p.payload();
  if (pl.size() < 28) return {};
  return std::string(pl.begin() + 28, pl.end());
}

}  // namespace tessarin::peers::test
