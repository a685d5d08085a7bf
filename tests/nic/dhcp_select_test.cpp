#include "nic/dhcp_select.h"

#include <gtest/gtest.h>

namespace tessarin::nic {
namespace {

Ipv4Inet inet(const char* text) { return boost::asio::ip::make_network_v4(text); }
using A = DhcpSelector::Action;

struct PassCase {
  const char* name;
  InetSet used;
  std::optional<const char*> current;
  A want;
  std::optional<const char*> want_new;
};

class Pass : public ::testing::TestWithParam<PassCase> {};

TEST_P(Pass, ChoosesTheFirstFreeAddress) {
  const auto& c = GetParam();
  DhcpSelector s;
  if (c.current) s.moved(inet(*c.current));
  auto d = s.pass(c.used);
  EXPECT_EQ(d.action, c.want);
  if (c.want == A::Move) {
    ASSERT_TRUE(d.new_addr);
    EXPECT_EQ(d.new_addr->to_string(), *c.want_new);
    EXPECT_EQ(d.old_addr.has_value(), c.current.has_value());
  }
}

InetSet set(std::initializer_list<const char*> l) {
  InetSet s;
  for (auto* t : l) s.insert(inet(t));
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pass,
    ::testing::Values(
        PassCase{"nothing_used_takes_default_network", {}, std::nullopt, A::Move, "10.126.126.1/24"},
        PassCase{"skips_taken", set({"10.126.126.1/24", "10.126.126.2/24"}), std::nullopt, A::Move,
                 "10.126.126.3/24"},
        PassCase{"keeps_a_free_current", set({"10.126.126.1/24"}), "10.126.126.9/24", A::Keep, std::nullopt},
        PassCase{"moves_when_taken", set({"10.126.126.1/24", "10.126.126.2/24"}), "10.126.126.2/24", A::Move,
                 "10.126.126.3/24"},
        PassCase{"moves_into_the_peers_network", set({"10.9.0.1/16"}), "10.126.126.2/24", A::Move, "10.9.0.2/16"},
        PassCase{"full_network_conflicts", set({"10.1.1.1/30", "10.1.1.2/30"}), "10.1.1.2/30", A::Conflicted,
                 std::nullopt},
        // One member's odd announcement steers no one: a network too wide or
        // too narrow, or an address that is no host of its network, is left
        // out, and the network most peers share wins.
        PassCase{"slash31_is_no_network_to_join", set({"10.1.1.0/31"}), std::nullopt, A::Move, "10.126.126.1/24"},
        PassCase{"too_wide_a_network_is_ignored", set({"1.0.0.1/1", "10.126.126.2/24"}), std::nullopt, A::Move,
                 "10.126.126.1/24"},
        PassCase{"too_wide_alone_gives_the_default", set({"1.0.0.1/1"}), std::nullopt, A::Move, "10.126.126.1/24"},
        PassCase{"slash8_is_still_taken", set({"10.0.0.5/8"}), std::nullopt, A::Move, "10.0.0.1/8"},
        PassCase{"single_host_is_ignored", set({"10.0.0.5/32", "10.126.126.7/24"}), std::nullopt, A::Move,
                 "10.126.126.1/24"},
        PassCase{"loopback_is_ignored", set({"127.0.0.2/8"}), std::nullopt, A::Move, "10.126.126.1/24"},
        PassCase{"multicast_is_ignored", set({"224.0.0.5/24"}), std::nullopt, A::Move, "10.126.126.1/24"},
        PassCase{"network_address_is_ignored", set({"10.0.0.0/24", "10.5.0.9/24"}), std::nullopt, A::Move,
                 "10.5.0.1/24"},
        PassCase{"most_shared_network_wins", set({"10.0.0.9/24", "10.1.0.2/24", "10.1.0.3/24"}), std::nullopt,
                 A::Move, "10.1.0.1/24"},
        PassCase{"equal_votes_take_the_smallest", set({"10.1.0.2/24", "10.0.0.9/24"}), std::nullopt, A::Move,
                 "10.0.0.1/24"},
        PassCase{"keeps_current_in_the_shared_network", set({"10.0.0.9/24", "10.1.0.2/24", "10.1.0.3/24"}),
                 "10.1.0.7/24", A::Keep, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DhcpSelector, AfterAFailedMoveTheNextPassBuildsAgain) {
  DhcpSelector s;
  const auto used = set({"10.126.126.1/24"});
  auto d = s.pass(used);
  ASSERT_EQ(d.action, A::Move);
  s.moved(*d.new_addr);
  EXPECT_EQ(s.pass(used).action, A::Keep);
  // The adapter could not be built at the new address: forgetting it makes
  // the next pass try again instead of keeping an address with no adapter.
  s.reset();
  d = s.pass(used);
  EXPECT_EQ(d.action, A::Move);
  EXPECT_EQ(d.new_addr->to_string(), "10.126.126.2/24");
}

TEST(DhcpSelector, FirstFreeNeverPicksNetworkOrBroadcast) {
  EXPECT_EQ(first_free_address(inet("10.0.0.0/30"), {})->to_string(), "10.0.0.1/30");
  EXPECT_EQ(first_free_address(inet("10.0.0.0/30"), set({"10.0.0.1/30"}))->to_string(), "10.0.0.2/30");
  EXPECT_FALSE(first_free_address(inet("10.0.0.0/30"), set({"10.0.0.1/30", "10.0.0.2/30"})));
  EXPECT_FALSE(first_free_address(inet("10.0.0.7/32"), {}));
}

}  // namespace
}  // namespace tessarin::nic
