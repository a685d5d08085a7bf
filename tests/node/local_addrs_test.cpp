// Local address discovery over a scripted interface listing and STUN source.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "async/clock.h"
#include "async/notifier.h"
#include "node/local_addrs.h"
#include "log_capture.h"

namespace tessarin::node {
namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::make_address;
using asio::ip::make_address_v4;
using asio::ip::make_address_v6;
using testing::LogCapture;

struct FakeSource : LocalAddrSource {
  std::vector<Adapter> adapters;
  bool fail = false;
  std::optional<address> out_v4, out_v6;
  int list_calls = 0;

  Result<std::vector<Adapter>> list_adapters(const std::optional<std::string>&) override {
    ++list_calls;
    if (fail) return make_error("listing refused");
    return adapters;
  }
  std::optional<address> outgoing_addr(const asio::ip::udp::endpoint& target) override {
    return target.address().is_v4() ? out_v4 : out_v6;
  }

  // When set, the OS "reports a change" on each notify_one().
  std::shared_ptr<async::Notifier> changes;
  struct Watch : AddrChangeWatch {
    std::shared_ptr<async::Notifier> n;
    asio::awaitable<bool> changed() override {
      co_await n->notified();
      co_return true;
    }
  };
  std::unique_ptr<AddrChangeWatch> watch_changes(asio::any_io_executor, const std::optional<std::string>&) override {
    if (!changes) return nullptr;
    auto w = std::make_unique<Watch>();
    w->n = changes;
    return w;
  }
};

struct FakeStun : PublicIpSource {
  std::vector<std::string> ips;
  std::vector<std::string> get_public_ips() override { return ips; }
};

AdapterAddr a(const char* ip, const char* mask = nullptr) {
  return {make_address(ip), mask ? std::optional<address>(make_address(mask)) : std::nullopt};
}

std::vector<asio::ip::address_v4> v4s(std::initializer_list<const char*> l) {
  std::vector<asio::ip::address_v4> out;
  for (auto s : l) out.push_back(make_address_v4(s));
  return out;
}
std::vector<asio::ip::address_v6> v6s(std::initializer_list<const char*> l) {
  std::vector<asio::ip::address_v6> out;
  for (auto s : l) out.push_back(make_address_v6(s));
  return out;
}

// lo, a normal NIC, a TUN device without hardware address, a second NIC with
// the same IPv4 address, and one with a bad hardware address and netmask.
std::shared_ptr<FakeSource> sample_source() {
  auto s = std::make_shared<FakeSource>();
  s->adapters = {
      {"lo", 1, "00:00:00:00:00:00", {a("127.0.0.1", "255.0.0.0"), a("::1")}},
      {"eth0", 2, "02:00:00:00:00:01",
       {a("192.168.1.10", "255.255.255.0"), a("169.254.3.4", "255.255.0.0"), a("2001:db8::10", "ffff:ffff:ffff:ffff::"),
        a("fe80::1", "ffff:ffff:ffff:ffff::"), a("ff02::1")}},
      {"tun0", 3, std::nullopt, {a("10.0.0.1", "255.255.255.0"), a("2001:db8:1::1")}},
      {"eth1", 4, "02:00:00:00:00:02", {a("192.168.1.10", "255.255.255.0")}},
      {"bad0", 5, "02:00:00:00:1ff", {a("10.9.9.9", "255.255.255.0"), a("3fff::1")}},
      {"mask0", 6, "02:00:00:00:00:03", {a("10.8.8.8", "255.0.255.0"), a("10.7.7.7", "255.255.0.0")}},
  };
  s->out_v4 = make_address("192.168.1.10");
  s->out_v6 = make_address("2001:db8:ffff::1");
  return s;
}

TEST(ParseMac, Table) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", true}, {"+a:0b:c:D:e:0ff", true}, {"aa:bb:cc:dd:ee", false},
      {"aa:bb:cc:dd:ee:1ff", false}, {"aa:bb:cc:dd:ee:ff:00", false}, {"aa::cc:dd:ee:ff", false},
      {"g0:bb:cc:dd:ee:ff", false}, {"", false}, {"-1:bb:cc:dd:ee:ff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mac(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*parse_mac("+a:0b:c:D:e:0ff"), (MacAddr{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff}));
}

TEST(NetmaskPrefixLen, Table) {
  struct Case {
    const char* mask;
    int len;  // -1: refused
  } cases[] = {
      {"255.255.255.0", 24}, {"0.0.0.0", 0}, {"255.255.255.255", 32}, {"255.0.255.0", -1},
      {"255.255.255.254", 31}, {"ffff:ffff::", 32}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
      {"ffff::1", -1},
  };
  for (const auto& c : cases) {
    auto r = netmask_prefix_len(make_address(c.mask));
    EXPECT_EQ(r ? int(*r) : -1, c.len) << c.mask;
  }
}

TEST(CollectInterfaces, ConvertsAndFilters) {
  LogCapture log("tessarin::node::network", spdlog::level::debug);
  auto src = sample_source();
  auto all = collect_interfaces(*src, std::nullopt, false);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_FALSE(all[2].mac.has_value());  // TUN: no hardware address
  EXPECT_FALSE(all[4].mac.has_value());  // "1ff" does not fit a byte
  EXPECT_EQ(all[1].ips[0], (InterfaceAddr{make_address("192.168.1.10"), 24}));
  EXPECT_EQ(all[0].ips[1], (InterfaceAddr{make_address("::1"), 128}));  // no netmask: full length
  ASSERT_EQ(all[5].ips.size(), 1u);  // the non-contiguous netmask is left out
  EXPECT_EQ(all[5].ips[0].ip, make_address("10.7.7.7"));
  EXPECT_TRUE(log.contains("failed to parse interface mac"));
  EXPECT_TRUE(log.contains("failed to convert ipv4"));

  std::vector<std::string> kept;
  for (auto& i : collect_interfaces(*src, std::nullopt, true)) kept.push_back(i.name);
  EXPECT_EQ(kept, (std::vector<std::string>{"eth0", "eth1", "mask0"}));
}

TEST(DoCollectLocalIpAddrs, ListsAsTheRulesSay) {
  auto src = sample_source();
  IpList got = do_collect_local_ip_addrs(*src, std::nullopt);
  // Same address on two kept interfaces twice; the probe result (already
  // listed) not again; link-local IPv4 kept; TUN and bad-MAC IPv4 dropped.
  EXPECT_EQ(got.interface_ipv4s, v4s({"192.168.1.10", "169.254.3.4", "192.168.1.10", "10.7.7.7"}));
  // IPv6 pass is unfiltered: TUN and bad-MAC interfaces count; fe80::/10,
  // multicast and ::1 do not; the probed address is appended.
  EXPECT_EQ(got.interface_ipv6s, v6s({"2001:db8::10", "2001:db8:1::1", "3fff::1", "2001:db8:ffff::1"}));
  EXPECT_FALSE(got.public_ipv4 || got.public_ipv6);
  EXPECT_TRUE(got.listeners.empty());
}

TEST(DoCollectLocalIpAddrs, FailedListingAndProbesGiveNothing) {
  LogCapture log("tessarin::node::network");
  FakeSource src;
  src.fail = true;
  IpList got = do_collect_local_ip_addrs(src, std::nullopt);
  EXPECT_EQ(got, IpList{});
  EXPECT_TRUE(log.contains("failed to enumerate interfaces"));
  src.out_v4 = make_address("2001:db8::5");  // wrong family from a probe counts for nothing
  EXPECT_EQ(do_collect_local_ip_addrs(src, std::nullopt), IpList{});
}

class IpCollectorTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<FakeSource> src = sample_source();
  std::shared_ptr<FakeStun> stun = std::make_shared<FakeStun>();
  std::unique_ptr<IpCollector> collector = std::make_unique<IpCollector>(std::nullopt, stun, src, clock);

