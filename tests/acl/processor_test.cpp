// The processor: rule lists and defaults from the configuration, the
// verdict with its cache, rate limits, connection tracking and counters, on
// a fake clock; and what a reload hands over.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "acl/processor.h"
#include "acl_builders.h"
#include "async/clock.h"

namespace tessarin::acl {
namespace {

using namespace std::chrono_literals;
using testing::make_acl;
using testing::make_chain;
using testing::make_info;
using testing::make_rule;
using testing::tcp_info;

struct ProcessorTest : ::testing::Test {
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();

  std::unique_ptr<AclProcessor> build(const std::optional<pb::acl::Acl>& acl, SharedState state = {}) {
    return std::make_unique<AclProcessor>(acl, std::move(state), clock);
  }
  static std::vector<std::string> names(const AclProcessor& p, ChainType c) {
    std::vector<std::string> out;
    for (const auto& r : p.rules(c)) out.push_back(r.rule_stats->rule->name);
    return out;
  }
};

TEST_F(ProcessorTest, ListsAndDefaultsFromTheConfiguration) {
  auto none = build(std::nullopt);
  auto empty_v1 = build(pb::acl::Acl{});
  for (auto* p : {none.get(), empty_v1.get()}) {
    for (auto c : {ChainType::Inbound, ChainType::Outbound, ChainType::Forward}) {
      EXPECT_TRUE(p->rules(c).empty());
      EXPECT_EQ(p->default_action(c), Action::Allow);
    }
  }

  auto disabled_rule = make_rule("off", 99, Action::Drop);
  disabled_rule.enabled = false;
  pb::acl::Chain bad_default = make_chain(ChainType::Forward, Action::Allow, {make_rule("f", 1, Action::Allow)});
  bad_default.default_action = 9;
  pb::acl::Chain bad_type = make_chain(ChainType::Inbound, Action::Drop, {make_rule("x", 1, Action::Allow)});
  bad_type.chain_type = 7;
  auto p = build(make_acl({
      make_chain(ChainType::Outbound, Action::Drop, {make_rule("hidden", 5, Action::Allow)}, /*enabled=*/false),
      make_chain(ChainType::Outbound, Action::Allow, {make_rule("o", 1, Action::Allow)}),
      make_chain(ChainType::Inbound, Action::Drop,
                 {make_rule("ten", 10, Action::Allow), make_rule("first20", 20, Action::Allow), disabled_rule,
                  make_rule("second20", 20, Action::Allow)}),
      make_chain(ChainType::Inbound, Action::Allow, {make_rule("later_chain", 1000, Action::Allow)}),
      bad_default,
      bad_type,
  }));
  EXPECT_EQ(p->default_action(ChainType::Outbound), Action::Drop);  // the first chain, though disabled
  EXPECT_EQ(names(*p, ChainType::Outbound), std::vector<std::string>{"o"});
  // Sorted within a chain, highest first and stable; chains are not mixed.
  EXPECT_EQ(names(*p, ChainType::Inbound), (std::vector<std::string>{"first20", "second20", "ten", "later_chain"}));
  EXPECT_EQ(p->default_action(ChainType::Inbound), Action::Drop);
  EXPECT_EQ(p->default_action(ChainType::Forward), Action::Noop);
  EXPECT_EQ(p->rules(ChainType::UnspecifiedChain).size(), 0u);
}

TEST_F(ProcessorTest, FirstMatchingRuleDecidesElseTheDefault) {
  auto port22 = make_rule("ssh", 50, Action::Allow, Protocol::Tcp);
  port22.ports = {"22"};
  auto web = make_rule("web", 40, Action::Drop, Protocol::Tcp);
  web.ports = {"80", "443"};
  auto all_tcp = make_rule("tcp", 10, Action::Allow, Protocol::Tcp);
  auto p = build(make_acl({
      make_chain(ChainType::Inbound, Action::Drop, {all_tcp, web, port22}),
      make_chain(ChainType::Outbound, Action::Noop, {}),
  }));
  struct Case {
    AclPacketInfo info;
    ChainType chain;
    AclResult want;
  };
  const Case cases[] = {
      {tcp_info(22), ChainType::Inbound, {.action = Action::Allow, .by = DecidedBy::Rule, .priority = 50}},
      {tcp_info(443), ChainType::Inbound, {.action = Action::Drop, .by = DecidedBy::Rule, .priority = 40}},
      {tcp_info(8080), ChainType::Inbound, {.action = Action::Allow, .by = DecidedBy::Rule, .priority = 10}},
      {make_info(Protocol::Udp, "10.0.0.1", "10.0.0.2", 1, 53), ChainType::Inbound,
       {.action = Action::Drop, .by = DecidedBy::Default}},
      {tcp_info(22), ChainType::Outbound, {.action = Action::Noop, .by = DecidedBy::Default}},
      {tcp_info(22), ChainType::Forward, {.action = Action::Allow, .by = DecidedBy::Default}},
      {tcp_info(22), ChainType::UnspecifiedChain, {.action = Action::Drop, .by = DecidedBy::UnknownChain}},
  };
  for (const auto& c : cases) EXPECT_EQ(p->process_packet(c.info, c.chain), c.want) << c.info.dst_port.value_or(0);
  auto& n = p->counters();
  EXPECT_EQ(n.get(AclStatKey::RuleMatches), 3u);
  EXPECT_EQ(n.get(AclStatKey::DefaultDrops), 1u);
  EXPECT_EQ(n.get(AclStatKey::DefaultAllows), 2u);  // a default Noop counts as allow
  EXPECT_EQ(n.get(AclStatKey::CacheHits), 0u);
  EXPECT_EQ(p->cache_size(), 6u);  // the unknown chain caches nothing
}

TEST_F(ProcessorTest, CacheHitsCountAndKeepCountingTheRule) {
  auto rule = make_rule("tcp", 10, Action::Allow, Protocol::Tcp);
  auto p = build(make_acl({make_chain(ChainType::Inbound, Action::Drop, {rule})}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p->process_packet(tcp_info(80, 40000, 60), ChainType::Inbound).action, Action::Allow);
  EXPECT_EQ(p->counters().get(AclStatKey::CacheHits), 2u);
  EXPECT_EQ(p->counters().get(AclStatKey::RuleMatches), 1u);
  const auto stats = p->stats();
  ASSERT_EQ(stats.rules.size(), 1u);
  EXPECT_EQ(stats.rules[0].stat->packet_count, 3u);
  EXPECT_EQ(stats.rules[0].stat->byte_count, 180u);
  EXPECT_EQ(stats.global.at("CacheHits"), 2u);
  EXPECT_EQ(stats.global.at("CacheSize"), 1u);
  EXPECT_EQ(stats.global.at("CacheMaxSize"), 1024u);
  EXPECT_FALSE(stats.global.contains("DefaultDrops"));  // never counted, never listed
}

TEST_F(ProcessorTest, PacketsWithoutPortsDoNotShareAVerdictWithPortZero) {
  auto rule = make_rule("only0", 10, Action::Allow, Protocol::Tcp);
  rule.ports = {"0"};
  auto p = build(make_acl({make_chain(ChainType::Inbound, Action::Drop, {rule})}));
  // A TCP packet whose ports cannot be read fails the port test...
  EXPECT_EQ(p->process_packet(make_info(Protocol::Tcp, "10.0.0.1", "10.0.0.2", std::nullopt, std::nullopt),
                              ChainType::Inbound)
                .action,
            Action::Drop);
  // ...which must not turn a packet to port 0 away on the cached verdict.
  EXPECT_EQ(p->process_packet(tcp_info(0, 0), ChainType::Inbound).action, Action::Allow);
}

TEST_F(ProcessorTest, CacheCleanupDropsIdleThenLeastRecentlyUsed) {
  auto p = build(make_acl({make_chain(ChainType::Inbound, Action::Allow, {})}));
  for (uint16_t i = 0; i < 1100; ++i) {
    p->process_packet(tcp_info(1000 + i), ChainType::Inbound);
    clock->advance(1ms);
  }
  EXPECT_EQ(p->cleanup_cache(AclProcessor::kCacheMaxSize), 280u);
  EXPECT_EQ(p->cache_size(), 820u);
  // The oldest went: the first packet misses, the last one hits.
  p->process_packet(tcp_info(1000 + 1099), ChainType::Inbound);
  EXPECT_EQ(p->counters().get(AclStatKey::CacheHits), 1u);
  p->process_packet(tcp_info(1000), ChainType::Inbound);
  EXPECT_EQ(p->counters().get(AclStatKey::CacheHits), 1u);

  clock->advance(15s);  // idle for 15 s or more: gone, however small the cache
  p->process_packet(tcp_info(1), ChainType::Inbound);
  EXPECT_EQ(p->cleanup_cache(AclProcessor::kCacheMaxSize), 0u);
  EXPECT_EQ(p->cache_size(), 1u);
}

TEST_F(ProcessorTest, CacheAboveTwiceItsBoundIsCutAtOnce) {
  auto p = build(make_acl({make_chain(ChainType::Inbound, Action::Allow, {})}));
  for (uint32_t i = 0; i <= 2 * AclProcessor::kCacheMaxSize; ++i) {
    p->process_packet(tcp_info(static_cast<uint16_t>(i % 60000), static_cast<uint16_t>(i / 60000)),
                      ChainType::Inbound);
    clock->advance(1ms);
  }
  EXPECT_EQ(p->cache_size(), 820u);
}

TEST_F(ProcessorTest, ConnectionTrackingOfStatefulAllowRules) {
  auto stateful = make_rule("stateful", 20, Action::Allow, Protocol::Any);
  stateful.stateful = true;
  stateful.ports = {"80"};
  auto stateful_drop = make_rule("stateful_drop", 10, Action::Drop, Protocol::Any);
  stateful_drop.stateful = true;
  auto p = build(make_acl({make_chain(ChainType::Inbound, Action::Allow, {stateful, stateful_drop})}));

  EXPECT_EQ(p->process_packet(tcp_info(80, 40000, 60), ChainType::Inbound).by, DecidedBy::StatefulRule);
  auto entries = p->stats().conn_track;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, static_cast<int32_t>(pb::acl::ConnTrackState::New));
  EXPECT_EQ(entries[0].protocol, static_cast<int32_t>(Protocol::Tcp));
  EXPECT_EQ(entries[0].packet_count, 1u);
  EXPECT_EQ(entries[0].byte_count, 60u);
  EXPECT_EQ(entries[0].src_addr->port, 40000u);
  EXPECT_EQ(entries[0].dst_addr->port, 80u);
  const uint64_t start = entries[0].created_at;
  EXPECT_EQ(start, 1767225600u);

  clock->advance(5s);
  p->process_packet(tcp_info(80, 40000, 40), ChainType::Inbound);  // through the cache
  entries = p->stats().conn_track;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, static_cast<int32_t>(pb::acl::ConnTrackState::Established));
  EXPECT_EQ(entries[0].packet_count, 2u);
  EXPECT_EQ(entries[0].byte_count, 100u);
  EXPECT_EQ(entries[0].created_at, start);
  EXPECT_EQ(entries[0].last_seen, start + 5);

