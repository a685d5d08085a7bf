// Traffic of a public IPv6 lease through the packet hub: node 1 leases from
// node 2; node 3 is an ordinary peer of node 1.
#include <gtest/gtest.h>

#include "hub_net.h"
#include "route/ipv6_lease_server.h"
#include "route/lease_provider.h"

namespace tessarin::peers::test {
namespace {

namespace ip = boost::asio::ip;

// An IPv6/UDP packet from `src` to `dst` carrying `body`.
tunnel::ZCPacket ip6_packet(const std::string& src, const std::string& dst, std::string_view body = "hello") {
  std::vector<uint8_t> pkt(48 + body.size(), 0);
  pkt[0] = 0x60;
  store_u16_be(pkt.data() + 4, static_cast<uint16_t>(8 + body.size()));
  pkt[6] = 17;
  pkt[7] = 64;
  const auto s = ip::make_address_v6(src).to_bytes(), d = ip::make_address_v6(dst).to_bytes();
  std::copy(s.begin(), s.end(), pkt.begin() + 8);
  std::copy(d.begin(), d.end(), pkt.begin() + 24);
  std::copy(body.begin(), body.end(), pkt.begin() + 48);
  return tunnel::ZCPacket::new_with_payload(pkt);
}

class HubPublicIpv6 : public HubNet {
 protected:
  void SetUp() override {
    add_node(1, "ipv6_public_addr_auto = true\n");
    auto& p = add_node(2);
    add_node(3);
    provider->clock = clock;
    auto registry = p.pm->rpc_manager().rpc_registry();
    registry->unregister(route::ipv6_lease_service_key("net"));
    registry->register_service(rpc::make_service_server<route::test::fake::Lease>(
                                   std::make_shared<route::test::fake::ProviderImpl>(
                                       route::test::fake::ProviderImpl{provider})),
                               "net");
    p.ctx->set_ipv6_public_addr_provider_feature(true);
    p.ctx->set_ipv6_public_addr_prefix(ip::make_network_v6("2001:db8:1::/64"));
    link(1, 2);
    link(1, 3);
    ASSERT_TRUE(converge());
    run_for(15s, 500ms);  // lease passes, then the lease record spreads
    ASSERT_EQ(nodes.at(1).route->get_public_ipv6_provider_peer_id(), 2u);
  }

  size_t delivered(uint32_t from, const std::string& src, const std::string& dst, uint32_t to) {
    auto r = tessarin::test::run_until_done(
        io, nodes.at(from).pm->send_msg_by_ip(ip6_packet(src, dst), ip::make_address(dst), false));
    EXPECT_TRUE(r) << r.error().to_string();
    rpc::test::settle(io);
    return take_nic(to).size();
  }

  std::shared_ptr<route::test::fake::Provider> provider = std::make_shared<route::test::fake::Provider>();
};

TEST_F(HubPublicIpv6, LeaseHolderReachesTheOutsideThroughItsProviderAndHearsBack) {
  const std::string lease = "2001:db8:1::1", outside = "2001:db8:ffff::9";
  struct Case {
    const char* name;
    uint32_t from;
    std::string src, dst;
    uint32_t to;
    size_t want;
  } cases[] = {
      {"outside destination goes to the provider", 1, lease, outside, 2, 1},
      {"link-local destination goes nowhere", 1, lease, "fe80::9", 2, 0},
      {"the provider's reply from outside is taken", 2, outside, lease, 1, 1},
      {"another peer cannot speak for the outside", 3, outside, lease, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delivered(c.from, c.src, c.dst, c.to), c.want);
  }
}

}  // namespace
}  // namespace tessarin::peers::test
