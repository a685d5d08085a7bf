// Nodes with a peer map and a relay peer map each, joined over ring tunnels,
// with a fake route for the peers they do not reach directly. A small pump
// per node plays the packet hub: it forwards what is not addressed to the
// node, hands relay handshakes to the relay map, and opens what arrives.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "async/task_set.h"
#include "peers/conn_fixture.h"
#include "peers/map/peer_map.h"
#include "peers/relay/relay_peer_map.h"

namespace tessarin::peers::testing {

namespace asio = boost::asio;

class FakeRoute final : public RouteTrait {
 public:
  std::map<uint32_t, uint32_t> next_hop;
  std::map<uint32_t, pb::peer_rpc::RoutePeerInfo> infos;
  // (neighbour, sender) pairs whose relayed packets arrive along a path the
  // route knows, besides the way this node sends toward the sender.
  std::set<std::pair<uint32_t, uint32_t>> arrivals;

  std::optional<RoutePeerId> get_next_hop_with_policy(RoutePeerId dst, NextHopPolicy) const override {
    auto it = next_hop.find(dst);
    return it == next_hop.end() ? std::nullopt : std::optional<RoutePeerId>(it->second);
  }
  std::optional<pb::peer_rpc::RoutePeerInfo> get_peer_info(RoutePeerId peer) const override {
    auto it = infos.find(peer);
    return it == infos.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<RoutePeerId> get_peer_id_by_ipv4(const boost::asio::ip::address_v4&) const override { return {}; }
  std::optional<RoutePeerId> get_peer_id_by_ipv6(const boost::asio::ip::address_v6&) const override { return {}; }
  PeerGroups get_peer_groups(RoutePeerId) const override { return std::make_shared<std::vector<std::string>>(); }
  std::vector<RouteEntry> list_routes() const override { return {}; }
  std::chrono::steady_clock::time_point last_update_time() const override { return {}; }
  Ipv4CidrSet list_proxy_cidrs() const override { return {}; }
  std::vector<RoutePeerId> get_foreign_network_owners(const std::string&,
                                                      const std::optional<std::vector<uint8_t>>&) const override {
    return {};
  }
  std::optional<RoutePeerId> get_foreign_network_my_peer_id(const std::string&, RoutePeerId) const override {
    return {};
  }
  std::string dump() const override { return {}; }
  bool carries_from(RoutePeerId via, RoutePeerId src) const override { return arrivals.contains({via, src}); }

  void announce(uint32_t peer, uint32_t via, const crypto::Key32& key) {
    next_hop[peer] = via;
    infos[peer].peer_id = peer;
    infos[peer].noise_static_pubkey.assign(key.begin(), key.end());
  }
};

struct RelayNode {
  uint32_t id = 0;
  std::shared_ptr<TestNode> n;
  std::shared_ptr<FakeRoute> route = std::make_shared<FakeRoute>();
  std::shared_ptr<PeerMap> peers;
  std::shared_ptr<RelayPeerMap> relay;
  // Payloads that reached this node (opened when sealed).
  std::vector<std::string> delivered;
  std::vector<std::string> responder_errors;
  // Relay handshake packets this node forwarded, and every packet it
  // forwarded, as they came in.
  std::vector<tunnel::ZCPacket> forwarded_handshakes;
  std::vector<tunnel::ZCPacket> forwarded;
  bool drop_msg1 = false;
  // Relay msg2s kept here instead of forwarded, while set.
  bool hold_acks = false;
  std::vector<tunnel::ZCPacket> held_acks;
  // Why this node's sends failed (RelayFixture::send), and what a test
  // expects there.
  std::vector<std::string> send_errors, expected_send_errors;

  size_t forwarded_of_type(tunnel::PacketType type) const {
    size_t n = 0;
    for (const auto& p : forwarded_handshakes) n += p.try_peer_manager_header()->packet_type() == uint8_t(type);
    return n;
  }
};

struct RelayFixture : ConnFixture {
  async::TaskSet pumps{io.get_executor()};
  std::map<uint32_t, std::unique_ptr<RelayNode>> nodes;
  std::vector<HandshakeOutcome> links;

  void TearDown() override {
    pumps.stop();
    for (auto& [id, node] : nodes) EXPECT_EQ(node->send_errors, node->expected_send_errors) << "node " << id;
    for (auto& [id, node] : nodes) {
      node->relay->stop();
      node->n->chan->close();
    }
    links.clear();
    nodes.clear();
    ConnFixture::TearDown();
  }

  RelayNode& add_node(uint32_t id, bool secure = true) {
    auto node = std::make_unique<RelayNode>();
    node->id = id;
    node->n = make_node({.peer_id = id, .secure = secure});
    node->peers = std::make_shared<PeerMap>(node->n->ctx, io.get_executor(), node->n->chan, id);
    node->peers->add_route(node->route);
    node->relay = RelayPeerMap::create({.peer_map = node->peers, .foreign_network_client = nullptr,
                                        .ctx = node->n->ctx, .my_peer_id = id, .session_store = node->n->sessions});
    pumps.spawn(pump(node.get()), "pump");
    return *nodes.emplace(id, std::move(node)).first->second;
  }

