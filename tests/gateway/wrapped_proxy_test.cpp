// The stream proxies' shared pieces: which destinations a transport may
// carry, the NIC-side diversion of the node's own TCP flows into the
// transport's TCP proxy instance and that instance's rewrites, the
// destinations a destination side serves, the relay, and staggered
// connection attempts (on a fake clock).
#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "gateway/fake_host.h"
#include "gateway/race_staggered.h"
#include "gateway/tcp_proxy.h"
#include "gateway/wrapped_proxy.h"
#include "support/co_run.h"

namespace tessarin::gateway {
namespace {

namespace ip = boost::asio::ip;
namespace asio = boost::asio;
constexpr uint8_t kSyn = 0x02, kAck = 0x10;

uint32_t v4(const char* a) { return ip::make_address_v4(a).to_uint(); }

class FakeView final : public WrappedPeerView {
 public:
  uint32_t me = 1;
  std::optional<ip::address_v4> own = ip::make_address_v4("127.0.0.1");
  bool latency = false;
  std::map<uint32_t, uint32_t> owners;                     // address -> peer
  std::map<uint32_t, pb::peer_rpc::RoutePeerInfo> infos;   // peer -> record
  std::map<uint32_t, uint32_t> hops;                       // peer -> next hop

  // A peer with its feature flags (none: a record without flags).
  void peer(uint32_t id, std::optional<pb::common::PeerFeatureFlag> flags) {
    pb::peer_rpc::RoutePeerInfo info;
    info.peer_id = id;
    info.feature_flag = flags;
    infos[id] = info;
  }
  // `a` is the peer's own virtual address (not only an address it owns).
  void virtual_address(uint32_t id, const char* a) {
    owners[ip::make_address_v4(a).to_uint()] = id;
    pb::common::Ipv4Addr addr;
    addr.addr = ip::make_address_v4(a).to_uint();
    infos[id].ipv4_addr = addr;
  }

