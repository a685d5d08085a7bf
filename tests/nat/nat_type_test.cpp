#include "nat/nat_type.h"

#include <gtest/gtest.h>

namespace tessarin::nat {
namespace {

using boost::asio::ip::make_address;
Endpoint ep(const char* ip, uint16_t port) { return {make_address(ip), port}; }

BindRequestResponse resp(Endpoint server, Endpoint from, std::optional<Endpoint> mapped) {
  BindRequestResponse r;
  r.stun_server_addr = server;
  r.recv_from_addr = from;
  r.mapped_socket_addr = mapped;
  r.real_ip_changed = from.address() != server.address();
  r.real_port_changed = from.port() != server.port();
  return r;
}

const Endpoint kA = ep("198.51.100.1", 3478), kA2 = ep("198.51.100.2", 3479), kAp = ep("198.51.100.1", 3479);
const Endpoint kB = ep("203.0.113.1", 3478);

// Symmetric-looking UDP result: mapped ports 40000, 40003, 40010 on one IP.
StunNatTypeDetectResult sym(std::optional<uint16_t> extra, uint16_t last = 40010) {
  StunNatTypeDetectResult r;
  r.source_addr = ep("0.0.0.0", 5000);
  r.stun_resps = {resp(kA, kA, ep("192.0.2.9", 40000)), resp(kB, kB, ep("192.0.2.9", 40003)),
                  resp(kB, kB, ep("192.0.2.9", last))};
  if (extra) {
    r.extra_bind_test = resp(kA, kA, ep("192.0.2.9", *extra));
  }
  return r;
}

TEST(NatType, UdpClassification) {
  auto cone = [](std::vector<BindRequestResponse> resps, Endpoint source = ep("0.0.0.0", 5000)) {
    StunNatTypeDetectResult r;
    r.source_addr = source;
    r.stun_resps = std::move(resps);
    return r;
  };
  const auto m = ep("192.0.2.9", 6000);
  struct Case {
    const char* name;
    StunNatTypeDetectResult result;
    NatType want;
  };
  std::vector<Case> cases = {
      {"no responses", cone({}), NatType::Unknown},
      {"one sender", cone({resp(kA, kA, m), resp(kA, kA, m)}), NatType::Unknown},
      {"open internet", cone({resp(kA, kA, ep("192.0.2.9", 5000)), resp(kA, kA2, ep("192.0.2.9", 5000))},
                             ep("192.0.2.9", 5000)),
       NatType::OpenInternet},
      {"no pat on unspecified source", cone({resp(kA, kA, ep("192.0.2.9", 5000)), resp(kA, kA2, ep("192.0.2.9", 5000))}),
       NatType::NoPat},
      {"full cone", cone({resp(kA, kA, m), resp(kA, kA2, m)}), NatType::FullCone},
      {"restricted", cone({resp(kA, kA, m), resp(kA, kAp, m)}), NatType::Restricted},
      {"port restricted", cone({resp(kA, kA, m), resp(kB, kB, m)}), NatType::PortRestricted},
      {"two public ips", cone({resp(kA, kA, m), resp(kB, kB, ep("192.0.2.10", 6000))}), NatType::Symmetric},
      {"no mapped address", cone({resp(kA, kA, std::nullopt), resp(kB, kB, std::nullopt)}), NatType::Symmetric},
      {"easy inc", sym(40011), NatType::SymmetricEasyInc},
      {"easy dec", sym(39990), NatType::SymmetricEasyDec},
      {"extra equals max", sym(40010), NatType::Symmetric},
      {"extra 100 above", sym(40110), NatType::Symmetric},
      {"extra 99 above", sym(40109), NatType::SymmetricEasyInc},
      {"no extra", sym(std::nullopt), NatType::Symmetric},
      {"spread 15 passes", sym(40016, 40015), NatType::SymmetricEasyInc},
      {"spread 16", sym(40017, 40016), NatType::Symmetric},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result.nat_type(), c.want) << c.name;
}

TEST(NatType, TcpClassification) {
  auto tcp = [](std::vector<BindRequestResponse> resps, Endpoint source) {
    StunNatTypeDetectResult r;
    r.transport = StunTransport::Tcp;
    r.source_addr = source;
    r.stun_resps = std::move(resps);
    return r;
  };
  const auto src = ep("10.0.0.2", 50001);
  struct Case {
    const char* name;
    StunNatTypeDetectResult result;
    NatType want;
  };
  std::vector<Case> cases = {
      {"open before sender count", tcp({resp(kA, kA, src)}, src), NatType::OpenInternet},
      {"no responses", tcp({}, src), NatType::Unknown},
      {"no pat", tcp({resp(kA, kA, ep("192.0.2.9", 50001)), resp(kB, kB, ep("192.0.2.9", 50001))}, src),
       NatType::NoPat},
      {"full cone", tcp({resp(kA, kA, ep("192.0.2.9", 7)), resp(kB, kB, ep("192.0.2.9", 7))}, src), NatType::FullCone},
      {"symmetric", tcp({resp(kA, kA, ep("192.0.2.9", 7)), resp(kB, kB, ep("192.0.2.9", 8))}, src),
       NatType::Symmetric},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result.nat_type(), c.want) << c.name;
}

TEST(NatType, DerivedValues) {
  StunNatTypeDetectResult empty;
  EXPECT_EQ(empty.min_mapped_port(), 0);
  EXPECT_EQ(empty.max_mapped_port(), 65535);

  StunNatTypeDetectResult r;
  r.stun_resps = {resp(kA, kA, ep("2001:db8::1", 9)), resp(kA, kA, ep("192.0.2.9", 7)),
                  resp(kB, kB, ep("10.0.0.1", 8)), resp(kB, kB, ep("192.0.2.9", 7))};
  r.extra_bind_test = resp(kA, kA, ep("1.1.1.1", 1));  // never counted
  EXPECT_EQ(r.distinct_server_addrs(), (std::vector<Endpoint>{kA, kB}));
  EXPECT_EQ(r.public_ips(), (std::vector<boost::asio::ip::address>{make_address("10.0.0.1"), make_address("192.0.2.9"),
                                                                    make_address("2001:db8::1")}));
  EXPECT_EQ(r.min_mapped_port(), 7);
  EXPECT_EQ(r.max_mapped_port(), 9);
}

TEST(NatType, PicksFirstTwoServersAndOneOther) {
  std::mt19937_64 rng(7);
  EXPECT_EQ(pick_detect_servers({"a"}, rng).servers, (std::vector<std::string>{"a"}));
  EXPECT_EQ(pick_detect_servers({"a", "b", "c"}, rng).servers, (std::vector<std::string>{"a", "b", "c"}));
  std::set<std::string> thirds;
  for (int i = 0; i < 200; ++i) {
    auto d = pick_detect_servers({"a", "b", "c", "d", "e"}, rng);
    ASSERT_EQ(d.servers.size(), 3u);
    EXPECT_EQ(d.servers[0], "a");
    EXPECT_EQ(d.servers[1], "b");
    thirds.insert(d.servers[2]);
  }
  EXPECT_EQ(thirds, (std::set<std::string>{"c", "d", "e"}));
}

}  // namespace
}  // namespace tessarin::nat