  void TearDown() override {
    collector.reset();
    io.poll();
  }

  std::optional<IpList> collect() {
    std::optional<IpList> out;
    asio::co_spawn(io, collector->collect_ip_addrs(), [&](std::exception_ptr, IpList l) { out = std::move(l); });
    io.poll();
    return out;
  }
  // Lets `d` pass in steps of at most 1 s so each refresh wake-up runs at
  // its own time.
  void pass(std::chrono::seconds d) {
    for (auto i = 0s; i < d; i += 1s) {
      clock->advance(1s);
      io.poll();
    }
  }
};

TEST_F(IpCollectorTest, ConcurrentFirstCallsCollectOnce) {
  std::vector<IpList> got;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, collector->collect_ip_addrs(), [&](std::exception_ptr, IpList l) { got.push_back(l); });
  io.poll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(src->list_calls, 2);  // one collection: a filtered and an unfiltered listing
  EXPECT_EQ(got[0].interface_ipv4s, do_collect_local_ip_addrs(*src, std::nullopt).interface_ipv4s);
  EXPECT_EQ(clock->sleepers(), 1u);  // one refresh task
}

TEST_F(IpCollectorTest, PublicAddressesFromStunLaterEntriesWin) {
  stun->ips = {"not an ip", "1.2.3.4", "5.6.7.8", "2001:db8::99"};
  collect();  // starts the refresh task, which reads STUN at once
  auto got = collect();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->public_ipv4, make_address_v4("5.6.7.8"));
  EXPECT_EQ(got->public_ipv6, make_address_v6("2001:db8::99"));
}

