// A direct connection notices when its secure session stopped opening the
// peer's packets, even on an idle link, and the next handshake agrees on a
// fresh key instead of joining the broken one.
#include "hub_net.h"

#include "peers/foreign_net.h"
#include "peers/session/secure_codec.h"

namespace tessarin::peers::test {
namespace {

std::string node_toml(uint32_t id) {
  return "ipv4 = \"10.1.2." + std::to_string(id) + "/24\"\n" + secure_mode_toml();
}

class SessionLiveness : public HubNet {
 protected:
  std::shared_ptr<PeerSession> session(uint32_t at, uint32_t peer) { return nodes.at(at).sessions->get({peer, "net"}); }

  // Whether what `from` seals for `to` opens at `to`.
  bool opens(uint32_t from, uint32_t to) {
    auto s = session(from, to);
    auto r = session(to, from);
    if (!s || !r || !s->dg().usable() || !r->dg().usable()) return false;
    auto p = ip_packet("10.1.2." + std::to_string(from), "10.1.2." + std::to_string(to));
    p.fill_peer_manager_hdr(from, to, tunnel::PacketType::Data);
    if (!secure_encrypt(s->dg(), from, to, p)) return false;
    return secure_decrypt(r->dg(), from, to, p).has_value();
  }

  size_t conns(uint32_t at, uint32_t peer) {
    auto list = nodes.at(at).pm->peer_map().list_peer_conns(peer);
    return list ? list->size() : 0;
  }

  bool delivers(uint32_t from, uint32_t to) {
    const auto dst = "10.1.2." + std::to_string(to);
    auto sent = tessarin::test::run_until_done(
        io, nodes.at(from).pm->send_msg_by_ip(ip_packet("10.1.2." + std::to_string(from), dst),
                                              asio::ip::make_address(dst), false));
    return sent && take_nic(to).size() == 1;
  }
};

// Each way of breaking an idle pair's session: the side that moved on holds
// a key the other never got, so one direction (or both) stops opening.
TEST_F(SessionLiveness, AnIdleSessionThatStopsOpeningHealsByTheNextHandshake) {
  struct Case {
    const char* name;
    uint32_t moved;  // the side that installed a key its peer lacks
  };
  for (const Case c : {Case{"the dialled side moved on", 2}, Case{"the dialler moved on", 1}}) {
    SCOPED_TRACE(c.name);
    add_node(1, node_toml(1));
    add_node(2, node_toml(2));
    link(1, 2);
    ASSERT_TRUE(converge());
    run_for(120s, 100ms);  // settled and quiet: pings are 16-32 s apart
    ASSERT_TRUE(opens(1, 2) && opens(2, 1));
    ASSERT_TRUE(delivers(1, 2));

    auto& dg = session(c.moved, 3 - c.moved)->dg();
    dg.install(dg.generation(), crypto::SecretKey32::random(), dg.max_epoch() + 1);
    run_for(10s, 100ms);  // the old key stops opening after 5 s
    ASSERT_FALSE(opens(c.moved, 3 - c.moved));

    // Found within the liveness bound: the next ping (at most 32 s away, or
    // at once once a packet did not open) and five lost ones.
    run_for(45s, 100ms);
    EXPECT_EQ(conns(1, 2), 0u);
    EXPECT_EQ(conns(2, 1), 0u);
    const bool one_gave_up = !session(1, 2)->dg().usable() || !session(2, 1)->dg().usable();
    EXPECT_TRUE(one_gave_up);

    // The dialler redials; the handshake agrees on a fresh key.
    link(1, 2);
    ASSERT_TRUE(converge());
    EXPECT_TRUE(opens(1, 2));
    EXPECT_TRUE(opens(2, 1));
    EXPECT_TRUE(delivers(1, 2));
    EXPECT_TRUE(delivers(2, 1));
    TearDown();
  }
}

}  // namespace
}  // namespace tessarin::peers::test