  // The same addresses and ports over UDP are another connection.
  p->process_packet(make_info(Protocol::Udp, "10.0.0.1", "10.0.0.2", 40000, 80), ChainType::Inbound);
  EXPECT_EQ(p->stats().conn_track.size(), 2u);
  // A stateful Drop rule records nothing.
  p->process_packet(tcp_info(81), ChainType::Inbound);
  EXPECT_EQ(p->stats().conn_track.size(), 2u);
}

TEST_F(ProcessorTest, ConnectionTrackingExpiresAfterSixtySeconds) {
  auto stateful = make_rule("stateful", 20, Action::Allow, Protocol::Tcp);
  stateful.stateful = true;
  auto p = build(make_acl({make_chain(ChainType::Inbound, Action::Drop, {stateful})}));
  p->process_packet(tcp_info(80), ChainType::Inbound);
  clock->advance(1s);
  p->process_packet(tcp_info(81), ChainType::Inbound);
  clock->advance(59s);  // first seen 60 s ago, second 59 s ago
  p->cleanup_conn_track();
  EXPECT_EQ(p->stats().conn_track.size(), 2u);
  clock->advance(1s);  // 61 s and 60 s
  p->cleanup_conn_track();
  auto left = p->stats().conn_track;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].dst_addr->port, 81u);
}

