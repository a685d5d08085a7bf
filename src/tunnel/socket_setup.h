// Set-up shared by every socket a tunnel listener or connector binds: pinning
// to the interface that owns the bound address, the dual-stack choice, and
// address reuse for stream listeners only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tunnel/tunnel.h"

namespace tessarin::tunnel {

// Name of the interface that has `ip`; none for unspecified and multicast
// addresses, and (after an ERROR log) when no interface has it.
std::optional<std::string> get_interface_name_by_ip(const asio::ip::address& ip);
Result<uint32_t, std::error_code> find_interface_index(std::string_view name);

// On the socket `fd`, in order: pin to `ifname` (IP_UNICAST_IF /
// IPV6_UNICAST_IF), IPV6_V6ONLY = only_v6 for IPv6, non-blocking,
// SO_REUSEADDR on for stream sockets (a listener can come back while old
// connections sit in TIME_WAIT; Linux still refuses a second listener on the
// same port) and off for datagram sockets, then bind. Every failure,
// an IPv6 bind included, is an IOError.
TunnelResult<void> setup_bind_socket(int fd, const SocketAddr& addr, const std::optional<std::string>& ifname,
                                     bool only_v6);
// TCP_NODELAY on; a failure is logged only.
void setup_tcp_socket(int fd);
// One gathered send on the stream socket `fd` that never waits: bytes sent,
// or operation_would_block when its buffer is full.
Result<size_t, std::error_code> send_now(int fd, std::span<const asio::const_buffer> bufs);
// Raises the receive and send buffers of a datagram socket to `bytes` each,
// past the system's limit where the process may (CAP_NET_ADMIN), else up to
// it. A sender that bursts a window's worth faster than the reader wakes
// overflows the default buffer, and every datagram lost there must be sent
// again. Best effort: a failure leaves the default.
void grow_datagram_buffers(int fd, int bytes);
// What the tunnels' datagram sockets (UDP and QUIC) ask for: room for a few
// congestion windows' worth of bursts at LAN speeds.
inline constexpr int kDatagramSocketBuffer = 4 << 20;

// Interface choice of bind_udp_socket.
struct BindDeviceFromAddr {};
struct BindDeviceNone {};
struct BindDeviceNamed { std::string name; };
using BindDevice = std::variant<BindDeviceFromAddr, BindDeviceNone, BindDeviceNamed>;

TunnelResult<asio::ip::udp::socket> bind_udp_socket(const asio::any_io_executor& exec, const SocketAddr& addr,
                                                    const BindDevice& device, bool only_v6);

// `count` datagram sockets (0 counts as 1) on one port with SO_REUSEPORT: the
// kernel spreads senders over them by address, each sender staying on one,
// so each socket's reader serves its own share on its own thread. The port
// is first bound by a socket without SO_REUSEPORT, so a port that anyone
// holds fails as it would for a single socket instead of being shared.
// One socket is a plain bind_udp_socket.
TunnelResult<std::vector<asio::ip::udp::socket>> bind_udp_sockets(const asio::any_io_executor& exec,
                                                                  SocketAddr addr, const BindDevice& device,
                                                                  bool only_v6, size_t count);

}  // namespace tessarin::tunnel
