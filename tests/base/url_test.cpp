#include "base/url.h"

#include <gtest/gtest.h>

namespace tessarin {
namespace {

struct ParseCase {
  const char* input;
  const char* expected;  // nullptr: must fail
};

// Expected serializations are those of the WHATWG URL Standard.
const ParseCase kParseCases[] = {
    // Tunnel schemes are not special: host and path stay as written.
    {"tcp://1.2.3.4:11010", "tcp://1.2.3.4:11010"},
    {"TCP://1.2.3.4:11010", "tcp://1.2.3.4:11010"},
    {"udp://0.0.0.0:0", "udp://0.0.0.0:0"},
    {"tcp://192.0.2.3:80", "tcp://192.0.2.3:80"},
    {"quic://Example.COM", "quic://Example.COM"},
    {"tcp://1.2.3.4:11010/", "tcp://1.2.3.4:11010/"},
    {"udp://0.0.0.0:11010/eth0", "udp://0.0.0.0:11010/eth0"},
    {"tcp://", "tcp://"},
    {"tcp://1.2.3.4:", "tcp://1.2.3.4"},
    {"txt://example.com", "txt://example.com"},
    {"srv://example.com", "srv://example.com"},
    {"wg://1.2.3.4:51820", "wg://1.2.3.4:51820"},
    {"ring://3ee7e6b4-4a7a-4a52-9a4f-2c3d8e5e6c1a", "ring://3ee7e6b4-4a7a-4a52-9a4f-2c3d8e5e6c1a"},
    {"ring:abc", "ring:abc"},
    {"localhost:443", "localhost:443"},
    {"tcp://h/?q='x' y", "tcp://h/?q='x'%20y"},
    {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
    // IPv6, bracketed and compressed.
    {"udp://[2001:DB8:0:0:0:0:0:1]:5000", "udp://[2001:db8::1]:5000"},
    {"tcp://[::]:11010", "tcp://[::]:11010"},
    {"http://[0:0::1]", "http://[::1]/"},
    {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
    {"http://[::ffff:192.0.2.1]/", "http://[::ffff:c000:201]/"},
    {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/"},
    // Special schemes: lower-cased host, default port dropped, "/" path.
    {"http://EXAMPLE.com", "http://example.com/"},
    {"HTTP://Example.COM:80/a?b#c", "http://example.com/a?b#c"},
    {"https://example.com:443/", "https://example.com/"},
    {"https://example.com:0443/", "https://example.com/"},
    {"http://example.com:8080", "http://example.com:8080/"},
    {"ws://h:80", "ws://h/"},
    {"wss://h:443/x", "wss://h/x"},
    {"ftp://h:21/", "ftp://h/"},
    {"http://example.com:/", "http://example.com/"},
    {"http://ex%41mple.com/", "http://example.com/"},
    {"http://user:pa ss@Host:8080/p", "http://user:pa%20ss@host:8080/p"},
    {"http://@host", "http://host/"},
    {"http:\\\\example.com\\a", "http://example.com/a"},
    {"http:example.com", "http://example.com/"},
    {"  http://exa\tmple.com/\n ", "http://example.com/"},
    {"http://example.com/a/./b/../c", "http://example.com/a/c"},
    {"http://example.com/%2e%2E/x", "http://example.com/x"},
    {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f"},
    {"http://example.com/?q='x'", "http://example.com/?q=%27x%27"},
    {"file://localhost/etc", "file:///etc"},
    {"file:///C|/x", "file:///C:/x"},
    // WHATWG numeric IPv4 forms.
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://3232235777", "http://192.168.1.1/"},
    {"http://0300.0250.01.01/", "http://192.168.1.1/"},
    {"http://1.2.3.4./", "http://1.2.3.4/"},
    // Failures.
    {"", nullptr},
    {"   ", nullptr},
    {"192.0.2.1:443", nullptr},
    {"not a url", nullptr},
    {"//example.com/", nullptr},
    {"http://", nullptr},
    {"http://user@/", nullptr},
    {"tcp://:80", nullptr},
    {"tcp://1.2.3.4:65536", nullptr},
    {"tcp://1.2.3.4:99999999999999999999", nullptr},
    {"tcp://1.2.3.4:1a", nullptr},
    {"tcp://a b", nullptr},
    {"http://a b/", nullptr},
    {"http://exa%mple.com/", nullptr},
    {"http://1.2.3.256/", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://foo.09/", nullptr},
    {"http://0x100000000/", nullptr},
    {"http://[::1", nullptr},
    {"http://[1::2::3]/", nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
    {"http://[::1%eth0]/", nullptr},
    {"http://[::1.2.3]/", nullptr},
    {"udp://[2001:db8::g]", nullptr},
    {"http://\xe4\xbe\x8b.jp/", nullptr},  // no IDNA support
};

class UrlParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(UrlParseTest, SerializesCanonically) {
  const ParseCase& c = GetParam();
  auto url = Url::parse(c.input);
  if (c.expected == nullptr) {
    ASSERT_FALSE(url.has_value()) << "parsed as " << url->str();
    EXPECT_EQ(url.error().text(), "failed to parse url");
    return;
  }
  ASSERT_TRUE(url.has_value()) << url.error().text();
  EXPECT_EQ(url->str(), c.expected);
  // The serialization parses back to itself.
  auto again = Url::parse(url->str());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *url);
}

INSTANTIATE_TEST_SUITE_P(Table, UrlParseTest, testing::ValuesIn(kParseCases), [](const auto& info) {
  return "case" + std::to_string(info.index);
});

Url must_parse(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) ADD_FAILURE() << "cannot parse " << text;
  return *url;
}

TEST(Url, Components) {
  Url u = must_parse("HTTPS://user:pw@Example.com:8443/a/b?x=1#frag");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_TRUE(u.is_special());
  EXPECT_EQ(u.username(), "user");
  EXPECT_EQ(u.password(), "pw");
  EXPECT_EQ(u.host_str(), "example.com");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/a/b");
  EXPECT_EQ(u.query(), "x=1");
  EXPECT_EQ(u.fragment(), "frag");
  EXPECT_EQ(fmt::format("{}", u), "https://user:pw@example.com:8443/a/b?x=1#frag");

  Url ring = must_parse("ring:abc");
  EXPECT_FALSE(ring.has_host());
  EXPECT_TRUE(ring.has_opaque_path());
  EXPECT_EQ(ring.path(), "abc");
  EXPECT_EQ(ring.query(), std::nullopt);

  Url empty_query = must_parse("tcp://h?");
  EXPECT_EQ(empty_query.query(), "");
  EXPECT_EQ(empty_query.path(), "");
}

TEST(Url, HostKindsAndAddresses) {
  struct Case {
    const char* input;
    HostKind kind;
    const char* ip;  // text of the address, or nullptr
  };
  const Case cases[] = {
      {"tcp://192.0.2.1:11010", HostKind::Ipv4, "192.0.2.1"},
      {"http://0x7f.1/", HostKind::Ipv4, "127.0.0.1"},
      {"udp://[2001:db8::1]", HostKind::Ipv6, "2001:db8::1"},
      {"http://[::ffff:192.0.2.1]/", HostKind::Ipv6, "::ffff:192.0.2.1"},
      {"tcp://example.com", HostKind::Domain, nullptr},
      // An opaque host in another numeric form stays a name.
      {"tcp://01.2.3.4", HostKind::Domain, nullptr},
      {"tcp://", HostKind::Domain, nullptr},
      {"ring:abc", HostKind::None, nullptr},
      {"tcp:/x", HostKind::None, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Url u = must_parse(c.input);
    EXPECT_EQ(u.host_kind(), c.kind);
    EXPECT_EQ(u.has_host(), c.kind != HostKind::None);
    if (c.ip) {
      ASSERT_TRUE(u.ip().has_value());
      EXPECT_EQ(u.ip()->to_string(), c.ip);
      EXPECT_EQ(u.ipv4().has_value(), c.kind == HostKind::Ipv4);
      EXPECT_EQ(u.ipv6().has_value(), c.kind == HostKind::Ipv6);
    } else {
      EXPECT_FALSE(u.ip().has_value());
    }
  }
}

TEST(Url, PortOrKnownDefault) {
  EXPECT_EQ(must_parse("http://h").port_or_known_default(), 80);
  EXPECT_EQ(must_parse("wss://h").port_or_known_default(), 443);
  EXPECT_EQ(must_parse("ftp://h").port_or_known_default(), 21);
  EXPECT_EQ(must_parse("http://h:81").port_or_known_default(), 81);
  EXPECT_EQ(must_parse("tcp://h").port_or_known_default(), std::nullopt);
  EXPECT_EQ(must_parse("tcp://h:0").port_or_known_default(), 0);
  EXPECT_EQ(must_parse("http://h:80").port(), std::nullopt);
}

// How tunnel URLs are made from socket addresses.
TEST(Url, IpHostAndPortFromSocketAddress) {
  Url v6 = must_parse("udp://0.0.0.0");
  ASSERT_TRUE(v6.set_ip_host(boost::asio::ip::make_address("2001:db8::1")));
  ASSERT_TRUE(v6.set_port(5000));
  EXPECT_EQ(v6.str(), "udp://[2001:db8::1]:5000");
  EXPECT_EQ(v6.host_kind(), HostKind::Ipv6);

  Url v4 = must_parse("tcp://0.0.0.0");
  ASSERT_TRUE(v4.set_ip_host(boost::asio::ip::make_address("192.0.2.3")));
  ASSERT_TRUE(v4.set_port(80));
  EXPECT_EQ(v4.str(), "tcp://192.0.2.3:80");
  EXPECT_EQ(v4.ipv4(), boost::asio::ip::make_address_v4("192.0.2.3"));

  Url twin = must_parse("tcp://0.0.0.0:11010");
  ASSERT_TRUE(twin.set_host("[::]"));
  EXPECT_EQ(twin.str(), "tcp://[::]:11010");
  EXPECT_EQ(twin, must_parse("tcp://[0::0]:11010"));
}

TEST(Url, SetPort) {
  Url u = must_parse("https://h:8443/x");
  ASSERT_TRUE(u.set_port(443));
  EXPECT_EQ(u.str(), "https://h/x");
  ASSERT_TRUE(u.set_port(1));
  EXPECT_EQ(u.str(), "https://h:1/x");
  ASSERT_TRUE(u.set_port(std::nullopt));
  EXPECT_EQ(u.str(), "https://h/x");

  for (const char* no_port : {"ring:abc", "tcp://", "file:///x", "tcp:/x"}) {
    Url n = must_parse(no_port);
    EXPECT_FALSE(n.set_port(1)) << no_port;
    EXPECT_EQ(n.str(), no_port);
  }
}

TEST(Url, SetHost) {
  Url u = must_parse("http://a/p");
  ASSERT_TRUE(u.set_host("Example.COM"));
  EXPECT_EQ(u.str(), "http://example.com/p");
  ASSERT_TRUE(u.set_host("0x7f.1"));
  EXPECT_EQ(u.str(), "http://127.0.0.1/p");
  EXPECT_EQ(u.host_kind(), HostKind::Ipv4);
  for (const char* bad : {"", "a b", "a:1", "a/b", "[::1", "1.2.3.256"}) {
    EXPECT_FALSE(u.set_host(bad)) << bad;
    EXPECT_EQ(u.str(), "http://127.0.0.1/p");
  }

  Url t = must_parse("tcp:/x");
  ASSERT_TRUE(t.set_host("Node"));
  EXPECT_EQ(t.str(), "tcp://Node/x");

  Url ring = must_parse("ring:abc");
  EXPECT_FALSE(ring.set_host("h"));
}

TEST(Url, SetScheme) {
  Url u = must_parse("http://h:443/");
  ASSERT_TRUE(u.set_scheme("HTTPS"));
  EXPECT_EQ(u.str(), "https://h/");
  EXPECT_FALSE(u.set_scheme("tcp"));  // special to non-special
  EXPECT_FALSE(u.set_scheme("1x"));
  EXPECT_FALSE(u.set_scheme(""));
  EXPECT_EQ(u.str(), "https://h/");

  Url t = must_parse("tcp://h:11010");
  ASSERT_TRUE(t.set_scheme("udp"));
  EXPECT_EQ(t.str(), "udp://h:11010");
  EXPECT_FALSE(t.set_scheme("http"));
}

TEST(Url, SetPath) {
  Url u = must_parse("udp://0.0.0.0:11010");
  ASSERT_TRUE(u.set_path("eth0"));
  EXPECT_EQ(u.str(), "udp://0.0.0.0:11010/eth0");
  ASSERT_TRUE(u.set_path(""));
  EXPECT_EQ(u.str(), "udp://0.0.0.0:11010");

  Url h = must_parse("http://h/old?q");
  ASSERT_TRUE(h.set_path("a b?#/../c"));
  EXPECT_EQ(h.str(), "http://h/c?q");
  ASSERT_TRUE(h.set_path("x?y#z"));
  EXPECT_EQ(h.str(), "http://h/x%3Fy%23z?q");
  ASSERT_TRUE(h.set_path(""));
  EXPECT_EQ(h.str(), "http://h/?q");

  Url ring = must_parse("ring:abc");
  EXPECT_FALSE(ring.set_path("x"));
}

TEST(Url, SetQuery) {
  Url u = must_parse("http://h/p#f");
  u.set_query("a=1 2&b='#'");
  EXPECT_EQ(u.str(), "http://h/p?a=1%202&b=%27%23%27#f");
  u.set_query(std::nullopt);
  EXPECT_EQ(u.str(), "http://h/p#f");
  u.set_query("");
  EXPECT_EQ(u.str(), "http://h/p?#f");

  Url t = must_parse("txt://example.com");
  t.set_query("k='v'");
  EXPECT_EQ(t.str(), "txt://example.com?k='v'");
}

TEST(Url, PercentDecode) {
  EXPECT_EQ(url_percent_decode("eth%300"), "eth00");
  EXPECT_EQ(url_percent_decode("a%2fb%2F"), "a/b/");
  EXPECT_EQ(url_percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(url_percent_decode("%"), "%");
}

}  // namespace
}  // namespace tessarin