  uint32_t my_peer_id() const override { return me; }
  std::optional<ip::address_v4> own_ipv4() const override { return own; }
  bool latency_first() const override { return latency; }
  std::optional<uint32_t> owner_of(ip::address_v4 a) const override {
    auto it = owners.find(a.to_uint());
    return it == owners.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<pb::peer_rpc::RoutePeerInfo> peer_info(uint32_t peer) const override {
    auto it = infos.find(peer);
    return it == infos.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<uint32_t> next_hop(uint32_t peer, bool) const override {
    auto it = hops.find(peer);
    return it == hops.end() ? std::nullopt : std::optional(it->second);
  }
  acl::GroupList groups_of(const ip::address&) const override { return acl::no_groups(); }
};

pb::common::PeerFeatureFlag flags(bool kcp_input, bool no_relay_kcp) {
  pb::common::PeerFeatureFlag f;
  f.kcp_input = kcp_input;
  f.no_relay_kcp = no_relay_kcp;
  return f;
}

TEST(WrappedAdmission, OwnerMustTakeTheTransportAndTheNextHopMustRelayIt) {
  struct Case {
    const char* name;
    std::function<void(FakeView&)> setup;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"no owner", [](FakeView&) {}, false},
      {"owner without record", [](FakeView& v) { v.owners[v4("10.1.1.5")] = 5; }, false},
      {"owner without flags",
       [](FakeView& v) {
         v.owners[v4("10.1.1.5")] = 5;
         v.peer(5, std::nullopt);
         v.hops[5] = 5;
       },
       false},
      {"owner refuses input",
       [](FakeView& v) {
         v.owners[v4("10.1.1.5")] = 5;
         v.peer(5, flags(false, false));
         v.hops[5] = 5;
       },
       false},
      {"unreachable owner",
       [](FakeView& v) {
         v.owners[v4("10.1.1.5")] = 5;
         v.peer(5, flags(true, false));
       },
       false},
      {"direct",
       [](FakeView& v) {
         v.owners[v4("10.1.1.5")] = 5;
         v.peer(5, flags(true, true));  // its own relay refusal does not matter
         v.hops[5] = 5;
       },
       true},
      {"relay refuses",
       [](FakeView& v) {
         v.owners[v4("10.1.1.5")] = 5;
         v.peer(5, flags(true, false));
         v.peer(6, flags(true, true));
         v.hops[5] = 6;
       },
       false},
      {"relay without flags",
       [](FakeView& v) {
         v.owners[v4("10.1.1.5")] = 5;
         v.peer(5, flags(true, false));
         v.peer(6, std::nullopt);
         v.hops[5] = 6;
       },
       true},
      {"relay without record",
       [](FakeView& v) {
         v.owners[v4("10.1.1.5")] = 5;
         v.peer(5, flags(true, false));
         v.hops[5] = 6;
       },
       false},
      {"the owner's own virtual address",
       [](FakeView& v) {
         v.peer(5, flags(true, false));
         v.virtual_address(5, "10.1.1.5");
         v.hops[5] = 5;
       },
       false},
      {"a proxied address of a peer with a virtual address",
       [](FakeView& v) {
         v.owners[v4("10.1.1.5")] = 5;
         v.peer(5, flags(true, false));
         v.virtual_address(5, "10.144.0.5");
         v.hops[5] = 5;
       },
       true},
  };
  for (const auto& c : cases) {
    FakeView view;
    c.setup(view);
    EXPECT_EQ(check_allow_to_dst(view, kKcpTransport, ip::make_address_v4("10.1.1.5")), c.allowed) << c.name;
    // The QUIC flags are other fields: none of these records allows QUIC.
    EXPECT_FALSE(check_allow_to_dst(view, kQuicTransport, ip::make_address_v4("10.1.1.5"))) << c.name;
  }
}

// A connector that never connects: the filter tests need only the
// instance's tables and rewrites.
class IdleConnector final : public DstConnector {
 public:
  pb::api::instance::TcpProxyEntryTransportType transport_type() const override {
    return pb::api::instance::TcpProxyEntryTransportType::Kcp;
  }
  std::string_view label() const override { return "KCP"; }
  tunnel::PacketType diverted_type() const override { return tunnel::PacketType::DataWithKcpSrcModified; }
  asio::awaitable<Result<std::unique_ptr<ProxyStream>>> connect(ip::tcp::endpoint, ip::tcp::endpoint) override {
    co_return make_error("idle");
  }
};

struct WrappedFilterTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<fake::FakeHost> host = std::make_shared<fake::FakeHost>(clock);
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  std::shared_ptr<TcpProxy> proxy;
  std::shared_ptr<WrappedSrcNicFilter> filter;

  void SetUp() override {
    // The listener binds to the virtual address: loopback stands in for it.
    host->vip = ip::make_network_v4("127.0.0.1/8");
    host->own(1, "127.0.0.1");
    view->owners[v4("10.1.1.5")] = 5;  // a network behind peer 5
    view->peer(5, flags(true, false));
    view->virtual_address(5, "10.144.0.5");
    view->hops[5] = 5;
    proxy = std::make_shared<TcpProxy>(io.get_executor(), host, std::make_shared<CidrSet>(), GatewayOptions{},
                                       std::make_shared<IdleConnector>());
    ASSERT_TRUE(proxy->start());
    filter = std::make_shared<WrappedSrcNicFilter>(kKcpTransport, proxy, view);
  }
  void TearDown() override {
    proxy->stop();
    ::tessarin::test::drain(io);
  }