TEST_F(ProcessorTest, ConnectionTrackingIsBounded) {
  auto p = build(make_acl({}));
  for (uint32_t i = 0; i <= AclProcessor::kConnTrackMax; ++i) {
    const auto info = tcp_info(static_cast<uint16_t>(i), static_cast<uint16_t>(i >> 16));
    p->track_conn(conn_key_of(info), info);
  }
  EXPECT_EQ(p->get_shared_state().conn_track->size(), AclProcessor::kConnTrackMax);
  // Known connections still count.
  const auto first = tcp_info(0, 0);
  p->track_conn(conn_key_of(first), first);
  EXPECT_EQ(p->get_shared_state().conn_track->get(conn_key_of(first))->entry.packet_count, 2u);
}

TEST_F(ProcessorTest, RateLimitBurstThenRefill) {
  auto limited = make_rule("limited", 10, Action::Allow, Protocol::Tcp);
  limited.rate_limit = 10;
  limited.burst_limit = 5;
  auto p = build(make_acl({make_chain(ChainType::Inbound, Action::Allow, {limited})}));
  int passed = 0;
  for (int i = 0; i < 20; ++i) {
    const auto r = p->process_packet(tcp_info(80), ChainType::Inbound);
    if (r.action == Action::Allow) {
      ++passed;
    } else {
      EXPECT_TRUE(r.rate_limited);
    }
  }
  EXPECT_EQ(passed, 5);
  // One packet every 10 ms for a second: the refill lets about 10 through.
  passed = 0;
  for (int i = 0; i < 100; ++i) {
    clock->advance(10ms);
    if (p->process_packet(tcp_info(80), ChainType::Inbound).action == Action::Allow) ++passed;
  }
  EXPECT_EQ(passed, 10);
  // Limited packets add nothing to the rule's counters.
  EXPECT_EQ(p->stats().rules[0].stat->packet_count, 15u);
}

