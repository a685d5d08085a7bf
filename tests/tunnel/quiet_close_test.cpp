// Closing or dropping a tunnel or listener is the normal end of its tasks:
// it must not write error lines.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/co_run.h"
#include "support/error_capture.h"
#include "tunnel/mpsc.h"
#include "tunnel/ring.h"
#include "tunnel/udp_tunnel.h"

namespace tessarin::tunnel {
namespace {

namespace asio = boost::asio;

void settle(asio::io_context& io) {
  for (int i = 0; i < 20; ++i) {
    io.restart();
    io.poll();
  }
}

TEST(QuietClose, NormalEndsLogNoErrors) {
  struct Case {
    const char* name;
    std::function<void(asio::io_context&)> run;
  };
  const std::vector<Case> cases = {
      {"dropping an MpscTunnel",
       [](asio::io_context& io) {
         auto ring = RingTunnel::create();
         auto tunnel = std::make_unique<TunnelWrapper>(std::make_unique<RingStream>(ring),
                                                       std::make_unique<RingSink>(ring), TunnelInfo{"ring", {}, {}, {}});
         auto mpsc = std::make_unique<MpscTunnel>(io.get_executor(), std::move(tunnel), MpscTunnel::Options{});
         settle(io);
         mpsc.reset();
         settle(io);
       }},
      {"closing a dialled UDP tunnel and dropping its listener",
       [](asio::io_context& io) {
         auto l = std::make_unique<UdpTunnelListener>(io.get_executor(), *Url::parse("udp://127.0.0.1:0"));
         ASSERT_TRUE(test::run_until_done(io, l->listen()));
         UdpTunnelConnector c(io.get_executor(), l->local_url());
         auto dialled = test::run_until_done(io, c.connect());
         ASSERT_TRUE(dialled);
         auto accepted = test::run_until_done(io, l->accept());
         ASSERT_TRUE(accepted);
         dialled->reset();
         settle(io);
         l.reset();
         settle(io);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test::ErrorCapture capture({"tessarin::tunnel::mpsc", "tessarin::tunnel::udp"});
    c.run(io);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tessarin::tunnel