  // A packet from the adapter as the peer manager hands it to the filters.
  static tunnel::ZCPacket from_adapter(const std::vector<uint8_t>& ip,
                                       tunnel::PacketType type = tunnel::PacketType::Data) {
    auto p = tunnel::ZCPacket::new_with_payload(ip);
    p.fill_peer_manager_hdr(1, 0, type);
    return p;
  }
  bool divert(tunnel::ZCPacket& p) {
    return ::tessarin::test::run_until_done(io, filter->try_process_packet_from_nic(p));
  }
  // The diverted packet back on the node's own receive path.
  std::optional<tunnel::ZCPacket> take(tunnel::ZCPacket p) {
    return ::tessarin::test::run_until_done(io, proxy->try_process_packet_from_peer(std::move(p)));
  }
};

TEST_F(WrappedFilterTest, DecidesWhichPacketsToDivert) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ip;
    tunnel::PacketType type;
    bool diverted;
  };
  const std::vector<Case> cases = {
      {"syn to a node taking the transport", fake::tcp_packet("127.0.0.1", 40000, "10.1.1.5", 80, kSyn),
       tunnel::PacketType::Data, true},
      {"syn to a node without it", fake::tcp_packet("127.0.0.1", 40000, "10.9.9.9", 80, kSyn),
       tunnel::PacketType::Data, false},
      // The peer's ACL and firewall judge such flows on the plain path.
      {"syn to the peer's own virtual address", fake::tcp_packet("127.0.0.1", 40004, "10.144.0.5", 80, kSyn),
       tunnel::PacketType::Data, false},
      {"syn|ack without a flow", fake::tcp_packet("127.0.0.1", 40001, "10.1.1.5", 80, kSyn | kAck),
       tunnel::PacketType::Data, false},
      {"segment without a flow", fake::tcp_packet("127.0.0.1", 40002, "10.1.1.5", 80, kAck),
       tunnel::PacketType::Data, false},
      {"udp", fake::udp_packet("127.0.0.1", 40000, "10.1.1.5", 80, {1, 2}), tunnel::PacketType::Data, false},
      {"not a data packet", fake::tcp_packet("127.0.0.1", 40000, "10.1.1.5", 80, kSyn),
       tunnel::PacketType::DataWithQuicSrcModified, false},
      {"someone else's source", fake::tcp_packet("10.144.0.9", 40000, "10.1.1.5", 80, kSyn),
       tunnel::PacketType::Data, false},
  };
  for (const auto& c : cases) {
    auto p = from_adapter(c.ip, c.type);
    const auto before = std::vector<uint8_t>(p.payload().begin(), p.payload().end());
    EXPECT_EQ(divert(p), c.diverted) << c.name;
    const auto h = *p.try_peer_manager_header();
    EXPECT_EQ(std::vector<uint8_t>(p.payload().begin(), p.payload().end()), before) << c.name;
    EXPECT_EQ(h.from_peer_id(), 1u) << c.name;
    if (c.diverted) {
      EXPECT_EQ(h.to_peer_id(), 1u) << c.name;
      EXPECT_EQ(h.packet_type(), uint8_t(tunnel::PacketType::DataWithKcpSrcModified)) << c.name;
    } else {
      EXPECT_EQ(h.to_peer_id(), 0u) << c.name;
      EXPECT_EQ(h.packet_type(), uint8_t(c.type)) << c.name;
    }
  }
  // A SYN that another proxy already answered for (no_proxy) stays put.
  auto marked = from_adapter(fake::tcp_packet("127.0.0.1", 40003, "10.1.1.5", 80, kSyn));
  marked.mut_peer_manager_header()->set_no_proxy(true);
  EXPECT_FALSE(divert(marked));
  EXPECT_TRUE(filter->needs_cut_packets_to(ip::make_address("10.1.1.5")));
  EXPECT_FALSE(filter->needs_cut_packets_to(ip::make_address("10.9.9.9")));
  EXPECT_FALSE(filter->needs_cut_packets_to(ip::make_address("10.144.0.5")));
  EXPECT_EQ(filter->diverted(), 1u);
}

