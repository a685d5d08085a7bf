// An instance on a single-threaded io_context: a fake clock, no interfaces,
// no STUN, the real ACL filter; every test's node is stopped at the end.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "instance/instance.h"
#include "node/ctx_fixture.h"
#include "support/co_run.h"

namespace tessarin::instance::testing {

// Keeps the connector URLs without dialling anything.
class RecordingConnectors final : public ConnectorSeam {
 public:
  boost::asio::awaitable<Result<void>> add_connector_by_url(const Url& url) override {
    add_connector(url);
    co_return Result<void>{};
  }
  void add_connector(const Url& url) override { urls_.insert(url.str()); }
  boost::asio::awaitable<Result<void>> remove_connector(const Url& url) override {
    if (urls_.erase(url.str()) == 0) co_return make_error("Not found");
    co_return Result<void>{};
  }
  boost::asio::awaitable<std::vector<ConnectorState>> list_connectors() override {
    std::vector<ConnectorState> out;
    for (const auto& u : urls_) out.push_back({*Url::parse(u), "Connecting"});
    co_return out;
  }
  void stop() override {}

 private:
  std::set<std::string> urls_;
};

struct InstanceFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<Instance> inst;

  InstanceOptions options() {
    InstanceOptions o;
    o.services.clock = clock;
    o.services.local_addr_source = std::make_shared<node::testing::EmptyAddrSource>();
    o.services.make_stun_collector = [] { return std::make_shared<node::IdleStunInfoCollector>(); };
    o.seams.connectors = [](const auto&, const auto&, const auto&) { return std::make_shared<RecordingConnectors>(); };
    return o;
  }

  Result<std::shared_ptr<Instance>> create(const std::string& toml) {
    auto loader = config::TomlConfigLoader::from_str(toml);
    if (!loader) return std::unexpected(loader.error());
    loader->set_computer_name_source([] { return std::string("test-computer"); });
    return Instance::create(io.get_executor(), std::move(*loader), options());
  }

  // Builds and runs; the run's outcome.
  Result<void> start(const std::string& toml) {
    auto made = create(toml);
    if (!made) return std::unexpected(made.error());
    inst = *made;
    return test::run_until_done(io, inst->run());
  }

  void TearDown() override {
    if (inst) inst->stop();
    inst.reset();
    test::drain(io);
  }
};

}  // namespace tessarin::instance::testing
