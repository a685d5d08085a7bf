// Building and starting an instance: refused configurations, the start
// errors with their texts, and what a start reports.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "instance/instance.h"
#include "instance_fixture.h"

namespace tessarin::instance {
namespace {

using testing::InstanceFixture;

constexpr const char* kQuiet = "listeners = []\n[network_identity]\nnetwork_name = \"n\"\nnetwork_secret = \"s\"\n";

struct InstanceTest : InstanceFixture {};

TEST_F(InstanceTest, CompressionAlgorithmMustBeKnown) {
  struct Case {
    int algo;
    bool ok;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, false}, Case{7, false}}) {
    SCOPED_TRACE(c.algo);
    auto made = create(std::string(kQuiet) + "[flags]\ndata_compress_algo = " + std::to_string(c.algo) + "\n");
    if (c.ok) {
      ASSERT_TRUE(made) << made.error().full_text();
      (*made)->stop();
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().text(), kBadCompressText);
    }
  }
}

TEST_F(InstanceTest, SameConfigurationSameIdFreshPeerId) {
  auto loader = config::TomlConfigLoader::from_str(kQuiet);
  ASSERT_TRUE(loader);
  auto a = Instance::create(io.get_executor(), *loader, options());
  auto b = Instance::create(io.get_executor(), *loader, options());
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->id(), (*b)->id());
  EXPECT_NE((*a)->my_peer_id(), (*b)->my_peer_id());
  (*a)->stop();
  (*b)->stop();
}

TEST_F(InstanceTest, NetworkOutsideRelayWhitelistAvoidsRelayData) {
  for (auto [list, avoid] : {std::pair{"*", false}, std::pair{"other-* x?", true}, std::pair{"n", false}}) {
    SCOPED_TRACE(list);
    auto made = create(std::string(kQuiet) + "[flags]\nrelay_network_whitelist = \"" + list + "\"\n");
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->global_ctx()->get_feature_flags().avoid_relay_data, avoid);
    (*made)->stop();
  }
}

TEST_F(InstanceTest, ProviderRoleIsRefusedBeforeAnyListener) {
  auto r = start(std::string("ipv6_public_addr_provider = true\nlisteners = [\"tcp://127.0.0.1:0\"]\n") +
                 "[network_identity]\nnetwork_name = \"n\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kProviderText);
  EXPECT_TRUE(inst->global_ctx()->get_running_listeners().empty());
}

// A configured rule that would match less than it names never runs.
TEST_F(InstanceTest, AclRuleWithAnEntryThatCannotBeTakenFailsTheStart) {
  auto r = start(std::string(kQuiet) +
                 "[acl.acl_v1]\n[[acl.acl_v1.chains]]\nname = \"inbound\"\nchain_type = 1\nenabled = true\n"
                 "default_action = 1\n[[acl.acl_v1.chains.rules]]\nname = \"no_db\"\nenabled = true\naction = 2\n"
                 "source_ips = [\"10.0.0.2/24\"]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "ACL rule `no_db` of chain `inbound`: source_ips entry \"10.0.0.2/24\" is refused: host bits are set "
            "beyond the prefix (the network is 10.0.0.0/24)");
}

TEST_F(InstanceTest, TakenPortFailsTheStartWithItsUrl) {
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  auto r = start("listeners = [\"" + url + "\"]\n[network_identity]\nnetwork_name = \"n\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to listen on " + url);
}

TEST_F(InstanceTest, UnsupportedListenerIsReportedAndTheStartGoesOn) {
  auto made = create("listeners = [\"xyz://0.0.0.0:1\"]\n[network_identity]\nnetwork_name = \"n\"\n");
  ASSERT_TRUE(made);
  inst = *made;
  auto rx = inst->global_ctx()->subscribe();
  auto r = test::run_until_done(io, inst->run());
  ASSERT_TRUE(r) << r.error().full_text();
  bool reported = false;
  for (auto e = rx.try_recv(); e; e = rx.try_recv()) {
    if (auto* failed = std::get_if<node::event::ListenerAddFailed>(&*e)) {
      reported = true;
      EXPECT_EQ(failed->text, "failed to get listener by url: xyz://0.0.0.0:1, maybe not supported");
    }
  }
  EXPECT_TRUE(reported);
  // The ring listener is there regardless.
  ASSERT_FALSE(inst->global_ctx()->get_running_listeners().empty());
  EXPECT_EQ(inst->global_ctx()->get_running_listeners().front().scheme(), "ring");
}

TEST_F(InstanceTest, StopEndsEveryTaskAndIsIdempotent) {
  ASSERT_TRUE(start(kQuiet));
  test::run_until_done(io, inst->clear_resources());
  inst->stop();
  inst->stop();
  std::weak_ptr<Instance> weak = inst;
  inst.reset();
  test::drain(io);
  // No task of the node keeps it alive.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tessarin::instance
