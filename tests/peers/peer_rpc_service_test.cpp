// The direct connector service: what a peer learns of this node's addresses
// and listeners, and the punch requests it makes this node send.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "node/ctx_fixture.h"
#include "peers/map/peer_rpc_service.h"
#include "proto/convert.h"
#include "rpc/stub.h"
#include "rpc/util.h"

namespace tessarin::peers {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
namespace ppb = pb::peer_rpc;
using Svc = DirectConnectorRpcService::Service;

class FixedAddrSource final : public node::LocalAddrSource {
 public:
  Result<std::vector<node::Adapter>> list_adapters(const std::optional<std::string>&) override {
    node::Adapter eth{"eth0", 2, "02:00:00:00:00:01", {}};
    for (const char* a : {"10.0.0.5", "fd00::5", "2001:db8::1"}) eth.addrs.push_back({ip::make_address(a), {}});
    return std::vector<node::Adapter>{eth};
  }
  std::optional<ip::address> outgoing_addr(const ip::udp::endpoint&) override { return std::nullopt; }
};

class FixedPublicIps final : public node::PublicIpSource {
 public:
  std::vector<std::string> get_public_ips() override { return {"203.0.113.9", "fd00::5"}; }
};

Url url(std::string_view text) { return *Url::parse(text); }

class DirectConnectorServiceTest : public node::testing::CtxFixture {
 protected:
  void SetUp() override {
    ctx = make_ctx("[network_identity]\nnetwork_name = \"garage\"\n");
    service = std::make_shared<DirectConnectorRpcService>(ctx);
  }
  void TearDown() override {
    ctx->stop();
    rpc::test::settle(io);
  }

  // Runs a punch call to its end, moving the fake clock over its pauses.
  rpc::RpcResult<pb::common::Void> punch(std::optional<ip::udp::endpoint> target, std::uint32_t port) {
    ppb::SendUdpHolePunchPacketRequest req;
    if (target) req.connector_addr = proto::socket_addr_to_pb(*target);
    req.listener_port = port;
    auto slot = std::make_shared<std::optional<rpc::RpcResult<pb::common::Void>>>();
    rpc::test::start(io, service->handle(Svc::SendUdpHolePunchPacket{}, {}, req), slot);
    for (int i = 0; i < 10 && !*slot; ++i) {
      rpc::test::settle(io);
      clock->advance(DirectConnectorRpcService::kPunchGap);
    }
    rpc::test::settle(io);
    if (!*slot) ADD_FAILURE() << "punch call stuck";
    return slot->value_or(rpc::rpc_error(rpc::RpcError::Timeout{}));
  }

  // Datagrams waiting on `sock`, with their senders.
  static std::vector<std::pair<std::vector<std::uint8_t>, ip::udp::endpoint>> drain(ip::udp::socket& sock) {
    std::vector<std::pair<std::vector<std::uint8_t>, ip::udp::endpoint>> out;
    sock.non_blocking(true);
    for (;;) {
      std::vector<std::uint8_t> buf(64);
      ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = sock.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec) return out;
      buf.resize(n);
      out.emplace_back(std::move(buf), from);
    }
  }

  std::shared_ptr<node::GlobalCtx> ctx;
  std::shared_ptr<DirectConnectorRpcService> service;
};