TEST_F(WrappedFilterTest, InstanceTakesOnlyItsOwnDivertedFlowsAndAnswersAsTheDestination) {
  // The same bytes from a peer (not sent by the node to itself) are not the
  // instance's.
  auto forged = from_adapter(fake::tcp_packet("127.0.0.1", 40000, "10.1.1.5", 80, kSyn),
                             tunnel::PacketType::DataWithKcpSrcModified);
  forged.mut_peer_manager_header()->set_from_peer_id(7);
  forged.mut_peer_manager_header()->set_to_peer_id(1);
  EXPECT_TRUE(take(std::move(forged)));
  EXPECT_EQ(proxy->flows(), 0u);

  auto syn = from_adapter(fake::tcp_packet("127.0.0.1", 40000, "10.1.1.5", 80, kSyn));
  ASSERT_TRUE(divert(syn));
  auto steered = take(std::move(syn));
  ASSERT_TRUE(steered);
  const auto listener = *proxy->listener();
  const auto seg = parse_tcp(steered->payload());
  ASSERT_TRUE(seg);
  EXPECT_EQ(steered->try_peer_manager_header()->packet_type(), uint8_t(tunnel::PacketType::Data));
  // The node's own address as source would be dropped by its own stack: the
  // network address stands in for it.
  EXPECT_EQ(seg->src.to_string(), "127.0.0.0");
  EXPECT_EQ(seg->dst, listener.address().to_v4());
  EXPECT_EQ(seg->dport, listener.port());
  EXPECT_TRUE(test::ipv4_checksums_ok(steered->payload()));
  const auto listed = proxy->list_entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].transport_type, int32_t(pb::api::instance::TcpProxyEntryTransportType::Kcp));

  // Later segments of the flow are diverted too.
  auto ack = from_adapter(fake::tcp_packet("127.0.0.1", 40000, "10.1.1.5", 80, kAck));
  EXPECT_TRUE(divert(ack));

  // The listener's answer to the stand-in goes back to the node itself, as
  // if from the destination, and is not caught again.
  auto reply = from_adapter(fake::tcp_packet("127.0.0.1", listener.port(), "127.0.0.0", 40000, kSyn | kAck));
  ASSERT_TRUE(divert(reply));
  const auto back = parse_tcp(reply.payload());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->src.to_string(), "10.1.1.5");
  EXPECT_EQ(back->sport, 80);
  EXPECT_EQ(back->dst.to_string(), "127.0.0.1");
  EXPECT_EQ(back->dport, 40000);
  EXPECT_TRUE(test::ipv4_checksums_ok(reply.payload()));
  const auto h = *reply.try_peer_manager_header();
  EXPECT_EQ(h.to_peer_id(), 1u);
  EXPECT_TRUE(h.is_no_proxy());
  EXPECT_EQ(h.packet_type(), uint8_t(tunnel::PacketType::Data));
}

TEST(WrappedDestinationTest, ServesWhatTheSubnetProxyWould) {
  auto clock = std::make_shared<async::FakeClock>();
  struct Case {
    const char* name;
    const char* dst;
    uint16_t port;
    bool adapterless;
    bool exit;
    std::optional<std::string> connect_to;  // none: refused
    bool own;
  };
  const std::vector<Case> cases = {
      {"proxied host", "192.168.1.7", 80, false, false, "192.168.1.7:80", false},
      {"mapped host", "10.1.2.7", 80, false, false, "192.168.1.7:80", false},
      {"broadcast of a proxied network", "192.168.1.255", 80, false, false, std::nullopt, false},
      {"unspecified", "0.0.0.0", 80, false, false, std::nullopt, false},
      {"loopback", "127.0.0.1", 80, false, true, std::nullopt, false},
      {"elsewhere", "8.8.8.8", 80, false, false, std::nullopt, false},
      {"elsewhere through an exit node", "8.8.8.8", 443, false, true, "8.8.8.8:443", false},
      {"own address with an adapter, not allowed", "10.144.0.1", 22, false, false, std::nullopt, true},
      {"own address with an adapter, allowed", "10.144.0.1", 8080, false, false, "10.144.0.1:8080", true},
      {"own service port", "10.144.0.1", 11010, false, false, std::nullopt, true},
      {"own service port without adapter", "10.144.0.1", 11010, true, false, std::nullopt, true},
      {"own address without adapter, not allowed", "10.144.0.1", 22, true, false, std::nullopt, true},
      {"own address without adapter, allowed", "10.144.0.1", 8080, true, false, "127.0.0.1:8080", true},
      {"node's own host address in a proxied network", "192.168.1.1", 80, false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    fake::FakeHost host(clock);
    host.adapterless = c.adapterless;
    host.exit = c.exit;
    host.service_ports = {{11010, false}};
    host.host_addresses = {v4("192.168.1.1")};
    CidrSet cidrs;
    config::ProxyNetworkConfig real, mapped;
    real.cidr = ip::make_network_v4("192.168.1.0/24");
    mapped.cidr = ip::make_network_v4("192.168.1.0/24");
    mapped.mapped_cidr = ip::make_network_v4("10.1.2.0/24");
    cidrs.apply({real, mapped});
    OwnPortAllowList allow;
    allow.tcp = {8080};
    const auto r = admit_wrapped_destination(cidrs, host, allow, ip::tcp::endpoint(ip::make_address(c.dst), c.port));
    if (!c.connect_to) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().full_text();
    const auto to = r->connect_to.address().to_string() + ":" + std::to_string(r->connect_to.port());
    EXPECT_EQ(to, *c.connect_to) << c.name;
    EXPECT_EQ(r->own, c.own) << c.name;
  }
  fake::FakeHost host(clock);
  CidrSet none;
  const auto v6 = admit_wrapped_destination(none, host, {}, ip::tcp::endpoint(ip::make_address("fd00::1"), 80));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text(), "ipv6 is not supported");
  host.service_ports = {{11010, false}};
  const auto svc = admit_wrapped_destination(none, host, {}, ip::tcp::endpoint(ip::make_address("10.144.0.1"), 11010));
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().text(), "dst socket 10.144.0.1:11010 is in running listeners, ignore it");
}

