// Which connection carries a peer's traffic when one of several goes quiet,
// is stuck, is redialled, or its peer stops: whole peer managers over ring tunnels on
// a fake clock, with links a test can cut (everything sent over them is
// lost, as on a link that went down) and that claim the transport and
// addresses a test gives them.
#include "hub_net.h"

#include <boost/uuid/uuid_io.hpp>

#include "base/byte_order.h"
#include "peers/machines/conn_liveness.h"

namespace tessarin::peers::test {
namespace {

std::string addr(uint32_t id) { return "ipv4 = \"10.1.2." + std::to_string(id) + "/24\"\n"; }
std::string ip_of(uint32_t id) { return "10.1.2." + std::to_string(id); }

// Liveness probes that arrived at either end of any link, by sender (its
// peer id modulo 8).
std::atomic<int> probes_from[8];

// One end of a link: drops what arrives while `cut` is set; claims `info`.
// A UDP end, as a datagram socket, never learns that the far end went: its
// stream does not end when the ring does.
class CutTunnel final : public tunnel::Tunnel {
 public:
  CutTunnel(tunnel::TunnelPtr inner, std::shared_ptr<std::atomic<bool>> cut, std::optional<tunnel::TunnelInfo> info,
            std::shared_ptr<async::Clock> clock, std::shared_ptr<tunnel::TransportControl> control = nullptr)
      : inner_(std::move(inner)), cut_(std::move(cut)), info_(std::move(info)), clock_(std::move(clock)),
        control_(std::move(control)) {}

  std::pair<tunnel::StreamPtr, tunnel::SinkPtr> split() override {
    const bool datagram = info_ && info_->tunnel_type == "udp";
    auto [stream, sink] = inner_->split();
    return {std::make_unique<Stream>(std::move(stream), cut_, datagram ? clock_ : nullptr), std::move(sink)};
  }
  std::optional<tunnel::TunnelInfo> info() const override { return info_ ? info_ : inner_->info(); }
  std::shared_ptr<tunnel::TransportControl> control() const override { return control_; }

 private:
  class Stream final : public tunnel::ZCPacketStream {
   public:
    Stream(tunnel::StreamPtr inner, std::shared_ptr<std::atomic<bool>> cut, std::shared_ptr<async::Clock> hold_end)
        : inner_(std::move(inner)), cut_(std::move(cut)), hold_end_(std::move(hold_end)) {}
    asio::awaitable<std::optional<tunnel::TunnelResult<tunnel::ZCPacket>>> next() override {
      for (;;) {
        auto item = co_await inner_->next();
        if (!item && hold_end_) {
          for (;;) co_await hold_end_->sleep_for(1h);  // until the connection goes
        }
        if (item && *item && cut_->load()) continue;
        if (item && *item && is_probe(**item)) ++probes_from[(*item)->try_peer_manager_header()->from_peer_id() % 8];
        co_return item;
      }
    }
    static bool is_probe(const tunnel::ZCPacket& p) {
      const auto h = p.try_peer_manager_header();
      const auto body = p.payload();
      return h && h->packet_type() == uint8_t(tunnel::PacketType::Ping) && body.size() >= 4 &&
             load_u32_le(body.data()) >= kProbeSeqBase;
    }

   private:
    tunnel::StreamPtr inner_;
    std::shared_ptr<std::atomic<bool>> cut_;
    std::shared_ptr<async::Clock> hold_end_;
  };