TEST_F(ProcessorTest, RulesOfOnePriorityHaveTheirOwnBuckets) {
  auto a = make_rule("a", 10, Action::Allow, Protocol::Tcp);
  a.ports = {"80"};
  a.rate_limit = 1;
  a.burst_limit = 1;
  auto b = a;
  b.name = "b";
  b.ports = {"81"};
  auto p = build(make_acl({make_chain(ChainType::Inbound, Action::Drop, {a, b})}));
  EXPECT_EQ(p->process_packet(tcp_info(80), ChainType::Inbound).action, Action::Allow);
  EXPECT_EQ(p->process_packet(tcp_info(81), ChainType::Inbound).action, Action::Allow);
  EXPECT_EQ(p->process_packet(tcp_info(81), ChainType::Inbound).action, Action::Drop);
}

TEST_F(ProcessorTest, MissingBucketOfACachedVerdictIsRecreated) {
  auto limited = make_rule("limited", 10, Action::Allow, Protocol::Tcp);
  limited.rate_limit = 1;
  limited.burst_limit = 1;
  auto p = build(make_acl({make_chain(ChainType::Inbound, Action::Drop, {limited})}));
  EXPECT_EQ(p->process_packet(tcp_info(80), ChainType::Inbound).action, Action::Allow);
  EXPECT_EQ(p->process_packet(tcp_info(80), ChainType::Inbound).action, Action::Drop);
  // The bucket goes while the verdict stays cached.
  auto state = p->get_shared_state();
  state.rate_limiters->remove_if([](const auto&, const auto&) { return true; });
  EXPECT_EQ(p->process_packet(tcp_info(80), ChainType::Inbound).action, Action::Allow);
  EXPECT_EQ(state.rate_limiters->size(), 1u);
  EXPECT_EQ(p->counters().get(AclStatKey::CacheHits), 2u);
}

