#include "tunnel/socket_setup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/if_addrs.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::tunnel::socket_setup")

namespace tessarin::tunnel {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Compares the address bytes only: the OS list carries no IPv6 scope id.
bool same_ip(const asio::ip::address& a, const asio::ip::address& ip) {
  if (a.is_v4() && ip.is_v4()) return a.to_v4() == ip.to_v4();
  if (a.is_v6() && ip.is_v6()) return a.to_v6().to_bytes() == ip.to_v6().to_bytes();
  return false;
}

TunnelResult<void> set_opt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return tunnel_error(TunnelError::io(last_error()));
  return {};
}

}  // namespace

std::optional<std::string> get_interface_name_by_ip(const asio::ip::address& ip) {
  if (ip.is_unspecified() || ip.is_multicast()) return std::nullopt;
  auto entries = interface_addresses();
  if (!entries) return std::nullopt;
  std::optional<std::string> found;
  for (const IfAddr& e : *entries) {
    if (e.address && same_ip(*e.address, ip)) {
      found = e.name;
      break;
    }
  }
  if (!found) logger().error("can not find interface name by ip local_ip={}", ip.to_string());
  return found;
}

Result<uint32_t, std::error_code> find_interface_index(std::string_view name) {
  unsigned idx = ::if_nametoindex(std::string(name).c_str());
  if (idx == 0) {
    logger().error("Failed to find interface index for {}", name);
    return std::unexpected(std::make_error_code(std::errc::no_such_device));
  }
  return idx;
}

TunnelResult<void> setup_bind_socket(int fd, const SocketAddr& addr, const std::optional<std::string>& ifname,
                                     bool only_v6) {
  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0) return tunnel_error(TunnelError::io(last_error()));

  if (ifname) {
    auto idx = find_interface_index(*ifname);
    if (!idx) return tunnel_error(TunnelError::io(idx.error()));
    // IPv4 takes the index in network byte order, IPv6 in host order.
    int value = addr.is_v4() ? int(htonl(*idx)) : int(*idx);
    int r = addr.is_v4() ? ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &value, sizeof value)
                         : ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &value, sizeof value);
    if (r != 0) {
      auto ec = last_error();
      logger().error("set IP_UNICAST_IF / IPV6_UNICAST_IF interface: {}, index: {}, error: {}", *ifname, *idx,
                     ec.message());
      return tunnel_error(TunnelError::io(ec));
    }
  }
  if (addr.is_v6()) {
    if (auto r = set_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY, only_v6 ? 1 : 0); !r) return r;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return tunnel_error(TunnelError::io(last_error()));
  if (auto r = set_opt(fd, SOL_SOCKET, SO_REUSEADDR, type == SOCK_STREAM ? 1 : 0); !r) return r;

  sockaddr_storage ss{};
  socklen_t len;
  if (addr.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(addr.port);
    in->sin_addr.s_addr = htonl(addr.ip.to_v4().to_uint());
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(addr.port);
    auto v6 = addr.ip.to_v6();
    auto bytes = v6.to_bytes();
    std::memcpy(in6->sin6_addr.s6_addr, bytes.data(), 16);
    in6->sin6_scope_id = v6.scope_id();
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return tunnel_error(TunnelError::io(last_error()));
  return {};
}

void setup_tcp_socket(int fd) {
  int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    logger().warn("set_nodelay failed for tcp socket error={}", last_error().message());
}

Result<size_t, std::error_code> send_now(int fd, std::span<const asio::const_buffer> bufs) {
  std::array<iovec, 64> iov;
  const size_t n = std::min(bufs.size(), iov.size());
  for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return size_t(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    return std::unexpected(last_error());
  }
}

void grow_datagram_buffers(int fd, int bytes) {
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0)
      (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
}

namespace {

std::optional<std::string> interface_of(const SocketAddr& addr, const BindDevice& device) {
  if (std::holds_alternative<BindDeviceFromAddr>(device)) return get_interface_name_by_ip(addr.ip);
  if (auto* named = std::get_if<BindDeviceNamed>(&device)) return named->name;
  return std::nullopt;
}

TunnelResult<asio::ip::udp::socket> bind_one_udp(const asio::any_io_executor& exec, const SocketAddr& addr,
                                                 const std::optional<std::string>& ifname, bool only_v6,
                                                 bool reuse_port) {
  asio::ip::udp::socket sock(exec);
  boost::system::error_code ec;
  sock.open(addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (ec) return tunnel_error(TunnelError::io(ec));
  if (reuse_port) {
    if (auto r = set_opt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, 1); !r) return std::unexpected(r.error());
  }
  if (auto r = setup_bind_socket(sock.native_handle(), addr, ifname, only_v6); !r) return std::unexpected(r.error());
  return sock;
}

}  // namespace

TunnelResult<asio::ip::udp::socket> bind_udp_socket(const asio::any_io_executor& exec, const SocketAddr& addr,
                                                    const BindDevice& device, bool only_v6) {
  return bind_one_udp(exec, addr, interface_of(addr, device), only_v6, false);
}

TunnelResult<std::vector<asio::ip::udp::socket>> bind_udp_sockets(const asio::any_io_executor& exec,
                                                                  SocketAddr addr, const BindDevice& device,
                                                                  bool only_v6, size_t count) {
  const auto ifname = interface_of(addr, device);
  for (int attempt = 1;; ++attempt) {
    std::vector<asio::ip::udp::socket> out;
    auto probe = bind_one_udp(exec, addr, ifname, only_v6, false);
    if (!probe) return std::unexpected(probe.error());
    if (count <= 1) {
      out.push_back(std::move(*probe));
      return out;
    }
    boost::system::error_code ec;
    auto local = probe->local_endpoint(ec);
    if (ec) return tunnel_error(TunnelError::io(ec));
    SocketAddr at = addr;
    at.port = local.port();  // a port the kernel picked stays the group's
    probe->close(ec);        // a datagram port is free again at once
    for (size_t i = 0; i < count; ++i) {
      auto sock = bind_one_udp(exec, at, ifname, only_v6, true);
      if (!sock) {
        // Another socket took the picked port between the two binds: pick again.
        if (addr.port != 0 || attempt == 3) return std::unexpected(sock.error());
        break;
      }
      out.push_back(std::move(*sock));
    }
    if (out.size() == count) return out;
  }
}

}  // namespace tessarin::tunnel