  tunnel::TunnelPtr inner_;
  std::shared_ptr<std::atomic<bool>> cut_;
  std::optional<tunnel::TunnelInfo> info_;
  std::shared_ptr<async::Clock> clock_;
  std::shared_ptr<tunnel::TransportControl> control_;
};

// A stream transport's kernel state as the test sets it.
struct FakeControl final : tunnel::TransportControl {
  std::atomic<bool> is_stuck{false};
  std::atomic<bool> resets{false};
  bool stuck() const override { return is_stuck.load(); }
  void reset_on_close() override { resets.store(true); }
};

// How each end of a link sees it; none: the ring's own.
struct Ends {
  std::optional<tunnel::TunnelInfo> client, server;
  std::shared_ptr<FakeControl> client_control, server_control;
};

// A UDP link as its dialler (`port` its source port, `listener` the port it
// dialled) and its listener see it.
Ends link_ends(const std::string& scheme, uint16_t port, uint16_t listener) {
  const auto url = [](const std::string& s) { return *Url::parse(s); };
  const std::string server = scheme + "://10.9.0.2:" + std::to_string(listener);
  const std::string client = scheme + "://10.9.0.1:" + std::to_string(port);
  Ends e;
  e.client = tunnel::TunnelInfo{scheme, url(client), url(server), url(server)};
  e.server = tunnel::TunnelInfo{scheme, url(scheme + "://0.0.0.0:" + std::to_string(listener)), url(client), url(client)};
  return e;
}
Ends udp_ends(uint16_t port, uint16_t listener = 11010) { return link_ends("udp", port, listener); }
// A TCP link whose ends' kernel state the test sets.
Ends tcp_ends(uint16_t port) {
  Ends e = link_ends("tcp", port, 11010);
  e.client_control = std::make_shared<FakeControl>();
  e.server_control = std::make_shared<FakeControl>();
  return e;
}

class ConnLivenessNet : public HubNet {
 protected:
  // `a` dials `b`; the link is lost while the returned flag is set. The
  // connection's id at `a`.
  std::pair<ConnId, std::shared_ptr<std::atomic<bool>>> cut_link(uint32_t a, uint32_t b, Ends ends = {}) {
    auto cut = std::make_shared<std::atomic<bool>>(false);
    auto [ta, tb] = tunnel::create_ring_tunnel_pair();
    ta = std::make_unique<CutTunnel>(std::move(ta), cut, ends.client, clock, ends.client_control);
    tb = std::make_unique<CutTunnel>(std::move(tb), cut, ends.server, clock, ends.server_control);
    auto server = std::make_shared<std::optional<CoreResult<void>>>();
    tessarin::test::start(io, [this, b, server, tb = std::move(tb)]() mutable -> asio::awaitable<void> {
      *server = co_await nodes.at(b).pm->add_tunnel_as_server(std::move(tb), true);
    });
    auto client = tessarin::test::run_until_done(io, nodes.at(a).pm->add_client_tunnel(std::move(ta), b, true));
    EXPECT_TRUE(client) << client.error().to_string();
    while (!*server) io.run_one();
    EXPECT_TRUE(**server) << (*server)->error().to_string();
    return {client ? client->second : ConnId{}, cut};
  }

  std::shared_ptr<Peer> peer(uint32_t at, uint32_t id) { return nodes.at(at).pm->peer_map().get_peer_by_id(id); }

  std::set<std::string> conn_ids(uint32_t at, uint32_t id) {
    std::set<std::string> out;
    auto list = nodes.at(at).pm->peer_map().list_peer_conns(id);
    if (list) {
      for (const auto& c : *list) out.insert(c.conn_id);
    }
    return out;
  }

  bool send(uint32_t from, uint32_t to, std::string_view body) {
    auto r = tessarin::test::run_until_done(
        io, nodes.at(from).pm->send_msg_by_ip(ip_packet(ip_of(from), ip_of(to), body), asio::ip::make_address(ip_of(to)),
                                              true));
    return bool(r);
  }

  // Sends one packet from `from` to `to` every 100 ms for `total`.
  void traffic(uint32_t from, uint32_t to, std::chrono::milliseconds total) {
    for (std::chrono::milliseconds t{0}; t < total; t += 100ms) {
      (void)send(from, to, "steady");
      run_for(100ms);
    }
  }

  size_t delivered(uint32_t id, std::string_view body) {
    size_t n = 0;
    for (const auto& p : take_nic(id)) n += body_of(p) == body;
    return n;
  }