// A stream's client must be its sender's before its destination is looked
// at; every refusal is counted by reason.
TEST(WrappedDestinationTest, AStreamIsAdmittedOnlyWithItsSendersOwnClient) {
  auto clock = std::make_shared<async::FakeClock>();
  fake::FakeHost host(clock);
  host.service_ports = {{11010, false}};
  host.own(5, "10.144.0.5");
  host.own(9, "10.144.0.9");
  CidrSet cidrs;
  config::ProxyNetworkConfig lan;
  lan.cidr = ip::make_network_v4("192.168.1.0/24");
  cidrs.apply({lan});
  OwnPortAllowList allow;
  allow.tcp = {8080};
  struct Case {
    const char* name;
    uint32_t peer;
    const char* client;
    const char* dst;
    uint16_t port;
    std::optional<GatewayDrop> drop;  // none: admitted
    std::optional<Refusal> refusal = std::nullopt;
  } cases[] = {
      {"its own client to a proxied host", 9, "10.144.0.9", "192.168.1.7", 7777, std::nullopt},
      {"another member's client", 9, "10.144.0.5", "192.168.1.7", 7777, GatewayDrop::ForeignSource},
      {"nobody's client", 9, "10.144.0.77", "192.168.1.7", 7777, GatewayDrop::ForeignSource},
      {"no client", 9, "0.0.0.0", "192.168.1.7", 7777, GatewayDrop::ForeignSource},
      {"own address, not allowed", 9, "10.144.0.9", "10.144.0.1", 22, GatewayDrop::Refused, Refusal::OwnAddress},
      {"own address, allowed", 9, "10.144.0.9", "10.144.0.1", 8080, std::nullopt},
      {"own service port", 9, "10.144.0.9", "10.144.0.1", 11010, GatewayDrop::Refused, Refusal::ServicePort},
      {"not proxied here", 9, "10.144.0.9", "8.8.8.8", 80, GatewayDrop::Refused, Refusal::NotProxied},
      {"another member's client to the node itself", 9, "10.144.0.5", "10.144.0.1", 8080,
       GatewayDrop::ForeignSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayDrops drops;
    const ip::tcp::endpoint client(ip::make_address(c.client), 40000);
    const ip::tcp::endpoint dst(ip::make_address(c.dst), c.port);
    const auto r = admit_wrapped_stream(cidrs, host, allow, c.peer, client, dst, drops);
    EXPECT_EQ(bool(r), !c.drop);
    for (size_t i = 0; i < kGatewayDropCount; ++i) {
      EXPECT_EQ(drops.get(GatewayDrop(i)), c.drop == GatewayDrop(i) ? 1u : 0u) << to_string(GatewayDrop(i));
    }
    for (size_t i = 0; i < kRefusalCount; ++i) {
      EXPECT_EQ(drops.get(Refusal(i)), c.refusal == Refusal(i) ? 1u : 0u) << to_string(Refusal(i));
    }
  }
}

// A stream made of scripted chunks, recording what is written to it.
class ScriptStream final : public ProxyStream {
 public:
  std::deque<std::string> input;
  std::string written;
  bool shut = false;
  bool fail_writes = false;

  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    if (input.empty()) co_return size_t{0};
    auto chunk = std::move(input.front());
    input.pop_front();
    std::copy(chunk.begin(), chunk.end(), buf.begin());
    co_return chunk.size();
  }
  asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override {
    if (fail_writes) co_return make_error("broken pipe");
    written.append(data.begin(), data.end());
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> shutdown_send() override {
    shut = true;
    co_return Result<void>{};
  }
};

TEST(WrappedRelayTest, CopiesBothWaysAndEndsEachWriterAtItsSourcesEnd) {
  asio::io_context io;
  ScriptStream carrier, tcp;
  carrier.input = {"hello ", "there"};
  tcp.input = {"answer"};
  ProxyAclHandler acl;  // no filter: everything passes
  auto r = ::tessarin::test::run_until_done(io, relay_stream_with_acl(carrier, tcp, acl));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(tcp.written, "hello there");
  EXPECT_EQ(carrier.written, "answer");
  EXPECT_TRUE(tcp.shut);
  EXPECT_TRUE(carrier.shut);

  ScriptStream a, b;
  a.input = {"x"};
  b.fail_writes = true;
  auto failed = ::tessarin::test::run_until_done(io, relay_stream_with_acl(a, b, acl));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "broken pipe");
}

