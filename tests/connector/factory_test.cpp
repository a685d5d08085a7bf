// Connectors from URLs: kinds, default ports, refusals, address families
// and the check that the underlay does not run over our own virtual network.
#include <gtest/gtest.h>

#include "connector/factory.h"
#include "connector/fixture.h"

// GCC 12 with the sanitizers misreads Asio's recycled coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace {
using namespace testing;
using tunnel::IpVersion;
namespace ip = boost::asio::ip;

class FactoryTest : public ConnectorFixture {
 protected:
  CoreResult<ConnectorPtr> make(std::string_view url, IpVersion v = IpVersion::Both) {
    return run(create_connector_by_url(url, env_for(names), v));
  }
  std::shared_ptr<FakeNames> names = std::make_shared<FakeNames>();
};

TEST_F(FactoryTest, KindsAndFailuresByUrl) {
  struct Case {
    const char* url;
    const char* error;  // empty: success
  } cases[] = {
      {"tcp://10.0.0.1", ""},
      {"udp://[2001:db8::1]:5000", ""},
      {"quic://10.0.0.1", ""},
      {"ring://00000000-0000-0000-0000-000000000001", ""},
      {"http://bootstrap.test/path", ""},
      {"txt://peers.example.org", ""},
      {"srv://example.org", ""},
      {"ws://host:80", "tunnel error invalid protocol: ws"},
      {"wss://host", "tunnel error invalid protocol: wss"},
      {"foo://x", "tunnel error invalid protocol: foo"},
      {"txt:example.org", "Invalid Url: host should not be empty in txt or srv url: txt:example.org"},
      {"not a url", "Invalid Url: not a url"},
      {"tcp://unknown.test:1", "failed to resolve socket addr, url: tcp://unknown.test:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = make(c.url);
    if (!*c.error) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ((*r)->remote_url().str(), Url::parse(c.url)->str());
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
}

TEST_F(FactoryTest, AddressFamilyAndDefaultPorts) {
  auto addrs = [](std::initializer_list<const char*> l) {
    std::vector<ip::address> v;
    for (auto* a : l) v.push_back(ip::make_address(a));
    return v;
  };
  names->names["v6only.test"] = addrs({"2001:db8::7"});
  names->names["v4only.test"] = addrs({"192.0.2.1", "192.0.2.2"});
  EXPECT_TRUE(make("tcp://v4only.test", IpVersion::Both));
  auto none = make("tcp://v6only.test", IpVersion::V4);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "tunnel error no dns record found, ip version: V4");
  EXPECT_FALSE(make("quic://v4only.test", IpVersion::V6));

  auto ports = run(dns_socket_addrs(*Url::parse("quic://10.0.0.1"), &tunnel_default_port, {}));
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->front().to_string(), "10.0.0.1:11012");
  ports = run(dns_socket_addrs(*Url::parse("tcp://10.0.0.1"), &tunnel_default_port, {}));
  EXPECT_EQ(ports->front().to_string(), "10.0.0.1:11010");
  EXPECT_FALSE(run(dns_socket_addrs(*Url::parse("ring://x"), &tunnel_default_port, {})));
}

TEST_F(FactoryTest, RefusesTheNodesOwnManagedIpv6) {
  ctx->set_ipv6(ip::network_v6(ip::make_address_v6("2001:db8::5"), 64));
  names->names["self.test"] = {ip::make_address("2001:db8::5")};
  auto r = make("udp://self.test:11010");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreErrorKind::InvalidUrl);
  EXPECT_EQ(r.error().value(),
            "udp://self.test:11010 resolves to Tessarin-managed IPv6 2001:db8::5, refusing overlay-backed underlay "
            "connection");
  // Another address of the same name is still usable.
  names->names["self.test"].push_back(ip::make_address("192.0.2.9"));
  EXPECT_TRUE(make("udp://self.test:11010"));
}

TEST(NormalizeUrlHost, NamesOfNonSpecialUrlsBecomeAscii) {
  auto n = normalize_url_host(*Url::parse("tcp://B%C3%BCcher.example:11010"));
  ASSERT_TRUE(n) << n.error().full_text();
  EXPECT_EQ(n->str(), "tcp://xn--bcher-kva.example:11010");
  auto same = normalize_url_host(*Url::parse("tcp://10.0.0.1:1"));
  EXPECT_EQ(same->str(), "tcp://10.0.0.1:1");
  EXPECT_FALSE(normalize_url_host(*Url::parse("tcp://%FF%FE.example:1")));
}

}  // namespace
}  // namespace tessarin::connector
