#include <sys/socket.h>

#include <map>
#include <set>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tunnel/socket_setup.h"

namespace tessarin::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

SocketAddr loopback(uint16_t port) { return SocketAddr{asio::ip::make_address("127.0.0.1"), port}; }

TEST(UdpSocketGroup, SharesOnePortThatOthersCannotJoin) {
  asio::io_context io;
  auto group = bind_udp_sockets(io.get_executor(), loopback(0), BindDeviceNone{}, true, 3);
  ASSERT_TRUE(group) << group.error().to_string();
  ASSERT_EQ(group->size(), 3u);
  const uint16_t port = group->front().local_endpoint().port();
  ASSERT_NE(port, 0);
  for (auto& s : *group) EXPECT_EQ(s.local_endpoint().port(), port);

  // Neither a plain socket nor a second group gets the port.
  EXPECT_FALSE(bind_udp_socket(io.get_executor(), loopback(port), BindDeviceNone{}, true));
  EXPECT_FALSE(bind_udp_sockets(io.get_executor(), loopback(port), BindDeviceNone{}, true, 2));
}

TEST(UdpSocketGroup, APortHeldElsewhereFailsAsForOneSocket) {
  asio::io_context io;
  udp::socket held(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (size_t count : {1u, 4u}) {
    SCOPED_TRACE(count);
    EXPECT_FALSE(bind_udp_sockets(io.get_executor(), loopback(held.local_endpoint().port()), BindDeviceNone{}, true,
                                  count));
  }
}

// The kernel keeps each sender on one socket of the group and spreads
// senders over the group. With 64 senders on 3 sockets, all on one socket
// has a chance of about 1 in 10^30.
TEST(UdpSocketGroup, EachSenderStaysOnOneSocketAndSendersSpread) {
  asio::io_context io;
  auto group = bind_udp_sockets(io.get_executor(), loopback(0), BindDeviceNone{}, true, 3);
  ASSERT_TRUE(group);
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), group->front().local_endpoint().port());
  std::vector<udp::socket> senders;
  for (int i = 0; i < 64; ++i) {
    senders.emplace_back(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    for (int k = 0; k < 2; ++k) senders.back().send_to(asio::buffer(&i, sizeof i), to);
  }
  std::map<int, std::set<size_t>> sockets_of_sender;
  std::set<size_t> used;
  for (size_t s = 0; s < group->size(); ++s) {
    int i = 0;
    while (::recv((*group)[s].native_handle(), &i, sizeof i, MSG_DONTWAIT) == sizeof i) {
      sockets_of_sender[i].insert(s);
      used.insert(s);
    }
  }
  ASSERT_EQ(sockets_of_sender.size(), 64u);  // loopback loses nothing here
  for (auto& [sender, sockets] : sockets_of_sender) EXPECT_EQ(sockets.size(), 1u) << "sender " << sender;
  EXPECT_GE(used.size(), 2u);
}

}  // namespace
}  // namespace tessarin::tunnel