TEST_F(IpCollectorTest, RecollectsEverySecondRoundWithPublicIpAndKeepsIt) {
  stun->ips = {"5.6.7.8"};
  collect();
  src->adapters[3].addrs = {a("192.168.7.7", "255.255.255.0")};  // eth1 changes
  stun->ips.clear();  // STUN has nothing new for a while
  pass(60s);          // 60 whole seconds are not more than 60: no re-collection
  EXPECT_EQ(collect()->interface_ipv4s[2], make_address_v4("192.168.1.10"));
  pass(60s);
  auto got = collect();
  EXPECT_EQ(got->interface_ipv4s[2], make_address_v4("192.168.7.7"));
  EXPECT_EQ(got->public_ipv4, make_address_v4("5.6.7.8"));  // not lost by the refresh
}

TEST_F(IpCollectorTest, RecollectsAfter21ShortRoundsWithoutPublicIp) {
  collect();
  src->adapters[3].addrs = {a("192.168.7.7", "255.255.255.0")};
  pass(60s);  // 20 rounds of 3 s
  EXPECT_EQ(collect()->interface_ipv4s[2], make_address_v4("192.168.1.10"));
  pass(3s);  // the 21st round sees 63 s
  EXPECT_EQ(collect()->interface_ipv4s[2], make_address_v4("192.168.7.7"));
}

TEST_F(IpCollectorTest, ChangeTheOsReportsIsCollectedAtOnceAndCounted) {
  src->changes = std::make_shared<async::Notifier>();
  EXPECT_EQ(collector->generation(), 0u);
  collect();
  const auto first = collector->generation();
  EXPECT_GT(first, 0u);
  src->adapters[3].addrs = {a("192.168.7.7", "255.255.255.0")};
  src->changes->notify_one();
  io.poll();  // no time passes
  EXPECT_EQ(collect()->interface_ipv4s[2], make_address_v4("192.168.7.7"));
  EXPECT_EQ(collector->generation(), first + 1);
  // A report that changes nothing is no new generation.
  src->changes->notify_one();
  io.poll();
  EXPECT_EQ(collector->generation(), first + 1);
  // The periodic round still runs beside the watch.
  src->adapters[3].addrs = {a("192.168.8.8", "255.255.255.0")};
  pass(63s);
  EXPECT_EQ(collect()->interface_ipv4s[2], make_address_v4("192.168.8.8"));
}

TEST_F(IpCollectorTest, ReleasingTheCollectorEndsTheRefresh) {
  collect();
  int calls = src->list_calls;
  collector.reset();
  io.poll();
  pass(300s);
  EXPECT_EQ(src->list_calls, calls);
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace tessarin::node
