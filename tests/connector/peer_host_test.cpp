// What the connectors learn from the node's peer manager: a relay of another
// network that this node is connected to counts as directly connected, so
// the direct connector does not keep dialling it.
#include "connector/peer_host.h"

#include <gtest/gtest.h>

#include "peers/foreign_net.h"

namespace tessarin::connector {
namespace {

using peers::test::identity_toml;

class PeerHostTest : public peers::test::ForeignNet {};

TEST_F(PeerHostTest, ARelayOfAnotherNetworkIsDirectlyConnected) {
  add_node(1, identity_toml("relaynet", "relay-secret") + "[flags]\nrelay_network_whitelist = \"veh\"\n");
  add_node(10, identity_toml("veh", "veh-secret"));
  add_node(11, identity_toml("veh", "veh-secret"));
  ASSERT_TRUE(link(10, 1));
  ASSERT_TRUE(link(11, 10));
  // The relay as the member knows it: under the id it has in "veh".
  const auto relays = nodes.at(10).client->list_peers();
  ASSERT_EQ(relays.size(), 1u);
  const PeerManagerHost host(nodes.at(10).pm, {});
  struct Case {
    uint32_t peer;
    bool direct;
  };
  for (const auto& c : {Case{relays[0], true}, Case{11, true}, Case{12, false}})
    EXPECT_EQ(host.has_direct_conn(c.peer), c.direct) << c.peer;
}

}  // namespace
}  // namespace tessarin::connector
