// Nodes and connections between them over in-process ring tunnels, on one
// io_context and a fake clock: each node has its context, session store,
// peer id, static key and received-packet channel.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "node/ctx_fixture.h"
#include "peers/conn/handshake_common.h"
#include "peers/conn/peer_conn.h"
#include "tunnel/ring_tunnel.h"

namespace tessarin::peers::testing {

using namespace std::chrono_literals;

// The server handshake's view of a peer manager without foreign networks.
class FakeHost final : public ServerHandshakeHost {
 public:
  std::optional<uint32_t> foreign_network_my_peer_id(const std::string& network) override {
    auto it = foreign.find(network);
    return it == foreign.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  }
  uint32_t reserve_peer_id_for_network(const std::string& network) override {
    return reserved.try_emplace(network, 900000 + uint32_t(reserved.size())).first->second;
  }
  std::map<std::string, uint32_t> foreign;
  std::map<std::string, uint32_t> reserved;
};

// Records what a tunnel end sends and lets a test write to it directly,
// past the connection's filter.
struct Tap {
  std::vector<tunnel::ZCPacket> sent;
  std::shared_ptr<tunnel::ZCPacketSink> raw;
};

class TapSink final : public tunnel::ZCPacketSink {
 public:
  explicit TapSink(std::shared_ptr<Tap> tap) : tap_(std::move(tap)) {}
  boost::asio::awaitable<tunnel::TunnelResult<void>> ready() override { return tap_->raw->ready(); }
  tunnel::TunnelResult<void> start_send(tunnel::ZCPacket packet) override {
    tap_->sent.push_back(packet.clone());
    return tap_->raw->start_send(std::move(packet));
  }
  boost::asio::awaitable<tunnel::TunnelResult<void>> flush() override { return tap_->raw->flush(); }
  boost::asio::awaitable<tunnel::TunnelResult<void>> close() override { return tap_->raw->close(); }

 private:
  std::shared_ptr<Tap> tap_;
};

inline tunnel::TunnelPtr tapped(tunnel::TunnelPtr inner, const std::shared_ptr<Tap>& tap) {
  auto info = inner->info();
  auto [stream, sink] = inner->split();
  tap->raw = std::shared_ptr<tunnel::ZCPacketSink>(std::move(sink));
  return std::make_unique<tunnel::TunnelWrapper>(std::move(stream), std::make_unique<TapSink>(tap), info);
}

struct NodeShape {
  uint32_t peer_id = 0;
  std::string network = "net";
  std::optional<std::string> secret = std::string("net-secret");
  bool secure = true;
};

struct TestNode {
  uint32_t peer_id = 0;
  std::shared_ptr<node::GlobalCtx> ctx;
  std::shared_ptr<PeerSessionStore> sessions;
  crypto::Key32 public_key{};
  std::string private_b64;
  PacketRecvChan chan = std::make_shared<PacketInbox>(64);
  FakeHost host;
};

struct HandshakeOutcome {
  std::shared_ptr<PeerConn> client, server;
  std::shared_ptr<Tap> client_tap, server_tap;
  std::optional<CoreResult<void>> client_result, server_result;
};

struct ConnFixture : node::testing::CtxFixture {
  // The nodes and connections of a test are gone by now; their tasks end
  // at their next step on `io`, so let them take it.
  void TearDown() override {
    for (int i = 0; i < 8; ++i) {
      io.restart();
      io.poll();
    }
  }

  std::shared_ptr<TestNode> make_node(const NodeShape& shape) {
    auto n = std::make_shared<TestNode>();
    n->peer_id = shape.peer_id;
    std::string toml = "[network_identity]\nnetwork_name = \"" + shape.network + "\"\n";
    if (shape.secret) toml += "network_secret = \"" + *shape.secret + "\"\n";
    auto loader = config::TomlConfigLoader::from_str(toml);
    if (!loader) ADD_FAILURE() << loader.error().full_text();
    loader->set_computer_name_source([] { return std::string("test-computer"); });
    const auto priv = crypto::x25519_generate(n->public_key);
    n->private_b64 = crypto::base64_encode(priv.span());
    if (shape.secure) {
      config::SecureModeConfig sm;
      sm.enabled = true;
      sm.local_private_key = n->private_b64;
      sm.local_public_key = crypto::base64_encode(n->public_key);
      loader->set_secure_mode(sm);
    }
    n->ctx = node::GlobalCtx::create(io.get_executor(), std::move(*loader), services());
    n->sessions = std::make_shared<PeerSessionStore>(clock);
    return n;
  }

  PeerConnDeps deps(const TestNode& n) {
    return {.ex = io.get_executor(), .ctx = n.ctx, .sessions = n.sessions};
  }

  // Runs `io` until `done`, moving the fake clock a second whenever nothing
  // is ready; fails after `limit` of fake time.
  void drive(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    for (auto spent = 0s; spent <= limit; spent += 1s) {
      io.restart();
      io.poll();
      if (done()) return;
      clock->advance(1s);
    }
    ADD_FAILURE() << "not done after " << limit.count() << " s of fake time";
  }

  std::shared_ptr<bool> spawn(boost::asio::awaitable<void> aw) {
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(io, std::move(aw), [done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      *done = true;
    });
    return done;
  }

  template <class T>
  std::shared_ptr<std::optional<T>> spawn(boost::asio::awaitable<T> aw) {
    auto slot = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io, std::move(aw), [slot](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      slot->emplace(std::move(v));
    });
    return slot;
  }

  // A connection from `client` to `server` over a fresh ring pair; both
  // handshakes run until each has a result.
  HandshakeOutcome connect(TestNode& client, TestNode& server, std::optional<uint32_t> hint = std::nullopt,
                           std::function<void(config::ConfigLoader&, const tunnel::TunnelInfo&)> before = {}) {
    HandshakeOutcome out;
    auto [ct, st] = tunnel::create_ring_tunnel_pair();
    if (before) before(client.ctx->config(), *ct->info());
    out.client_tap = std::make_shared<Tap>();
    out.server_tap = std::make_shared<Tap>();
    out.client = PeerConn::create(client.peer_id, deps(client), tapped(std::move(ct), out.client_tap), hint, client.chan);
    out.server = PeerConn::create(server.peer_id, deps(server), tapped(std::move(st), out.server_tap), std::nullopt,
                                  server.chan);
    auto cr = spawn(out.client->do_handshake_as_client());
    auto sr = spawn(out.server->do_handshake_as_server(server.host));
    // A side left waiting by a refusal on the other ends by its time-out.
    drive([&] { return cr->has_value() && sr->has_value(); });
    out.client_result = std::move(*cr);
    out.server_result = std::move(*sr);
    return out;
  }

  // Waits for the next packet on a node's received-packet channel.
  std::optional<tunnel::ZCPacket> next_received(TestNode& n) {
    auto got = spawn(n.chan->recv());
    drive([&] { return got->has_value(); }, 10s);
    if (!got->has_value() || !**got) return std::nullopt;
    return std::move(***got);
  }

  static tunnel::ZCPacket data_packet(uint32_t from, uint32_t to, std::string_view text,
                                      tunnel::PacketType type = tunnel::PacketType::RpcReq) {
    auto p = tunnel::ZCPacket::new_with_payload(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    p.fill_peer_manager_hdr(from, to, type);
    return p;
  }
  static std::string payload_text(const tunnel::ZCPacket& p) {
    auto b = p.payload();
    return {b.begin(), b.end()};
  }
};

}  // namespace tessarin::peers::testing
