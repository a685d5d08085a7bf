#include "nat/port_mapping.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "nat/nat_pmp.h"
#include "support/co_run.h"

namespace tessarin::nat {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address_v4;
using asio::ip::udp;
using namespace std::chrono_literals;

Url url(const char* s) { return *Url::parse(s); }

TEST(PortMapping, EligibleListeners) {
  struct Case {
    const char* url;
    bool eligible;
  };
  for (auto c : {Case{"udp://0.0.0.0:11010", true}, Case{"udp://10.1.2.3:1", true}, Case{"udp://172.20.0.1:1", true},
                 Case{"udp://192.168.1.10:1", true}, Case{"udp://169.254.1.1:1", true},
                 Case{"tcp://0.0.0.0:11010", false}, Case{"udp://127.0.0.1:1", false},
                 Case{"udp://255.255.255.255:1", false}, Case{"udp://203.0.113.7:1", false},
                 Case{"udp://172.32.0.1:1", false}, Case{"udp://[::]:1", false}, Case{"udp://example.org:1", false}}) {
    EXPECT_EQ(mapping_eligible(url(c.url), false), c.eligible) << c.url;
  }
  EXPECT_FALSE(mapping_eligible(url("udp://0.0.0.0:11010"), true));
}

// A gateway that says "mapped" but names no usable port has mapped nothing.
TEST(PortMapping, ReservedPortOfTheGatewaysAnswer) {
  const struct {
    const char* text;
    std::optional<uint16_t> port;
  } cases[] = {{"41000", 41000}, {"1", 1},          {"65535", 65535},    {"0", std::nullopt},
               {"65536", std::nullopt}, {"70000", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
               {"12ab", std::nullopt},  {"-5", std::nullopt},    {" 80", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(nat::parse_reserved_port(c.text), c.port) << '"' << c.text << '"';
}

TEST(PortMapping, LocalAddressTowardTheGateway) {
  auto gw = make_address_v4("127.0.0.1");
  EXPECT_EQ(*local_addr_for_gateway(gw, url("udp://10.0.0.5:11010")), Endpoint(make_address_v4("10.0.0.5"), 11010));
  EXPECT_EQ(*local_addr_for_gateway(gw, url("udp://0.0.0.0:11010")), Endpoint(make_address_v4("127.0.0.1"), 11010));
  EXPECT_EQ(local_addr_for_gateway(gw, url("udp://0.0.0.0")).error().text(), "listener port is missing");
  EXPECT_EQ(local_addr_for_gateway(gw, url("udp://[::]:1")).error().text(), "listener must be ipv4");
  EXPECT_EQ(local_addr_for_gateway(gw, url("udp://host.example:1")).error().text(), "listener must be ipv4");
}

// A NAT-PMP gateway on loopback that answers each request with what
// `answer` makes of it (nothing: stays silent) and records the requests.
struct FakeGateway {
  explicit FakeGateway(asio::io_context& io) : sock(io, udp::endpoint(make_address_v4("127.0.0.1"), 0)) {}
  udp::socket sock;
  std::vector<std::array<uint8_t, 12>> requests;
  std::function<std::optional<std::vector<uint8_t>>(const std::array<uint8_t, 12>&)> answer;

  asio::awaitable<void> serve() {
    for (;;) {
      std::array<uint8_t, 12> req{};
      udp::endpoint from;
      co_await sock.async_receive_from(asio::buffer(req), from, asio::use_awaitable);
      requests.push_back(req);
      if (auto a = answer(req)) co_await sock.async_send_to(asio::buffer(*a), from, asio::use_awaitable);
    }
  }
  uint16_t port() const { return sock.local_endpoint().port(); }
};

std::vector<uint8_t> mapping_response(uint16_t result, const std::array<uint8_t, 12>& req, uint16_t external) {
  std::vector<uint8_t> r(16, 0);
  r[1] = 129;
  store_u16_be(&r[2], result);
  std::copy(req.begin() + 4, req.begin() + 6, r.begin() + 8);
  store_u16_be(&r[10], external);
  return r;
}

TEST(NatPmpMapping, RefusedAnyPortThenSamePort) {
  asio::io_context io;
  FakeGateway gw(io);
  gw.answer = [](const std::array<uint8_t, 12>& req) {
    const bool any = load_u16_be(&req[6]) == 0;
    return mapping_response(any ? 2 : 0, req, any ? 0 : load_u16_be(&req[6]));
  };
  asio::co_spawn(io, gw.serve(), asio::detached);
  auto out = test::run_until_done(io, [&]() -> asio::awaitable<std::optional<Result<UdpPortMapping>>> {
    co_return co_await nat_pmp_add_udp_port_mapping(Endpoint(make_address_v4("127.0.0.1"), 11010),
                                                    url("udp://0.0.0.0:11010"), make_address_v4("127.0.0.1"),
                                                    *async::system_clock(), gw.port());
  }());
  auto& m = *out;
  ASSERT_TRUE(m) << m.error().full_text();
  EXPECT_EQ(m->gateway_external_port, 11010);
  EXPECT_STREQ(m->backend(), "nat-pmp");
  ASSERT_EQ(gw.requests.size(), 2u);
  EXPECT_EQ(gw.requests[0], encode_nat_pmp_udp_request(11010, 0, 300));
  EXPECT_EQ(gw.requests[1], encode_nat_pmp_udp_request(11010, 11010, 300));
}

TEST(NatPmpMapping, SilentGatewayGivesTheCombinedError) {
  asio::io_context io;
  async::FakeClock clock;
  FakeGateway gw(io);
  gw.answer = [](const auto&) { return std::nullopt; };
  asio::co_spawn(io, gw.serve(), asio::detached);
  std::optional<Result<UdpPortMapping>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out = co_await nat_pmp_add_udp_port_mapping(Endpoint(make_address_v4("127.0.0.1"), 11010),
                                                    url("udp://0.0.0.0:11010"), make_address_v4("127.0.0.1"), clock,
                                                    gw.port());
      },
      asio::detached);
  for (int i = 0; i < 2; ++i) {
    while (clock.sleepers() == 0) io.run_one();
    clock.advance(1s);
  }
  while (!out) io.run_one();
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().full_text(),
            "map udp socket for udp://0.0.0.0:11010 via nat-pmp gateway 127.0.0.1: nat-pmp udp mapping failed for "
            "udp://0.0.0.0:11010: any-port error: wait nat-pmp udp mapping response private_port=11010 "
            "gateway=127.0.0.1; same-port error: wait nat-pmp udp mapping response private_port=11010 "
            "gateway=127.0.0.1");
  EXPECT_EQ(gw.requests.size(), 2u);
}

TEST(MappingBudget, ReservesUpToTheCap) {
  auto b = std::make_shared<MappingBudget>(2);
  auto s1 = MappingBudget::try_reserve(b);
  auto s2 = MappingBudget::try_reserve(b);
  EXPECT_TRUE(s1 && s2);
  EXPECT_FALSE(MappingBudget::try_reserve(b));
  s1.reset();
  EXPECT_EQ(b->live(), 1u);
  EXPECT_TRUE(MappingBudget::try_reserve(b));
}

// A mapping that stands after the caller went on reaches whoever asks for
// it, before or after it came; with no one left, it is dropped (and the
// gateway's entry with it).
TEST(LateMapping, ReachesItsTakerWhicheverComesFirst) {
  struct Case {
    const char* name;
    bool taker_first;
    bool taker;
  };
  for (const auto& c : {Case{"taker first", true, true}, Case{"mapping first", false, true},
                        Case{"no taker", false, false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = async::make_oneshot<bool>();
    std::optional<PublicAddr> got;
    auto late = std::make_shared<LateMapping>();
    auto take = [&](PublicAddr a) { got = std::move(a); };
    if (c.taker_first) late->on_ready(take);
    late->deliver(PublicAddr{Endpoint(make_address_v4("11.51.100.12"), 41000),
                             UdpPortMappingLease{std::move(tx), "igd", 41000}, nullptr});
    if (!c.taker_first && c.taker) late->on_ready(take);
    if (!c.taker) {
      EXPECT_EQ(rx.try_recv().error().code, async::Errc::empty) << "held until the handle goes";
      late.reset();
      EXPECT_EQ(rx.try_recv().error().code, async::Errc::closed);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->mapped.port(), 41000);
    ASSERT_TRUE(got->lease);
    EXPECT_EQ(got->lease->gateway_external_port, 41000);
    got.reset();
    EXPECT_EQ(rx.try_recv().error().code, async::Errc::closed) << "the lease went with its taker";
  }
}

}  // namespace
}  // namespace tessarin::nat