TEST_F(ProcessorTest, IdleBucketsGoAfterTwentySeconds) {
  auto limited = make_rule("limited", 10, Action::Allow, Protocol::Tcp);
  limited.rate_limit = 5;
  limited.burst_limit = 5;
  auto p = build(make_acl({make_chain(ChainType::Inbound, Action::Drop, {limited})}));
  p->process_packet(tcp_info(80), ChainType::Inbound);
  clock->advance(19s);
  p->cleanup_cache_and_buckets();
  EXPECT_EQ(p->get_shared_state().rate_limiters->size(), 1u);
  EXPECT_EQ(p->cache_size(), 0u);  // idle 15 s: gone before its bucket
  clock->advance(1s);
  p->cleanup_cache_and_buckets();
  EXPECT_EQ(p->get_shared_state().rate_limiters->size(), 0u);
}

TEST_F(ProcessorTest, ReloadKeepsConnectionsBucketsAndCounters) {
  auto limited = make_rule("limited", 10, Action::Allow, Protocol::Tcp);
  limited.rate_limit = 1;
  limited.burst_limit = 2;
  limited.stateful = true;
  const auto acl = make_acl({make_chain(ChainType::Inbound, Action::Drop, {limited})});
  auto old = build(acl);
  old->process_packet(tcp_info(80), ChainType::Inbound);
  old->process_packet(tcp_info(80), ChainType::Inbound);

  auto same = build(acl, old->get_shared_state());
  EXPECT_EQ(same->cache_size(), 0u);
  // The bucket is the old one, still empty.
  EXPECT_TRUE(same->process_packet(tcp_info(80), ChainType::Inbound).rate_limited);
  EXPECT_EQ(same->counters().get(AclStatKey::CacheHits), 1u);
  EXPECT_EQ(same->counters().get(AclStatKey::RuleMatches), 1u);
  auto conns = same->stats().conn_track;
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].packet_count, 2u);

  // A changed rate takes effect with the reload: a fresh bucket.
  auto faster = limited;
  faster.rate_limit = 100;
  auto changed = build(make_acl({make_chain(ChainType::Inbound, Action::Drop, {faster})}), same->get_shared_state());
  EXPECT_EQ(changed->process_packet(tcp_info(80), ChainType::Inbound).action, Action::Allow);
  EXPECT_EQ(changed->stats().conn_track[0].packet_count, 3u);
}

TEST_F(ProcessorTest, CleanupTasksRunOnTheClock) {
  boost::asio::io_context io;
  auto stateful = make_rule("stateful", 20, Action::Allow, Protocol::Tcp);
  stateful.stateful = true;
  auto p = build(make_acl({make_chain(ChainType::Inbound, Action::Drop, {stateful})}));
  p->start(io.get_executor());
  io.poll();
  p->process_packet(tcp_info(80), ChainType::Inbound);
  for (int i = 0; i < 4; ++i) {  // past the 60 s of connection tracking
    clock->advance(AclProcessor::kCleanupInterval);
    io.poll();
  }
  EXPECT_EQ(p->cache_size(), 0u);
  EXPECT_TRUE(p->stats().conn_track.empty());
  p.reset();  // ends the tasks
  io.poll();
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace tessarin::acl
