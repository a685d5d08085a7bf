// A node run by the launcher with these services in its slot, called the way
// the node program calls it: by name, on a runtime of the caller's own.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "api/node_calls.h"
#include "api/services.h"
#include "node/ctx_fixture.h"
#include "support/co_run.h"

namespace tessarin::api {
namespace {

launcher::LauncherOptions quiet_options() {
  launcher::LauncherOptions o;
  o.instance.services.local_addr_source = std::make_shared<node::testing::EmptyAddrSource>();
  o.instance.services.make_stun_collector = [] { return std::make_shared<node::IdleStunInfoCollector>(); };
  return launcher_options(std::move(o));
}

Result<std::string> call(launcher::NetworkInstance& node, std::string method, std::string params = "{}") {
  auto v = proto::parse_structured(params);
  EXPECT_TRUE(v);
  return test::co_run(call_node(node, {}, std::move(method), std::move(*v)));
}

TEST(LauncherApi, RunsAnswersAndFailsOnceStopped) {
  auto config = config::TomlConfigLoader::from_str(
      "listeners = []\n[network_identity]\nnetwork_name = \"n\"\nnetwork_secret = \"launcher-secret\"\n"
      "[flags]\nno_tun = true\n");
  ASSERT_TRUE(config);
  launcher::NetworkInstance node(std::move(*config), quiet_options());
  auto before = call(node, "running_info");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().full_text(), launcher::kNotStartedText);

  node.start();
  Result<std::string> info = make_error("");
  for (;;) {
    info = call(node, "running_info");
    if (info || info.error().full_text() != launcher::kNoApiText || !node.is_running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(info) << info.error().full_text();
  auto j = nlohmann::ordered_json::parse(*info);
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["my_node_info"]["version"], "2.6.4");
  EXPECT_FALSE(j["my_node_info"]["listeners"].empty());  // the ring listener
  auto cfg = call(node, "GetConfig");
  ASSERT_TRUE(cfg) << cfg.error().full_text();
  EXPECT_EQ(cfg->find("launcher-secret"), std::string::npos) << *cfg;
  EXPECT_EQ(info->find("launcher-secret"), std::string::npos) << *info;

  auto services = services_of(node);
  ASSERT_TRUE(services);
  node.stop();
  EXPECT_FALSE(node.is_running());
  node.stop();
  // The slot keeps the services; their calls fail, and at once.
  EXPECT_EQ(call(node, "list_peer").error().full_text(),
            "Execution error: tessarin::peers::peer_manager::PeerManager not available");
  EXPECT_EQ(call(node, "running_info").error().full_text(),
            "Execution error: tessarin::peers::peer_manager::PeerManager not available");
  auto typed = test::co_run((*services)->get_stats_service().get_stats({}, {}));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().to_string(), "Execution error: tessarin::common::global_ctx::GlobalCtx not available");
}

}  // namespace
}  // namespace tessarin::api
