// A send that was tried and failed, as the node's hub and every hosted
// network's loop count it: the failures the relay map and the peer map
// return (a full queue, the queue behind a handshake, no next hop, no
// connection left) each land in one drop reason, whichever path produced
// them; other failures are not drops.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "peers/hub/hub_drops.h"
#include "peers/relay/relay_peer_map.h"

namespace tessarin::peers {
namespace {

TEST(SendDrop, EveryFailureThatDropsIsCountedByItsReason) {
  struct Case {
    const char* name;
    CoreError failure;
    size_t packets;
    std::optional<HubDrop> counted;
  };
  const std::vector<Case> cases = {
      {"neighbour's queue full", next_hop_full(), 1, HubDrop::NextHopFull},
      {"a run into a full neighbour", next_hop_full(), 3, HubDrop::NextHopFull},
      {"session: the next hop's queue full", relay_send_error(next_hop_full().to_error()), 1, HubDrop::NextHopFull},
      {"session: the queue behind the handshake full",
       relay_send_error(Error(kHandshakeQueueFull, "handshake queue full")), 1, HubDrop::HandshakeQueueFull},
      {"session: no next hop", relay_send_error(Error(kRelayNoNextHop, "next hop not found in route for peer 9")), 1,
       HubDrop::NoRoute},
      {"neighbour gone", {CoreErrorKind::RouteError, "no connected dst_peer_id: 7"}, 1, HubDrop::NoRoute},
      {"a run to a neighbour without a connection", {CoreErrorKind::PeerNoConnectionError, "7"}, 4,
       HubDrop::NoRoute},
      {"session: a sealing failure", relay_send_error(Error("secure encrypt failed")), 1, std::nullopt},
      {"the node stopping", CoreError::anyhow("send msg to self failed: channel closed"), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubDrops drops;
    drops.add_failed(c.failure, c.packets);
    for (size_t i = 0; i < kHubDropCount; ++i) {
      EXPECT_EQ(drops.get(HubDrop(i)), c.counted == HubDrop(i) ? c.packets : 0u) << to_string(HubDrop(i));
    }
  }
  // The error texts stay what the relay map said.
  EXPECT_EQ(relay_send_error(Error(kRelayNoNextHop, "next hop not found in direct peer map: 7")).value(),
            "next hop not found in direct peer map: 7");
}

}  // namespace
}  // namespace tessarin::peers