TEST_F(DirectConnectorServiceTest, IpListLeavesOutOwnVirtualIpv6AndListsMappedListenersFirst) {
  ctx->set_ip_collector(std::make_shared<node::IpCollector>(std::nullopt, std::make_shared<FixedPublicIps>(),
                                                              std::make_shared<FixedAddrSource>(), clock));
  ctx->set_ipv4(ip::network_v4(ip::make_address_v4("10.0.0.5"), 24));
  ctx->set_ipv6(ip::network_v6(ip::make_address_v6("fd00::5"), 64));
  ctx->config().set_mapped_listeners(std::vector<Url>{url("tcp://198.51.100.1:11010"), url("udp://0.0.0.0:11010")});
  ctx->add_running_listener(url("udp://0.0.0.0:11010"));

  auto r = rpc::test::drive(io, service->handle(Svc::GetIpList{}, {}, {}));
  ASSERT_TRUE(r && *r);
  const ppb::GetIpListResponse& resp = **r;
  ASSERT_TRUE(resp.public_ipv4);
  EXPECT_EQ(proto::ipv4_addr_from_pb(*resp.public_ipv4).to_string(), "203.0.113.9");
  EXPECT_FALSE(resp.public_ipv6);  // it is our virtual address
  ASSERT_EQ(resp.interface_ipv4s.size(), 1u);  // IPv4 is passed on unfiltered
  EXPECT_EQ(proto::ipv4_addr_from_pb(resp.interface_ipv4s[0]).to_string(), "10.0.0.5");
  ASSERT_EQ(resp.interface_ipv6s.size(), 1u);
  EXPECT_EQ(proto::ipv6_addr_from_pb(resp.interface_ipv6s[0]).to_string(), "2001:db8::1");
  std::vector<std::string> listeners;
  for (const auto& l : resp.listeners) listeners.push_back(l.url);
  EXPECT_EQ(listeners, (std::vector<std::string>{"tcp://198.51.100.1:11010", "udp://0.0.0.0:11010",
                                                 "udp://0.0.0.0:11010"}));
}

TEST_F(DirectConnectorServiceTest, PunchRequestsReachTheOwnListenerThroughLoopback) {
  struct Case {
    const char* loopback;
    ip::udp::endpoint target;
    std::vector<std::uint8_t> datagram;
  };
  const Case cases[] = {
      {"127.0.0.1",
       {ip::make_address("192.0.2.7"), 4000},
       {0xa0, 0x0f, 0, 0, 6, 0, 6, 0, 192, 0, 2, 7, 0xa0, 0x0f}},
      {"::1",
       {ip::make_address("2001:db8::9"), 4001},
       {0xa1, 0x0f, 0, 0, 7, 0, 18, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0xa1, 0x0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loopback);
    // Stands in for this node's UDP listener.
    ip::udp::socket listener(io, ip::udp::endpoint(ip::make_address(c.loopback), 0));
    const auto port = listener.local_endpoint().port();
    ctx->add_running_listener(url(fmt::format("udp://0.0.0.0:{}", port)));

    auto r = punch(c.target, port);
    ASSERT_TRUE(r) << r.error().to_string();
    auto got = drain(listener);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& [bytes, from] : got) {
      EXPECT_EQ(bytes, c.datagram);
      EXPECT_EQ(from.address(), ip::make_address(c.loopback));
    }
  }
}