  void link(RelayNode& a, RelayNode& b) {
    auto out = connect(*a.n, *b.n, b.id);
    ASSERT_TRUE(out.client_result && *out.client_result);
    ASSERT_TRUE(out.server_result && *out.server_result);
    auto ra = spawn(a.peers->add_new_peer_conn(out.client));
    auto rb = spawn(b.peers->add_new_peer_conn(out.server));
    drive([&] { return ra->has_value() && rb->has_value(); });
    ASSERT_TRUE(**ra && **rb);
    links.push_back(std::move(out));
  }

  // The node comes back with an empty session store and relay map; its
  // links stay up.
  void restart(RelayNode& node) {
    node.relay->stop();
    node.n->sessions = std::make_shared<PeerSessionStore>(clock);
    node.relay = RelayPeerMap::create({.peer_map = node.peers, .foreign_network_client = nullptr,
                                       .ctx = node.n->ctx, .my_peer_id = node.id, .session_store = node.n->sessions});
  }

  // a - b - c in a line; a and c know each other only through the route.
  void line(RelayNode& a, RelayNode& b, RelayNode& c) {
    link(a, b);
    link(b, c);
    a.route->announce(c.id, b.id, c.n->public_key);
    c.route->announce(a.id, b.id, a.n->public_key);
  }

  // Nodes 5 - 7 - 9 in a line, after 5's first packet reached 9 through
  // the relay session the two set up for it.
  struct Line {
    RelayNode& a;
    RelayNode& b;
    RelayNode& c;
  };
  Line line_with_session() {
    auto& a = add_node(5);
    auto& b = add_node(7);
    auto& c = add_node(9);
    line(a, b, c);
    send(a, c, "one-");
    drive([&] { return c.delivered.size() == 1; });
    return {a, b, c};
  }

  // What `from` sent on its link toward `to` (wire bytes).
  const std::vector<tunnel::ZCPacket>& sent_on_link(const RelayNode& from, const RelayNode& to) {
    for (const auto& l : links) {
      if (l.client->get_my_peer_id() == from.id && l.client->get_peer_id() == to.id) return l.client_tap->sent;
      if (l.server->get_my_peer_id() == from.id && l.server->get_peer_id() == to.id) return l.server_tap->sent;
    }
    static const std::vector<tunnel::ZCPacket> none;
    ADD_FAILURE() << "no link " << from.id << " -> " << to.id;
    return none;
  }

  // `via`: the next hop the router chose.
  static asio::awaitable<void> send_texts(RelayNode* node, uint32_t to, std::string prefix, int count,
                                          std::optional<uint32_t> via) {
    for (int i = 0; i < count; ++i) {
      auto r = co_await node->relay->send_msg(
          data_packet(node->id, to, prefix + std::to_string(i), tunnel::PacketType::Data), to,
          NextHopPolicy::LeastHop, via);
      if (!r) node->send_errors.push_back(r.error().full_text());
    }
  }
  void send(RelayNode& from, RelayNode& to, std::string prefix, int count = 1,
            std::optional<uint32_t> via = std::nullopt) {
    spawn(send_texts(&from, to.id, std::move(prefix), count, via));
  }

  static asio::awaitable<void> pump(RelayNode* node) {
    for (;;) {
      auto p = co_await node->n->chan->recv();
      if (!p) co_return;
      const auto h = *p->try_peer_manager_header();
      const uint32_t to = h.to_peer_id();
      const auto type = tunnel::PacketType(h.packet_type());
      const bool handshake = type == tunnel::PacketType::RelayHandshake || type == tunnel::PacketType::RelayHandshakeAck;
      if (to != node->id) {
        node->forwarded.push_back(p->clone());
        if (handshake) node->forwarded_handshakes.push_back(p->clone());
        if (type == tunnel::PacketType::RelayHandshake && node->drop_msg1) continue;
        if (type == tunnel::PacketType::RelayHandshakeAck && node->hold_acks) {
          node->held_acks.push_back(std::move(*p));
          continue;
        }
        // As the hub does: the next hop sees a relayed packet.
        p->mut_peer_manager_header()->set_forward_counter(h.forward_counter() + 1);
        (void)co_await node->peers->send_msg(std::move(*p), to, NextHopPolicy::LeastHop);
        continue;
      }
      if (handshake) {
        auto r = co_await node->relay->handle_responder(std::move(*p));
        if (!r) node->responder_errors.push_back(r.error().full_text());
        continue;
      }
      if (h.is_encrypted()) {
        auto r = co_await node->relay->decrypt_if_needed(*p);
        if (!r || !*r) continue;
      }
      node->delivered.push_back(payload_text(*p));
    }
  }
};

}  // namespace tessarin::peers::testing