  // One packet each way between `a` and `b` arrives, once.
  void both_ways(uint32_t a, uint32_t b) {
    (void)take_nic(a);
    (void)take_nic(b);
    ASSERT_TRUE(send(a, b, "to b"));
    ASSERT_TRUE(send(b, a, "to a"));
    rpc::test::settle(io);
    EXPECT_EQ(delivered(b, "to b"), 1u);
    EXPECT_EQ(delivered(a, "to a"), 1u);
  }
};

std::string text(const ConnId& id) { return boost::uuids::to_string(id); }

// Two connections between 1 and 2; the one 1 sends through goes quiet. Over
// a transport that is not closed for it (a stream fails its writes on its
// own), the quiet one stays open, but 1 sends through the other within a
// second of the cut.
TEST_F(ConnLivenessNet, AConnectionThatSendsWithoutHearingBackIsNotChosen) {
  add_node(1, addr(1));
  add_node(2, addr(2));
  auto [first, cut_first] = cut_link(1, 2);
  auto [second, cut_second] = cut_link(1, 2);
  ASSERT_TRUE(converge());
  run_for(2s);
  const auto chosen = peer(1, 2)->preferred_conn()->get_conn_id();
  auto& cut = chosen == first ? cut_first : cut_second;
  (void)take_nic(2);

  cut->store(true);
  traffic(1, 2, 1s);
  EXPECT_NE(peer(1, 2)->preferred_conn()->get_conn_id(), chosen);
  (void)take_nic(2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(1, 2, "after"));
  run_for(100ms);
  EXPECT_EQ(delivered(2, "after"), 3u);
  EXPECT_TRUE(conn_ids(1, 2).contains(text(chosen))) << "a quiet stream connection stays open";

  // Heard from again, it may be chosen again: no verdict outlives an answer.
  cut->store(false);
  traffic(1, 2, 1s);
  EXPECT_FALSE(peer(1, 2)->conns().empty());
  for (const auto& c : peer(1, 2)->conns()) EXPECT_FALSE(c->is_stale()) << text(c->get_conn_id());
}

// A single connection 1 keeps sending on. A UDP connection that hears
// nothing back is closed within 2 s of the cut; one that is answered stays
// however long the traffic runs; a stream connection is not closed for
// silence.
TEST_F(ConnLivenessNet, ADeadUdpConnectionClosesWithinTwoSecondsOfSilence) {
  struct Case {
    const char* name;
    bool udp;
    bool cut;
    std::chrono::milliseconds run;
    bool stays_open;
  };
  for (const Case c : {Case{"UDP, cut", true, true, 2s, false}, Case{"UDP, answered", true, false, 30s, true},
                       Case{"ring, cut", false, true, 2s, true}}) {
    SCOPED_TRACE(c.name);
    add_node(1, addr(1));
    add_node(2, addr(2));
    auto [conn, cut] = cut_link(1, 2, c.udp ? udp_ends(40001) : Ends{});
    ASSERT_TRUE(converge());
    run_for(2s);
    ASSERT_TRUE(conn_ids(1, 2).contains(text(conn)));

    cut->store(c.cut);
    traffic(1, 2, c.run);
    EXPECT_EQ(conn_ids(1, 2).contains(text(conn)), c.stays_open);
    TearDown();
  }
}

// 1 dials 2 again over the same way in (the same URL; at 2, from the same
// host into the same listener). The redial carries the traffic both ways at
// once. An old connection that went quiet under traffic is closed at once;
// one whose link just went down, before anything noticed, within 2 s (UDP);
// one that still answers (several connectors may dial one listener) stays.
TEST_F(ConnLivenessNet, ARedialCarriesTheTrafficAndReplacesWhatWentQuiet) {
  struct Case {
    const char* name;
    bool old_cut;
    std::chrono::milliseconds traffic_before;  // both ways, after the cut
    bool closed_at_once;
    bool closed_later;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"the old link went quiet under traffic", true, 1s, true, true},
           {"the old link just went down", true, 0ms, false, true},
           {"the old link still answers", false, 1s, false, false},
       }) {
    SCOPED_TRACE(c.name);
    add_node(1, addr(1));
    add_node(2, addr(2));
    auto [old_conn, cut_old] = cut_link(1, 2, udp_ends(40001));
    ASSERT_TRUE(converge());
    run_for(2s);
    const auto old_at_2 = conn_ids(2, 1);
    ASSERT_EQ(old_at_2.size(), 1u);

    cut_old->store(c.old_cut);
    for (std::chrono::milliseconds t{0}; t < c.traffic_before; t += 100ms) {
      (void)send(1, 2, "before");
      (void)send(2, 1, "before");
      run_for(100ms);
    }
    auto [new_conn, cut_new] = cut_link(1, 2, udp_ends(40002));
    rpc::test::settle(io);
    EXPECT_TRUE(conn_ids(1, 2).contains(text(new_conn)));
    EXPECT_EQ(!conn_ids(1, 2).contains(text(old_conn)), c.closed_at_once);
    EXPECT_EQ(!conn_ids(2, 1).contains(*old_at_2.begin()), c.closed_at_once);

    both_ways(1, 2);

    run_for(2s);
    EXPECT_EQ(!conn_ids(1, 2).contains(text(old_conn)), c.closed_later);
    EXPECT_EQ(!conn_ids(2, 1).contains(*old_at_2.begin()), c.closed_later);
    EXPECT_TRUE(conn_ids(1, 2).contains(text(new_conn)));
    TearDown();
  }
}