TEST_F(DirectConnectorServiceTest, RefusedRequestsSendNothing) {
  ip::udp::socket listener(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  const std::uint32_t port = listener.local_endpoint().port();
  ctx->add_running_listener(url(fmt::format("udp://0.0.0.0:{}", port)));
  ctx->add_running_listener(url("tcp://0.0.0.0:11010"));
  const ip::udp::endpoint remote(ip::make_address("192.0.2.7"), 4000);
  struct Case {
    std::optional<ip::udp::endpoint> target;
    std::uint32_t listener_port;
    std::string text;
    DropReason reason;
  };
  const Case cases[] = {
      {std::nullopt, port, "Execution error: connector_addr is required", DropReason::PunchNoTarget},
      {ip::udp::endpoint(), port, "Execution error: connector_addr 0.0.0.0:0 is not a unicast, non-loopback address",
       DropReason::PunchTargetRefused},
      {ip::udp::endpoint(ip::make_address("127.0.0.1"), 4000), port,
       "Execution error: connector_addr 127.0.0.1:4000 is not a unicast, non-loopback address",
       DropReason::PunchTargetRefused},
      {ip::udp::endpoint(ip::make_address("::ffff:127.0.0.1"), 4000), port,
       "Execution error: connector_addr [::ffff:127.0.0.1]:4000 is not a unicast, non-loopback address",
       DropReason::PunchTargetRefused},
      {ip::udp::endpoint(ip::make_address("224.0.0.1"), 4000), port,
       "Execution error: connector_addr 224.0.0.1:4000 is not a unicast, non-loopback address",
       DropReason::PunchTargetRefused},
      {ip::udp::endpoint(ip::make_address("255.255.255.255"), 4000), port,
       "Execution error: connector_addr 255.255.255.255:4000 is not a unicast, non-loopback address",
       DropReason::PunchTargetRefused},
      {ip::udp::endpoint(ip::make_address("192.0.2.7"), 0), port,
       "Execution error: connector_addr 192.0.2.7:0 is not a unicast, non-loopback address",
       DropReason::PunchTargetRefused},
      {ip::udp::endpoint(ip::make_address("192.168.1.20"), 4000), port,
       "Execution error: connector_addr 192.168.1.20:4000 is not a public address", DropReason::PunchTargetNotPublic},
      {ip::udp::endpoint(ip::make_address("fd00::20"), 4000), port,
       "Execution error: connector_addr [fd00::20]:4000 is not a public address", DropReason::PunchTargetNotPublic},
      {remote, 11010, "Execution error: listener_port 11010 is not a running udp listener",
       DropReason::PunchPortNotListener},
      {remote, port + 1, fmt::format("Execution error: listener_port {} is not a running udp listener", port + 1),
       DropReason::PunchPortNotListener},
      {remote, port + 65536,
       fmt::format("Execution error: listener_port {} is not a running udp listener", port + 65536),
       DropReason::PunchPortNotListener},
  };
  for (const auto& c : cases) {
    const uint64_t before = service->refusals().get(c.reason);
    auto r = punch(c.target, c.listener_port);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(service->refusals().get(c.reason), before + 1) << c.text;
  }
  EXPECT_EQ(service->refusals().total(), std::size(cases));
  EXPECT_TRUE(drain(listener).empty());
}

TEST_F(DirectConnectorServiceTest, PunchRequestsAreRateLimited) {
  ip::udp::socket listener(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  const std::uint32_t port = listener.local_endpoint().port();
  ctx->add_running_listener(url(fmt::format("udp://0.0.0.0:{}", port)));
  const ip::udp::endpoint remote(ip::make_address("192.0.2.7"), 4000);
  // The fake clock moves 30 ms per punch (its pauses): a burst drains the bucket.
  int sent = 0;
  while (punch(remote, port)) ++sent;
  EXPECT_GE(sent, int(DirectConnectorRpcService::kPunchBurst));
  EXPECT_LT(sent, 2 * int(DirectConnectorRpcService::kPunchBurst));
  EXPECT_EQ(service->refusals().get(DropReason::PunchRateLimited), 1u);
  drain(listener);
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(punch(remote, port));  // refilled
  EXPECT_EQ(drain(listener).size(), 3u);
}

TEST_F(DirectConnectorServiceTest, ServedUnderTheNetworkNameOverPeerRpc) {
  auto net = std::make_shared<rpc::test::LoopbackNet>();
  rpc::PeerRpcManagerOptions opts;
  opts.client.clock = opts.server.clock = clock;
  rpc::PeerRpcManager caller(io.get_executor(), std::make_shared<rpc::test::LoopbackTransport>(net, 1), opts);
  rpc::PeerRpcManager callee(io.get_executor(), std::make_shared<rpc::test::LoopbackTransport>(net, 2), opts);
  register_direct_connector_service(*callee.rpc_registry(), ctx);
  caller.run();
  callee.run();
  ctx->add_running_listener(url("udp://0.0.0.0:11010"));

  rpc::ServiceClient<Svc> client(caller.stub(2, "garage"));
  auto list = rpc::test::drive(io, client.json_call({}, "get_ip_list", "{}"));
  ASSERT_TRUE(list && *list) << (list && !*list ? list->error().to_string() : "stuck");
  EXPECT_NE((*list)->find("udp://0.0.0.0:11010"), std::string::npos);
  auto missing = rpc::test::drive(io, client.call<Svc::SendUdpHolePunchPacket>({}, {}));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().to_string(), "Execution error: connector_addr is required");

  for (auto& [id, ch] : net->inbox) ch->close();
  rpc::test::settle(io);
}

}  // namespace
}  // namespace tessarin::peers
