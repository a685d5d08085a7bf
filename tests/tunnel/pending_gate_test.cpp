#include "tunnel/pending_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessarin::tunnel {
namespace {

using boost::asio::ip::make_address;

// Which senders share a source's slots: an IPv4 address (also when it comes
// mapped into IPv6 through a dual-stack socket), or an IPv6 /64.
TEST(PendingGate, SourcesShareTheirSlots) {
  struct Case {
    const char* name;
    std::vector<const char*> admitted;  // take the source's two slots
    const char* next;
    bool next_admitted;
  };
  const Case cases[] = {
      {"same IPv4 address", {"192.0.2.1", "192.0.2.1"}, "192.0.2.1", false},
      {"another IPv4 address", {"192.0.2.1", "192.0.2.1"}, "192.0.2.2", true},
      {"IPv4 mapped into IPv6", {"192.0.2.1", "::ffff:192.0.2.1"}, "192.0.2.1", false},
      {"one IPv6 /64", {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9"}, "2001:db8:1:2:abcd::5", false},
      {"another IPv6 /64", {"2001:db8:1:2::1", "2001:db8:1:2::2"}, "2001:db8:1:3::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<PendingGate>(PendingLimits{.max_pending = 100, .max_pending_per_source = 2});
    std::vector<PendingGate::Slot> held;
    for (const char* a : c.admitted) {
      auto slot = gate->admit(make_address(a));
      ASSERT_TRUE(slot);
      held.push_back(std::move(*slot));
    }
    EXPECT_EQ(gate->admit(make_address(c.next)).has_value(), c.next_admitted);
    EXPECT_EQ(gate->drops().get(PendingDrop::OverSourceShare), c.next_admitted ? 0u : 1u);
  }
}

// A slot given back makes room again, in total and for its source; in-process
// tunnels (no address) count in the total only.
TEST(PendingGate, DroppedSlotsMakeRoom) {
  auto gate = std::make_shared<PendingGate>(PendingLimits{.max_pending = 2, .max_pending_per_source = 1});
  auto a = gate->admit(make_address("192.0.2.1"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(gate->admit(make_address("192.0.2.1")));
  auto ring = gate->admit(std::nullopt);
  ASSERT_TRUE(ring);
  EXPECT_FALSE(gate->admit(make_address("192.0.2.9")));
  EXPECT_EQ(gate->pending(), 2u);
  a.reset();
  EXPECT_EQ(gate->pending(), 1u);
  EXPECT_TRUE(gate->admit(make_address("192.0.2.1")));  // dropped again at once
  EXPECT_EQ(gate->pending(), 1u);
  EXPECT_EQ(gate->drops().get(PendingDrop::OverSourceShare), 1u);
  EXPECT_EQ(gate->drops().get(PendingDrop::OverCap), 1u);
}

}  // namespace
}  // namespace tessarin::tunnel