// A TCP connection whose kernel backs off is listed as stuck under the URL
// it dialled, at the dialler only; a healthy one is not. The redial that
// replaces it, stale, resets it at both ends, and carries the traffic.
TEST_F(ConnLivenessNet, AStuckStreamConnectionIsListedAndARedialResetsIt) {
  add_node(1, addr(1));
  add_node(2, addr(2));
  const Ends old_ends = tcp_ends(40001);
  auto [old_conn, cut_old] = cut_link(1, 2, old_ends);
  ASSERT_TRUE(converge());
  run_for(2s);
  const Url dialled = *old_ends.client->remote_addr;
  EXPECT_TRUE(nodes.at(1).pm->peer_map().stuck_client_conns(dialled).empty());

  cut_old->store(true);
  old_ends.client_control->is_stuck = true;
  old_ends.server_control->is_stuck = true;
  for (int i = 0; i < 10; ++i) {
    (void)send(1, 2, "before");
    (void)send(2, 1, "before");
    run_for(100ms);
  }
  EXPECT_EQ(nodes.at(1).pm->peer_map().stuck_client_conns(dialled),
            (std::vector<std::pair<uint32_t, ConnId>>{{2, old_conn}}));
  EXPECT_TRUE(nodes.at(2).pm->peer_map().stuck_client_conns(dialled).empty());
  EXPECT_FALSE(old_ends.client_control->resets || old_ends.server_control->resets);

  auto [new_conn, cut_new] = cut_link(1, 2, tcp_ends(40002));
  rpc::test::settle(io);
  EXPECT_EQ(conn_ids(1, 2), std::set<std::string>{text(new_conn)});
  EXPECT_EQ(conn_ids(2, 1).size(), 1u);
  EXPECT_TRUE(old_ends.client_control->resets);
  EXPECT_TRUE(old_ends.server_control->resets);
  both_ways(1, 2);
}

// A redial over another way in (another listener) leaves the old
// connection alone.
TEST_F(ConnLivenessNet, AConnectionOverAnotherWayInIsNoRedial) {
  add_node(1, addr(1));
  add_node(2, addr(2));
  auto [first, cut_first] = cut_link(1, 2, udp_ends(40001));
  ASSERT_TRUE(converge());
  auto [second, cut_second] = cut_link(1, 2, udp_ends(40002, 11011));
  run_for(5s);
  EXPECT_EQ(conn_ids(1, 2).size(), 2u);
  EXPECT_EQ(conn_ids(2, 1).size(), 2u);
}

