#include <gtest/gtest.h>

#include "support/co_run.h"
#include "tunnel/resolve.h"
#include "tunnel/tunnel.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel {
namespace {

using test::co_run;

TEST(TunnelError, DisplayTexts) {
  struct Case {
    TunnelError err;
    std::string want;
  } cases[] = {
      {TunnelError::io(std::make_error_code(std::errc::io_error), "failed to write frame to transport"),
       "io error: failed to write frame to transport"},
      {TunnelError::InvalidPacket{"body too long"}, "invalid packet. msg: body too long"},
      {TunnelError::ExceedMaxPacketSize{2000, 2001}, "exceed max packet size. max: 2000, input: 2001"},
      {TunnelError::InvalidProtocol{"x"}, "invalid protocol: x"},
      {TunnelError::InvalidAddr{"y"}, "invalid addr: y"},
      {TunnelError::InternalError{"z"}, "internal error z"},
      {TunnelError::ConnIdNotMatch{5, 7}, "conn id not match, expect: 5, actual: 7"},
      {TunnelError::BufferFull{}, "buffer full"},
      {TunnelError::Timeout{}, "timeout"},
      {TunnelError::Shutdown{}, "shutdown"},
      {TunnelError::NoDnsRecordFound{IpVersion::V4}, "no dns record found"},
      {TunnelError::TunError{"t"}, "tunnel error: t"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.want);
  EXPECT_EQ(TunnelError(TunnelError::NoDnsRecordFound{IpVersion::V4}).debug_string(), "NoDnsRecordFound(V4)");
  EXPECT_EQ(TunnelError(TunnelError::Shutdown{}).kind(), TunnelError::Kind::Shutdown);
  EXPECT_EQ(size_t(TunnelError::Kind::TunError), 12u);
  auto g = TunnelError::general(Error("inner").context("outer"));
  // The display shows the error's own text; its causes stay in the value.
  EXPECT_EQ(g.to_string(), "tunnel general error: outer");
}

TEST(TunnelUrl, SchemeKinds) {
  EXPECT_EQ(*tunnel_scheme_from_url(*Url::parse("txt://example.com")), TunnelScheme::Txt);
  EXPECT_EQ(*tunnel_scheme_from_url(*Url::parse("quic://1.2.3.4:1")), TunnelScheme::Quic);
  auto bad = tunnel_scheme_from_url(*Url::parse("wss://example.com/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid Url: wss://example.com/");
}

TEST(TunnelUrl, FromSocketAddr) {
  EXPECT_EQ(build_url_from_socket_addr("[2001:db8::1]:5000", "udp").str(), "udp://[2001:db8::1]:5000");
  EXPECT_EQ(build_url_from_socket_addr("192.0.2.3:80", "tcp").str(), "tcp://192.0.2.3:80");
}

// Answers from a table; counts calls.
class TableResolver : public HostResolver {
 public:
  explicit TableResolver(std::optional<std::vector<std::string>> answer) : answer_(std::move(answer)) {}
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string, uint16_t) override {
    ++calls;
    if (!answer_) co_return make_error("lookup failed");
    std::vector<asio::ip::address> out;
    for (const auto& a : *answer_) out.push_back(asio::ip::make_address(a));
    co_return out;
  }
  int calls = 0;

 private:
  std::optional<std::vector<std::string>> answer_;
};

TunnelResult<SocketAddr> resolve(const std::string& url, IpVersion v, ResolverSet set = {true, nullptr, nullptr}) {
  set.system_dns_first = true;
  return co_run(resolve_url_socket_addrs(*Url::parse(url), v, set));
}

TEST(Resolve, Literals) {
  struct Case {
    const char* url;
    IpVersion v;
    std::string want;  // socket address text, or the error display
  } cases[] = {
      {"tcp://192.0.2.1", IpVersion::Both, "192.0.2.1:11010"},
      {"quic://192.0.2.1", IpVersion::Both, "192.0.2.1:11012"},
      {"udp://[2001:db8::1]", IpVersion::V6, "[2001:db8::1]:11010"},
      {"tcp://192.0.2.1:0", IpVersion::Both, "192.0.2.1:0"},
      {"tcp://192.0.2.1", IpVersion::V6, "no dns record found"},
      {"ring://192.0.2.1", IpVersion::Both,
       "invalid addr: failed to resolve socket addr, url: ring://192.0.2.1, error: Invalid Url: ring://192.0.2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = resolve(c.url, c.v);
    EXPECT_EQ(r ? r->to_string() : r.error().to_string(), c.want);
  }
}

TEST(Resolve, SystemFirstThenGlobalOnError) {
  auto sys = std::make_shared<TableResolver>(std::vector<std::string>{"192.0.2.9", "2001:db8::9"});
  auto global = std::make_shared<TableResolver>(std::vector<std::string>{"192.0.2.77"});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(resolve("tcp://node.test:5", IpVersion::V4, {true, sys, global})->to_string(), "192.0.2.9:5");
  EXPECT_EQ(global->calls, 0);

  bool saw_v4 = false, saw_v6 = false;
  for (int i = 0; i < 64; ++i) {
    auto r = resolve("tcp://node.test:5", IpVersion::Both, {true, sys, global});
    (r->is_v4() ? saw_v4 : saw_v6) = true;
  }
  EXPECT_TRUE(saw_v4 && saw_v6);

  auto failing = std::make_shared<TableResolver>(std::nullopt);
  EXPECT_EQ(resolve("tcp://node.test:5", IpVersion::Both, {true, failing, global})->to_string(), "192.0.2.77:5");
  EXPECT_EQ(global->calls, 1);

  // An empty successful answer is not retried with the other resolver.
  auto empty = std::make_shared<TableResolver>(std::vector<std::string>{});
  auto r = resolve("tcp://node.test:5", IpVersion::Both, {true, empty, global});
  EXPECT_EQ(r.error().kind(), TunnelError::Kind::NoDnsRecordFound);
  EXPECT_EQ(global->calls, 1);

  auto both_fail = resolve("tcp://node.test:5", IpVersion::Both, {true, failing, failing});
  EXPECT_EQ(both_fail.error().kind(), TunnelError::Kind::InvalidAddr);
}

}  // namespace
}  // namespace tessarin::tunnel
