// Bootstrap over HTTP against a small server the test runs on loopback:
// redirects, URL lists in the body, refusals and the body cap.
#include <gtest/gtest.h>

#include "connector/fixture.h"
#include "connector/http_connector.h"

// GCC 12 with the sanitizers misreads Asio's recycled coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace {
using namespace testing;
namespace ip = boost::asio::ip;

// Answers each request with the canned response of its path.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(asio::io_context& io) : acceptor_(io, {ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  void answer(const std::string& path, int status, std::vector<std::string> headers, std::string body) {
    std::string r = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", status, body.size());
    for (auto& h : headers) r += h + "\r\n";
    responses_[path] = r + "\r\n" + body;
  }
  std::vector<std::string> requests;

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::streambuf buf;
      auto [rec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (rec) continue;
      std::string req(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + long(n));
      requests.push_back(req);
      const auto sp1 = req.find(' ');
      const std::string path = req.substr(sp1 + 1, req.find(' ', sp1 + 1) - sp1 - 1);
      auto it = responses_.find(path);
      const std::string resp =
          it != responses_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope";
      co_await asio::async_write(sock, asio::buffer(resp), asio::as_tuple(asio::use_awaitable));
    }
  }
  ip::tcp::acceptor acceptor_;
  std::map<std::string, std::string> responses_;
};

class HttpConnectorTest : public ConnectorFixture {
 protected:
  // A connect through http://<server><path>; the connector for inspection.
  tunnel::TunnelResult<tunnel::TunnelPtr> connect(const std::string& path) {
    ConnectorEnv env = env_for();
    env.http = curl_http_client();
    connector = std::make_unique<HttpTunnelConnector>(*Url::parse(server.base() + path), env);
    return run(connector->connect());
  }
  std::string error_text(const tunnel::TunnelResult<tunnel::TunnelPtr>& r) {
    const auto* g = r.error().get_if<tunnel::TunnelError::General>();
    return g ? g->error.full_text() : r.error().to_string();
  }
  std::string peer() const { return fmt::format("tcp://127.0.0.1:{}", sink.port()); }

  TinyHttpServer server{io};
  TcpSink sink{io};
  std::unique_ptr<HttpTunnelConnector> connector;
};

TEST_F(HttpConnectorTest, RedirectToAPeerUrlAndTheTunnelShowsTheHttpUrl) {
  server.answer("/r", 302, {"Location: " + peer()}, "");
  auto t = connect("/r");
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(connector->redirect_type(), HttpRedirectType::RedirectToUrl);
  auto info = (*t)->info();
  EXPECT_EQ(info->tunnel_type, "http-tcp");
  EXPECT_EQ(info->remote_addr->str(), server.base() + "/r");
  ASSERT_TRUE(info->resolved_remote_addr);
  EXPECT_EQ(info->resolved_remote_addr->str(), peer());
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_NE(server.requests[0].find("X-Network-Name: garage\r\n"), std::string::npos);
  EXPECT_NE(server.requests[0].find("User-Agent: tessarin/2.6.4\r\n"), std::string::npos);
}

TEST_F(HttpConnectorTest, SelectionPaths) {
  server.answer("/query", 301, {"Location: http://other.test/x?a=notaurl&b=" + peer() + "&c=ring%3A%2F%2Fabc"}, "");
  server.answer("/prefix", 307, {"Location: http://" + peer()}, "");
  server.answer("/body", 200, {}, "\r\n  junk line\r\n\n" + peer() + "\r\n\r\n");
  struct Case {
    const char* path;
    HttpRedirectType type;
  } cases[] = {{"/query", HttpRedirectType::RedirectToQuery},
               {"/prefix", HttpRedirectType::RedirectToUrl},
               {"/body", HttpRedirectType::BodyUrls}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto t = connect(c.path);
    ASSERT_TRUE(t) << error_text(t);
    EXPECT_EQ(connector->redirect_type(), c.type);
  }
}

TEST_F(HttpConnectorTest, RefusedAnswers) {
  server.answer("/ring", 302, {"Location: ring://00000000-0000-0000-0000-000000000001"}, "");
  server.answer("/loop", 302, {"Location: txt://peers.test"}, "");
  server.answer("/noloc", 302, {}, "");
  server.answer("/https", 302, {"Location: https://other.test/"}, "");
  server.answer("/empty", 204, {}, "");
  server.answer("/lines", 200, {}, "http://a/\nsrv://b\nnot a url\n");
  server.answer("/huge", 200, {}, std::string(kMaxHttpBody + 1, 'x'));
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/ring", "no valid connector url found in url: ring://00000000-0000-0000-0000-000000000001"},
      {"/loop", "no valid connector url found in url: txt://peers.test"},
      {"/noloc", "Invalid Url: no redirect address found"},
      {"/https", "no valid connector url found in url: https://other.test/"},
      {"/empty", "no valid connector url found, response body: "},
      {"/lines", "no valid connector url found, response body: http://a/"},
      {"/missing", "unexpected response, resp: Response { status: HTTP/1.1 404 Not Found"},
      {"/huge", "sending http request failed. url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto t = connect(c.path);
    ASSERT_FALSE(t);
    const std::string text = error_text(t);
    EXPECT_TRUE(text.starts_with("get redirected url failed: ")) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
  EXPECT_EQ(sink.accepted(), 0u);
}

}  // namespace
}  // namespace tessarin::connector
