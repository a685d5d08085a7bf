// The user-space TCP/IP stack, for a node without a virtual adapter: a
// network with its own IPv4 address that takes IPv4 packets in, emits the
// packets its TCP connections send, and offers TCP listeners and byte
// streams that behave like the kernel's.
//
//   auto net = StackNet::create({.address = a});
//   net->input(bytes);                      // packets toward the stack
//   auto out = co_await net->output();      // packets the stack sends
//   auto l = net->tcp_bind({a, 8899});
//   auto [s, remote] = *co_await l->accept();
//
// One lwIP stack serves the whole process (it is a singleton with its own
// timer thread); every StackNet is one interface of it. Networks may share
// an address: each interface gets a private address inside the stack, and
// packets are translated at the boundary, so a network only ever sees its
// own packets and sockets.
//
// Every state of the stack and of the objects below is guarded by the
// stack's one core lock, taken for short sections that never await.
//
// Lifetime: a StackNet is shared; stop() (or dropping it) takes its
// interface out of the stack and resets its connections. Listeners and
// streams may outlive it; they then report closed connections.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "async/errors.h"
#include "base/error.h"

namespace tessarin::gateway::user_stack {

namespace ip = boost::asio::ip;

using Packet = std::vector<uint8_t>;

enum class StackDrop : uint8_t {
  Malformed,   // not a whole IPv4/TCP packet
  NotForUs,    // another destination than the network's address
  OutputFull,  // the stack sent faster than its packets were taken
  Stopped,     // the network was stopped
  OverCap,     // a connection beyond the network's caps (reset)
};
inline constexpr size_t kStackDropCount = 5;

struct StackNetConfig {
  ip::address_v4 address;
  uint16_t mtu = 1280;  // at least 1280
  // Packets the stack sent that wait to be taken; more are dropped (TCP
  // sends them again).
  size_t output_capacity = 1000;
  // Connections of this network, accepted or waiting to be; more are reset.
  size_t max_connections = 4096;
  // Established connections of one listener waiting for accept().
  size_t accept_backlog = 128;
};

namespace detail {
struct Net;
struct Conn;
struct Lst;
}  // namespace detail

class StackTcpStream {
 public:
  StackTcpStream() = default;
  explicit StackTcpStream(std::shared_ptr<detail::Conn> c);
  StackTcpStream(StackTcpStream&&) noexcept = default;
  StackTcpStream& operator=(StackTcpStream&& o) noexcept;
  ~StackTcpStream();

  // At least one byte, or asio::error::eof once the peer closed and all
  // was read (connection_reset after a reset).
  boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> read_some(std::span<uint8_t> buf);
  // All of `data`, or broken_pipe once the connection can no longer send.
  boost::asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t> data);
  // Sends a FIN after what was written.
  void shutdown_send();
  // Closes both directions (a reset when unread data is left); pending
  // reads and writes end.
  void close();
  bool is_open() const;

 private:
  std::shared_ptr<detail::Conn> c_;
};

class StackTcpListener {
 public:
  explicit StackTcpListener(std::shared_ptr<detail::Lst> l);
  StackTcpListener(const StackTcpListener&) = delete;
  StackTcpListener& operator=(const StackTcpListener&) = delete;
  ~StackTcpListener();

  // The next established connection and its remote end; fails once closed.
  boost::asio::awaitable<Result<std::pair<StackTcpStream, ip::tcp::endpoint>>> accept();
  ip::tcp::endpoint local_endpoint() const { return local_; }
  // Stops listening; connections not yet accepted are reset, a pending
  // accept() fails.
  void close();

 private:
  std::shared_ptr<detail::Lst> l_;
  ip::tcp::endpoint local_;
};

class StackNet : public std::enable_shared_from_this<StackNet> {
 public:
  static constexpr uint16_t kFirstLocalPort = 10001;

  static Result<std::shared_ptr<StackNet>> create(StackNetConfig config);
  explicit StackNet(std::shared_ptr<detail::Net> net);
  StackNet(const StackNet&) = delete;
  StackNet& operator=(const StackNet&) = delete;
  ~StackNet();

  void stop();

  // Hands one IPv4 packet addressed to the network to the stack; false (and
  // counted) when refused. Never waits for the network.
  bool input(std::span<const uint8_t> packet);
  // The next packet the stack sent; Errc::closed once stopped.
  boost::asio::awaitable<async::AsyncResult<Packet>> output();

  // A listener on `local`: the unspecified address stands for the
  // network's own, port 0 for the next free local port (10001, 10002, ...).
  // One listener per endpoint.
  Result<std::shared_ptr<StackTcpListener>> tcp_bind(ip::tcp::endpoint local);

  ip::address_v4 address() const;
  // Connections of this network that the stack still holds for a stream or
  // a backlog.
  size_t connections() const;
  uint64_t dropped(StackDrop d) const;

 private:
  std::shared_ptr<detail::Net> net_;
  std::atomic<uint32_t> next_port_{kFirstLocalPort};
};

}  // namespace tessarin::gateway::user_stack
