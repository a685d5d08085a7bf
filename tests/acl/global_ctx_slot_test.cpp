// The filter in the node context's slot: built by the context's factory,
// reloaded from the configuration's `acl` section, and stopped with it.
#include <gtest/gtest.h>

#include "acl/filter.h"
#include "node/ctx_fixture.h"

namespace tessarin::acl {
namespace {

using node::testing::CtxFixture;

struct AclSlotTest : CtxFixture {
  node::GlobalCtx::Services acl_services() {
    auto s = services();
    s.make_acl_filter = [this](const boost::asio::any_io_executor& ex) {
      return std::make_shared<AclFilter>(ex, clock);
    };
    return s;
  }
};

TEST_F(AclSlotTest, ContextBuildsReloadsAndStopsTheFilter) {
  auto loader = config::TomlConfigLoader::from_str(R"(
[acl.acl_v1]
[[acl.acl_v1.chains]]
name = "in"
chain_type = 1
enabled = true
default_action = 2
)");
  ASSERT_TRUE(loader) << loader.error().full_text();
  loader->set_computer_name_source([] { return std::string("test-computer"); });
  auto ctx = node::GlobalCtx::create(io.get_executor(), std::move(*loader), acl_services());
  io.poll();
  auto filter = std::dynamic_pointer_cast<AclFilter>(ctx->get_acl_filter());
  ASSERT_TRUE(filter);
  EXPECT_FALSE(filter->enabled());
  filter->reload_rules(ctx->config().get_acl());
  EXPECT_TRUE(filter->enabled());
  EXPECT_EQ(filter->processor()->default_action(ChainType::Inbound), Action::Drop);

  ctx->stop();
  io.poll();
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace tessarin::acl
