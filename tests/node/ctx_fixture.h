// A node context on a single-threaded io_context and a fake clock, with test
// doubles for the services it holds.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "async/task_set.h"
#include "node/global_ctx.h"

namespace tessarin::node::testing {

// No interfaces, no routes: discovery finds nothing and touches no OS state.
class EmptyAddrSource final : public LocalAddrSource {
 public:
  Result<std::vector<Adapter>> list_adapters(const std::optional<std::string>&) override { return {}; }
  std::optional<boost::asio::ip::address> outgoing_addr(const boost::asio::ip::udp::endpoint&) override {
    return std::nullopt;
  }
};

// Runs a cache upkeep every 30 s on the node's runtime, as the real filter does.
class TickingAclFilter final : public AclFilter {
 public:
  TickingAclFilter(const boost::asio::any_io_executor& ex, std::shared_ptr<async::Clock> clock)
      : tasks_(ex), ticks_(std::make_shared<int>(0)) {
    tasks_.spawn(tick(clock, ticks_), "acl_cache_cleanup");
  }
  void stop() override { tasks_.stop(); }
  int ticks() const { return *ticks_; }

 private:
  static boost::asio::awaitable<void> tick(std::shared_ptr<async::Clock> clock, std::shared_ptr<int> ticks) {
    for (;;) {
      co_await clock->sleep_for(std::chrono::seconds(30));
      ++*ticks;
    }
  }
  async::TaskSet tasks_;
  std::shared_ptr<int> ticks_;
};

struct CtxFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<IdleStunInfoCollector> stun = std::make_shared<IdleStunInfoCollector>();
  std::shared_ptr<TickingAclFilter> acl;

  GlobalCtx::Services services() {
    GlobalCtx::Services s;
    s.clock = clock;
    s.local_addr_source = std::make_shared<EmptyAddrSource>();
    s.make_stun_collector = [this] { return stun; };
    s.make_acl_filter = [this](const boost::asio::any_io_executor& ex) {
      acl = std::make_shared<TickingAclFilter>(ex, clock);
      return acl;
    };
    return s;
  }

  std::shared_ptr<GlobalCtx> make_ctx(std::string_view toml = "") {
    auto loader = config::TomlConfigLoader::from_str(toml);
    if (!loader) ADD_FAILURE() << loader.error().full_text();
    loader->set_computer_name_source([] { return std::string("test-computer"); });
    return GlobalCtx::create(io.get_executor(), std::move(*loader), services());
  }
};

}  // namespace tessarin::node::testing