// Drives a race on the fake clock: runs what is ready, then moves time on
// to the next deadline, until the race is done.
template <class T>
T drive(asio::io_context& io, async::FakeClock& clock, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  for (int guard = 0; guard < 1000 && !out; ++guard) {
    io.restart();
    io.poll();
    if (out) break;
    if (auto next = clock.next_deadline()) clock.advance_to(*next);
  }
  io.restart();
  io.poll();
  return std::move(*out);
}

struct Script {
  async::Duration takes;
  bool succeeds;
};

TEST(RaceStaggeredTest, StartsAttemptsApartAndKeepsEveryFailureInOrder) {
  asio::io_context io;
  auto clock = std::make_shared<async::FakeClock>();
  const auto t0 = clock->now();
  struct Run {
    std::vector<async::Duration> starts;
    std::vector<size_t> cancelled;
  };
  auto race = [&](std::vector<Script> scripts, Run& run) {
    return race_staggered<int>(io.get_executor(), clock, std::chrono::milliseconds(200), scripts.size(),
                               [&, scripts](size_t i) -> asio::awaitable<Result<int>> {
                                 run.starts.push_back(clock->now() - t0);
                                 // Marks the attempt cancelled unless it ran to its end.
                                 struct Mark {
                                   Run& run;
                                   size_t i;
                                   bool done = false;
                                   ~Mark() {
                                     if (!done) run.cancelled.push_back(i);
                                   }
                                 };
                                 return [](std::shared_ptr<async::FakeClock> c, Script s, Run& r,
                                           size_t i) -> asio::awaitable<Result<int>> {
                                   Mark m{r, i};
                                   co_await c->sleep_for(s.takes);
                                   m.done = true;
                                   if (!s.succeeds) co_return make_error("attempt " + std::to_string(i) + " failed");
                                   co_return int(i);
                                 }(clock, scripts[i], run, i);
                               });
  };
  using ms = std::chrono::milliseconds;
  {
    // Nobody answers: five attempts 200 ms apart, every failure in order.
    Run run;
    std::vector<Script> silent(5, Script{std::chrono::seconds(10), false});
    auto r = drive(io, *clock, race(silent, run));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r.error()[i].text(), "attempt " + std::to_string(i) + " failed");
    EXPECT_EQ(run.starts, (std::vector<async::Duration>{ms(0), ms(200), ms(400), ms(600), ms(800)}));
  }
  {
    // A failure starts the next attempt at once; the first success wins and
    // the attempt still running is cancelled.
    Run run;
    const auto start = clock->now() - t0;
    auto r = drive(io, *clock,
                   race({{ms(1), false}, {std::chrono::seconds(10), false}, {ms(100), true}, {ms(1), true}}, run));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 2);
    EXPECT_EQ(run.starts, (std::vector<async::Duration>{start, start + ms(1), start + ms(201)}));
    EXPECT_EQ(run.cancelled, std::vector<size_t>{1});
  }
}

}  // namespace
}  // namespace tessarin::gateway
