// The adapter's nftables table inside a namespace that the test creates.
// Needs root and the nft program.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/firewall.h"
#include "support/netns.h"

namespace tessarin::platform {
namespace {

namespace ip = boost::asio::ip;

TEST(FirewallNetns, TableIsReplacedAndRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (test::sh("nft --version") != 0) GTEST_SKIP() << "needs nft";
  test::TestNetns ns(fmt::format("tsn-nft-{}", getpid()));
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(test::sh(ns.ip() + "link add d0 type veth peer name d1"), 0);
  auto fw = make_firewall();
  const std::string table = "inet " + firewall_table_name("d0");
  ASSERT_TRUE(ns.run_inside([&] {
    ASSERT_TRUE(fw->apply({"d0", {ip::make_network_v4("10.0.5.20/24")}, {}}));
    // Applying again replaces the table instead of adding a second rule set.
    auto r = fw->apply({"d0", {ip::make_network_v4("10.0.5.20/24"), ip::make_network_v4("192.168.7.0/24")}, {}});
    ASSERT_TRUE(r) << r.error().full_text();
  }));
  const std::string listed = ns.capture("nft list table " + table);
  EXPECT_NE(listed.find("iifname \"d0\" ip saddr { 10.0.5.0/24, 192.168.7.0/24 } accept"), std::string::npos)
      << listed;
  EXPECT_EQ(listed.find("ip saddr 10.0.5.0/24 accept"), std::string::npos) << listed;
  ASSERT_TRUE(ns.run_inside([&] {
    ASSERT_TRUE(fw->remove("d0"));
    ASSERT_TRUE(fw->remove("d0"));  // a missing table is no error
  }));
  EXPECT_NE(ns.capture("nft list table " + table).find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::platform
