// Secure-mode members sign their own route records: a member that re-issues
// another's record cannot take over its address, while whole peer managers
// exchange records and data over ring tunnels with real handshakes.
#include "crypto/base64.h"
#include "peers/hub_net.h"
#include "route/record_signature.h"
#include "rpc/stub.h"

namespace tessarin::route::test {
namespace {

using namespace std::chrono_literals;
using peers::test::body_of;
using peers::test::HubNet;
using peers::test::ip_packet;
namespace ppb = pb::peer_rpc;

struct StaticKey {
  crypto::SecretKey32 priv;
  std::vector<std::uint8_t> pub;

  std::string toml() const {
    return "[secure_mode]\nenabled = true\nlocal_private_key = \"" + crypto::base64_encode(priv.span()) +
           "\"\nlocal_public_key = \"" + crypto::base64_encode(pub) + "\"\n";
  }
};
StaticKey static_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  b.fill(seed);
  StaticKey k{crypto::SecretKey32(b), {}};
  const auto pub = crypto::x25519_public(k.priv);
  k.pub.assign(pub.begin(), pub.end());
  return k;
}

class SignedRecords : public HubNet {
 protected:
  // A packet for 10.1.2.2 sent by node 1; which nodes' adapters got it.
  std::vector<std::uint32_t> deliver_to_victim(std::string_view body) {
    auto sent = tessarin::test::run_until_done(
        io, nodes.at(1).pm->send_msg_by_ip(ip_packet("10.1.2.1", "10.1.2.2", body),
                                           asio::ip::make_address("10.1.2.2"), true));
    rpc::test::settle(io);
    std::vector<std::uint32_t> got;
    for (std::uint32_t id : {2u, 3u})
      for (const auto& p : take_nic(id))
        if (body_of(p) == body) got.push_back(id);
    return got;
  }
};

TEST_F(SignedRecords, MemberReissuingAnothersRecordCannotTakeItsAddress) {
  // 2 (victim) - 1 - 3 (intruder). The intruder is configured with the
  // victim's address too; while both records claim it the lower id keeps it.
  const auto k1 = static_key(11), k2 = static_key(12), k3 = static_key(13);
  add_node(1, "ipv4 = \"10.1.2.1/24\"\n" + k1.toml());
  add_node(2, "ipv4 = \"10.1.2.2/24\"\n" + k2.toml());
  add_node(3, "ipv4 = \"10.1.2.2/24\"\n" + k3.toml());
  link(1, 2);
  link(3, 1);
  ASSERT_TRUE(converge());
  run_for(3s);
  auto& r1 = *nodes.at(1).route;
  ASSERT_EQ(r1.get_peer_id_by_ipv4(asio::ip::make_address_v4("10.1.2.2")), 2u);
  const auto victim = r1.get_peer_info(2);
  ASSERT_TRUE(victim);
  EXPECT_EQ(victim->noise_static_pubkey, k2.pub);
  EXPECT_TRUE(record_signed_by_its_key(*victim));
  // Relayed through 1, the victim's record reaches 3 signed.
  const auto at3 = nodes.at(3).route->get_peer_info(2);
  ASSERT_TRUE(at3);
  EXPECT_TRUE(record_signed_by_its_key(*at3));
  ASSERT_EQ(deliver_to_victim("before"), std::vector<std::uint32_t>{2});

  // The intruder re-issues the victim's record: newer, without the address,
  // signed with its own key.
  auto forged = *victim;
  forged.version += 100;
  forged.ipv4_addr.reset();
  forged.noise_static_pubkey = k3.pub;
  sign_own_record(forged, k3.priv);
  ASSERT_TRUE(record_signed_by_its_key(forged));
  ppb::SyncRouteInfoRequest req;
  req.my_peer_id = 3;
  req.my_session_id = 777;
  req.is_initiator = true;
  req.peer_infos.emplace().items = {forged};
  using Svc = ppb::OspfRouteRpc;
  rpc::ServiceClient<Svc> client(nodes.at(3).pm->rpc_manager().stub(1, "net"));
  auto resp = tessarin::test::run_until_done(io, client.call<Svc::SyncRouteInfo>(rpc::BaseController{}, req));
  ASSERT_TRUE(resp) << resp.error().to_string();
  run_for(3s);

  const auto held = r1.get_peer_info(2);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->version, victim->version);
  EXPECT_EQ(held->noise_static_pubkey, k2.pub);
  EXPECT_EQ(r1.records_refused(RecordRefusal::KeyMismatch), 1u);
  EXPECT_EQ(deliver_to_victim("after the forgery"), std::vector<std::uint32_t>{2});

  // Long after the intruder left, the victim is still reached.
  nodes.at(1).pm->peer_map().close_peer(3);
  run_for(90s, 500ms);
  EXPECT_EQ(deliver_to_victim("90 s later"), std::vector<std::uint32_t>{2});
}

}  // namespace
}  // namespace tessarin::route::test
