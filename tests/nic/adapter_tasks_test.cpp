#include "nic/adapter_tasks.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace tessarin::nic {
namespace {

namespace ip = boost::asio::ip;

// The DHCP task of a node without adapter, on a fake clock: what it records
// as its address and the events it issues.
struct DhcpRun {
  boost::asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<test::FakeMesh> mesh = std::make_shared<test::FakeMesh>();
  std::vector<std::string> events;
  std::optional<Ipv4Inet> address;
  async::TaskSet tasks{io.get_executor()};

  void start() {
    NicDeps deps{mesh, mesh, clock, {}, [this](node::GlobalCtxEvent e) { events.push_back(node::debug_text(e)); },
                 nullptr};
    AdapterTaskParams p{io.get_executor(), {}, deps, std::make_shared<AdapterSettings>(), std::make_shared<NicSlot>()};
    DhcpHooks hooks{[this](std::optional<Ipv4Inet> a) { address = a; }, {}, true, 1};
    tasks.spawn(run_dhcp(std::move(p), std::move(hooks)), "dhcp");
    io.poll();
  }
  // Long enough for at least one pass whatever interval was drawn.
  void run_passes() {
    for (int i = 0; i < 10; ++i) {
      clock->advance(std::chrono::seconds(1));
      io.poll();
    }
  }
  ~DhcpRun() {
    tasks.stop();
    io.poll();
  }
};

TEST(DhcpTask, FirstAddressFollowsWhatThePeersCarry) {
  struct Case {
    const char* name;
    std::optional<InetSet> peers;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"no peer route yet", std::nullopt, {}},
      {"peers without address", InetSet{}, {"DhcpIpv4Changed(None, Some(10.126.126.1/24))"}},
      {"peers at .1 and .2",
       InetSet{ip::make_network_v4("10.126.126.1/24"), ip::make_network_v4("10.126.126.2/24")},
       {"DhcpIpv4Changed(None, Some(10.126.126.3/24))"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DhcpRun t;
    t.mesh->peers = c.peers;
    t.start();
    t.run_passes();
    EXPECT_EQ(t.events, c.events);
  }
}

TEST(DhcpTask, MovesWhenTakenAndGivesUpWhenNothingIsFree) {
  DhcpRun t;
  t.mesh->peers = InetSet{};
  t.start();
  t.run_passes();
  ASSERT_EQ(t.address, ip::make_network_v4("10.126.126.1/24"));

  t.mesh->peers = InetSet{ip::make_network_v4("10.126.126.1/24")};
  t.run_passes();
  EXPECT_EQ(t.address, ip::make_network_v4("10.126.126.2/24"));

  t.mesh->peers = InetSet{ip::make_network_v4("10.9.9.1/30"), ip::make_network_v4("10.9.9.2/30")};
  t.run_passes();
  EXPECT_EQ(t.address, std::nullopt);
  EXPECT_EQ(t.events, (std::vector<std::string>{"DhcpIpv4Changed(None, Some(10.126.126.1/24))",
                                              "DhcpIpv4Changed(Some(10.126.126.1/24), Some(10.126.126.2/24))",
                                              "DhcpIpv4Conflicted(Some(10.126.126.2/24))"}));
}

TEST(MockNicCtx, DropsPacketsForTheHostSoTheQueueNeverFills) {
  boost::asio::io_context io;
  auto mesh = std::make_shared<test::FakeMesh>();
  NicSlot slot;
  slot.set_mock(io.get_executor(), mesh);
  // More than the queue holds: without the drain the deliveries past its
  // capacity would be dropped.
  size_t queued = 0;
  for (size_t i = 0; i < 40; ++i) {
    queued += mesh->to_nic->deliver(tunnel::ZCPacket::new_with_payload({})).queued;
    io.poll();
  }
  EXPECT_EQ(queued, 40u);
  mesh->to_nic->close();
  io.poll();
}

}  // namespace
}  // namespace tessarin::nic
