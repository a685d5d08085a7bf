// Two nodes in one process on one fake clock: "guarded" (10.144.0.1) listens
// on its ring only, "other" (10.144.0.2) dials it; SetUp returns once each
// holds the other's route. Both have adapters in memory, so a test sees what
// the data path delivers to a node's host, and fake interface configurers,
// so it sees the routes a node installs. A fixture derives from it to add
// per-node state (the Node parameter) and hooks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/toml_config_loader.h"
#include "instance/instance.h"
#include "nic/fakes.h"
#include "node/ctx_fixture.h"
#include "platform/registry.h"
#include "rpc/util.h"
#include "support/co_run.h"
#include "tunnel/ring.h"

namespace tessarin::test {

struct InstanceNode {
  std::shared_ptr<nic::test::MemoryAdapter> adapter = std::make_shared<nic::test::MemoryAdapter>();
  std::shared_ptr<nic::test::FakeIfConfigurer> if_config = std::make_shared<nic::test::FakeIfConfigurer>();
  std::shared_ptr<instance::Instance> inst;
};

template <class Node = InstanceNode>
struct InstancePair : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  Node guarded, other;
  // Configuration lines of each node besides its ring peer; a derived
  // fixture may change them before SetUp.
  std::string guarded_config = "ipv4 = \"10.144.0.1/24\"";
  std::string other_config = "ipv4 = \"10.144.0.2/24\"";
  std::string network = "fleet";
  std::string secret = "fleet-secret";

  // Hooks: more options for a node, and what to set up once it runs.
  virtual void adjust(instance::InstanceOptions&) {}
  virtual void started(Node&) {}

  instance::InstanceOptions options(const Node& n) {
    auto adapter = n.adapter;
    instance::InstanceOptions o;
    o.services.clock = clock;
    o.services.local_addr_source = std::make_shared<node::testing::EmptyAddrSource>();
    o.services.make_stun_collector = [] { return std::make_shared<node::IdleStunInfoCollector>(); };
    nic::PlatformServices p;
    p.open_tun = [adapter](boost::asio::any_io_executor, const platform::TunDeviceConfig& c)
        -> Result<std::unique_ptr<platform::TunDevice>> {
      return std::make_unique<nic::test::MemoryTun>(adapter, c.name);
    };
    p.interface_addresses = [] { return Result<std::vector<IfAddr>>{}; };
    p.if_config = n.if_config;
    p.registry = platform::make_network_registry();
    o.platform = std::move(p);
    adjust(o);
    return o;
  }

  void start(Node& n, const std::string& extra) { start(n, extra, network, secret); }
  void start(Node& n, const std::string& extra, const std::string& network_name, std::string_view network_secret) {
    auto loader = config::TomlConfigLoader::from_str("listeners = []\nstun_servers = []\nstun_servers_v6 = []\n" +
                                                     extra + "\n[network_identity]\nnetwork_name = \"" +
                                                     network_name + "\"\nnetwork_secret = \"" +
                                                     std::string(network_secret) + "\"\n");
    ASSERT_TRUE(loader) << loader.error().full_text();
    loader->set_computer_name_source([] { return std::string("test-computer"); });
    auto made = instance::Instance::create(io.get_executor(), std::move(*loader), options(n));
    ASSERT_TRUE(made) << made.error().full_text();
    n.inst = *made;
    auto r = run_until_done(io, n.inst->run());
    ASSERT_TRUE(r) << r.error().full_text();
    started(n);
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start(guarded, guarded_config));
    ASSERT_NO_FATAL_FAILURE(start(other, other_config + "\n[[peer]]\nuri = \"ring://" +
                                             tunnel::ring_id_text(guarded.inst->id()) + "\""));
    // Each side learns the other's address through route sync.
    const auto a = boost::asio::ip::make_address_v4("10.144.0.1");
    const auto b = boost::asio::ip::make_address_v4("10.144.0.2");
    for (int i = 0; i < 600 && !(other.inst->route()->get_peer_id_by_ipv4(a) &&
                                 guarded.inst->route()->get_peer_id_by_ipv4(b));
         ++i) {
      step();
    }
    ASSERT_EQ(other.inst->route()->get_peer_id_by_ipv4(a), guarded.inst->my_peer_id());
    ASSERT_EQ(guarded.inst->route()->get_peer_id_by_ipv4(b), other.inst->my_peer_id());
  }

  virtual void stop(Node& n) {
    if (n.inst) n.inst->stop();
    n.inst.reset();
  }

  void TearDown() override {
    stop(other);
    stop(guarded);
    rpc::test::settle(io);
  }

  void step() {
    clock->advance(std::chrono::milliseconds(100));
    rpc::test::settle(io);
  }

  // Whether a packet that "other"'s host sends reaches "guarded"'s host.
  bool arrives(const std::vector<uint8_t>& packet) { return arrives(packet, other, guarded); }

  // Whether a packet that `from`'s host sends reaches `to`'s host.
  bool arrives(const std::vector<uint8_t>& packet, Node& from, Node& to) {
    to.adapter->written.clear();
    EXPECT_TRUE(from.adapter->reads.try_send(packet));
    for (int i = 0; i < 3; ++i) step();
    for (const auto& w : to.adapter->written) {
      if (w == packet) return true;
    }
    return false;
  }
};

}  // namespace tessarin::test
