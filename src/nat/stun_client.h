// STUN Binding exchanges over UDP and TCP. Several UDP exchanges share one
// bound socket: a response listener owns the socket's receive side and fans
// every datagram out to the exchanges, each of which picks its own answer by
// transaction id (the machine of bind_exchange.h).
//
// Lifetime: the listener's receive task belongs to the listener; destroying
// or stopping it ends the task. The socket stays with its owner.
#pragma once

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "async/broadcast.h"
#include "async/clock.h"
#include "async/task_set.h"
#include "base/error.h"
#include "nat/nat_type.h"

namespace tessarin::nat {

using UdpSocketPtr = std::shared_ptr<boost::asio::ip::udp::socket>;

inline constexpr size_t kStunRecvBuffer = 1620;
inline constexpr size_t kStunChannelCapacity = 1024;

// A UDP socket bound to `at` (IPv6 sockets are IPv6-only).
UdpSocketPtr bind_udp_socket(const boost::asio::any_io_executor& ex, Endpoint at, boost::system::error_code& ec);

// The random source of transaction values and server choice, one per thread.
std::mt19937_64& stun_rng();

struct StunDatagram {
  std::vector<uint8_t> bytes;
  Endpoint from;
};

class StunResponseListener {
 public:
  static std::shared_ptr<StunResponseListener> start(UdpSocketPtr socket);
  ~StunResponseListener();
  StunResponseListener(const StunResponseListener&) = delete;
  StunResponseListener& operator=(const StunResponseListener&) = delete;

  const UdpSocketPtr& socket() const { return socket_; }
  // Sees every datagram from now on.
  async::Broadcast<StunDatagram>::Receiver subscribe() const { return channel_.subscribe(); }
  // Ends the receive task and waits until it has, so the socket's datagrams
  // belong to its owner again.
  boost::asio::awaitable<void> stop_and_wait();

 private:
  explicit StunResponseListener(UdpSocketPtr socket);

  UdpSocketPtr socket_;
  async::Broadcast<StunDatagram> channel_{kStunChannelCapacity};
  async::TaskSet tasks_;
};

// One exchange from the listener's socket to `server` (two requests, one
// wait of 3 s on `clock`).
boost::asio::awaitable<Result<BindRequestResponse>> udp_bind_request(const StunResponseListener& listener,
                                                                     Endpoint server, bool change_ip, bool change_port,
                                                                     async::Clock& clock);

struct TcpStunClient {
  Endpoint stun_server;
  std::chrono::milliseconds conn_timeout{1500};
  std::chrono::milliseconds io_timeout{3000};
  uint16_t source_port = 0;
};

// One exchange over a fresh TCP connection from `source_port` (address reuse
// on, so a port another socket of ours holds can be used).
boost::asio::awaitable<Result<BindRequestResponse>> tcp_bind_request(TcpStunClient client, async::Clock& clock);

}  // namespace tessarin::nat
