// Listener construction by URL decides which schemes a node listens on: tcp,
// udp and quic build a listener that has bound nothing yet; the schemes the
// node knows only for dialling, and any other, are refused.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "tunnel/listener_manager.h"
#include "tunnel/quic/quic_tunnel.h"

namespace tessarin::api {
namespace {

namespace asio = boost::asio;

// A port nobody holds right now.
uint16_t free_port(asio::io_context& io) {
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Whether TCP and UDP sockets can still bind the port: nothing holds it.
bool port_is_free(asio::io_context& io, uint16_t port) {
  boost::system::error_code ec1, ec2;
  asio::ip::tcp::acceptor t(io);
  t.open(asio::ip::tcp::v4());
  t.bind({asio::ip::make_address("127.0.0.1"), port}, ec1);
  asio::ip::udp::socket u(io);
  u.open(asio::ip::udp::v4());
  u.bind({asio::ip::make_address("127.0.0.1"), port}, ec2);
  return !ec1 && !ec2;
}

TEST(ListenerByUrl, SchemesANodeListensOn) {
  tunnel::quic::register_quic_listener_kind();
  asio::io_context io;
  const uint16_t port = free_port(io);
  struct Case {
    std::string scheme;
    bool builds;
  };
  for (const Case& c : {Case{"tcp", true}, Case{"udp", true}, Case{"quic", true}, Case{"ring", false},
                        Case{"txt", false}, Case{"srv", false}, Case{"http", false}, Case{"https", false},
                        Case{"ws", false}, Case{"faketcp", false}}) {
    SCOPED_TRACE(c.scheme);
    const std::string text = c.scheme + "://127.0.0.1:" + std::to_string(port);
    auto url = Url::parse(text);
    ASSERT_TRUE(url);
    auto listener = tunnel::get_listener_by_url(io.get_executor(), *url);
    ASSERT_EQ(listener.has_value(), c.builds) << (listener ? "" : listener.error().full_text());
    if (listener) {
      EXPECT_EQ((*listener)->local_url().str(), url->str());
    } else {
      EXPECT_NE(listener.error().full_text().find(text), std::string::npos) << listener.error().full_text();
    }
    EXPECT_TRUE(port_is_free(io, port));
  }
}

}  // namespace
}  // namespace tessarin::api