// A quiet, healthy connection costs a few pings a minute: an answered ping
// may call for one probe, but an answered probe calls for nothing more.
TEST_F(ConnLivenessNet, AQuietConnectionIsPingedRarely) {
  add_node(1, addr(1));
  add_node(2, addr(2));
  (void)cut_link(1, 2);
  ASSERT_TRUE(converge());
  run_for(20s);
  const uint64_t before = counter(1, "traffic_control_packets_tx") + counter(2, "traffic_control_packets_tx");
  run_for(60s);
  const uint64_t sent = counter(1, "traffic_control_packets_tx") + counter(2, "traffic_control_packets_tx") - before;
  // Each end pings every 16 to 32 s once settled: the ping, its answer, a
  // probe beside it and the probe's answer. Probes that kept calling for
  // more probes would send some 500 a minute.
  EXPECT_LE(sent, 40u);
}

// A reply answers a call, so it calls for nothing back: 2 calls 1, and 1
// sends 2 a reply or a call of its own at once. 1's liveness watcher probes
// after its call (2 never answers it), not after its reply.
TEST_F(ConnLivenessNet, RepliesCallForNoProbe) {
  struct Case {
    tunnel::PacketType type;
    int min_probes, max_probes;  // from 1, over 10 rounds
  };
  const auto packet = [](uint32_t from, uint32_t to, tunnel::PacketType type) {
    auto p = tunnel::ZCPacket::new_with_payload(std::vector<uint8_t>(16, 7));
    p.fill_peer_manager_hdr(from, to, type);
    return p;
  };
  for (const Case c : {Case{tunnel::PacketType::RpcResp, 0, 2}, Case{tunnel::PacketType::RpcReq, 8, 20}}) {
    SCOPED_TRACE(tunnel::to_string(c.type));
    add_node(1, addr(1));
    add_node(2, addr(2));
    (void)cut_link(1, 2);
    ASSERT_TRUE(converge());
    run_for(20s);
    probes_from[1] = 0;
    for (int i = 0; i < 10; ++i) {
      auto& map1 = nodes.at(1).pm->peer_map();
      auto& map2 = nodes.at(2).pm->peer_map();
      auto call = packet(2, 1, tunnel::PacketType::RpcReq);
      ASSERT_TRUE(tessarin::test::run_until_done(io, map2.send_msg_directly(std::move(call), 1)));
      ASSERT_TRUE(tessarin::test::run_until_done(io, map1.send_msg_directly(packet(1, 2, c.type), 2)));
      run_for(3s);
    }
    EXPECT_GE(probes_from[1].load(), c.min_probes);
    EXPECT_LE(probes_from[1].load(), c.max_probes);
    TearDown();
  }
}

// A node that stops says goodbye: its peer closes its end at once, long
// before any pinger could notice, with or without a secure session.
TEST_F(ConnLivenessNet, AFarewellClosesThePeersEndAtOnce) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure" : "plain");
    add_node(1, addr(1) + (secure ? secure_mode_toml() : ""));
    add_node(2, addr(2) + (secure ? secure_mode_toml() : ""));
    cut_link(1, 2, udp_ends(40001));
    ASSERT_TRUE(converge());
    run_for(2s);
    ASSERT_EQ(conn_ids(2, 1).size(), 1u);

    tessarin::test::start(io, [pm = nodes.at(1).pm]() -> asio::awaitable<void> { co_await pm->say_goodbye(); });
    run_for(50ms, 5ms);
    EXPECT_TRUE(conn_ids(2, 1).empty());
    EXPECT_TRUE(conn_ids(1, 2).empty());
    TearDown();
  }
}

}  // namespace
}  // namespace tessarin::peers::test
