#include "tunnel/quic/datagram.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/socket_setup.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel::quic {

namespace {

SocketAddr unmapped(const asio::ip::udp::endpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return {ip, ep.port()};
}

}  // namespace

Result<void, std::error_code> DatagramTransport::try_send_segments(const SocketAddr& to,
                                                                   std::span<const uint8_t> data, size_t segment) {
  for (size_t off = 0; off < data.size(); off += segment) {
    auto r = try_send_to(to, data.subspan(off, std::min(segment, data.size() - off)));
    if (!r) return r;
  }
  return {};
}

Result<bool, std::error_code> DatagramTransport::try_recv_batch(std::span<uint8_t> buf, size_t,
                                                                std::vector<BatchDatagram>& out) {
  // One datagram with the whole buffer: a slot could cut a long one short.
  out.clear();
  auto r = try_recv_from(buf);
  if (!r) return std::unexpected(r.error());
  out.push_back({buf.first(r->len), r->from});
  return true;
}

asio::awaitable<Result<bool, std::error_code>> DatagramTransport::recv_batch(std::span<uint8_t> buf, size_t,
                                                                             std::vector<BatchDatagram>& out,
                                                                             bool) {
  out.clear();
  auto r = co_await recv_from(buf);
  if (!r) co_return std::unexpected(r.error());
  out.push_back({buf.first(r->len), r->from});
  co_return true;
}

UdpDatagramTransport::UdpDatagramTransport(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  grow_datagram_buffers(socket_.native_handle(), kDatagramSocketBuffer);
  auto local = socket_.local_endpoint(ec);
  v6_ = !ec && local.address().is_v6();
}

asio::ip::udp::endpoint UdpDatagramTransport::to_endpoint(const SocketAddr& a) const {
  if (v6_ && a.is_v4()) return {asio::ip::make_address_v6(asio::ip::v4_mapped, a.ip.to_v4()), a.port};
  return a.udp();
}

asio::awaitable<Result<ReceivedDatagram, std::error_code>> UdpDatagramTransport::recv_from(std::span<uint8_t> buf) {
  asio::ip::udp::endpoint from;
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(std::error_code(ec));
  co_return ReceivedDatagram{unmapped(from), n};
}

Result<ReceivedDatagram, std::error_code> UdpDatagramTransport::try_recv_from(std::span<uint8_t> buf) {
  asio::ip::udp::endpoint from;
  boost::system::error_code ec;
  size_t n = socket_.receive_from(asio::buffer(buf.data(), buf.size()), from, 0, ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return ReceivedDatagram{unmapped(from), n};
}

Result<bool, std::error_code> UdpDatagramTransport::try_recv_batch(std::span<uint8_t> buf, size_t slot,
                                                                   std::vector<BatchDatagram>& out) {
  constexpr size_t kMaxSlots = 64;
  std::array<mmsghdr, kMaxSlots> msgs;
  std::array<iovec, kMaxSlots> iov;
  std::array<sockaddr_storage, kMaxSlots> names;
  const size_t count = std::min(kMaxSlots, buf.size() / slot);
  out.clear();
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {buf.data() + i * slot, slot};
    msgs[i].msg_hdr = msghdr{};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = ::recvmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(count), 0, nullptr);
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  for (int i = 0; i < n; ++i) {
    const msghdr& m = msgs[i].msg_hdr;
    if (m.msg_flags & MSG_TRUNC) continue;
    asio::ip::udp::endpoint from;
    const size_t name_len = std::min<size_t>(m.msg_namelen, from.capacity());
    std::memcpy(from.data(), &names[i], name_len);
    from.resize(name_len);
    out.push_back({buf.subspan(i * slot, msgs[i].msg_len), unmapped(from)});
  }
  return size_t(n) == count;
}

asio::awaitable<Result<bool, std::error_code>> UdpDatagramTransport::recv_batch(std::span<uint8_t> buf,
                                                                                size_t slot,
                                                                                std::vector<BatchDatagram>& out,
                                                                                bool drained) {
  // The reactor re-arms the socket when a wait starts, so a datagram that
  // came after the last read still ends the wait.
  for (bool wait = drained;; wait = true) {
    if (wait) {
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(std::error_code(ec));
    }
    auto r = try_recv_batch(buf, slot, out);
    if (r || r.error() != std::errc::operation_would_block) co_return r;
  }
}

Result<void, std::error_code> UdpDatagramTransport::try_send_to(const SocketAddr& to,
                                                                std::span<const uint8_t> data) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(data.data(), data.size()), to_endpoint(to), 0, ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return {};
}

Result<void, std::error_code> UdpDatagramTransport::try_send_segments(const SocketAddr& to,
                                                                      std::span<const uint8_t> data,
                                                                      size_t segment) {
  if (!gso_ || data.size() <= segment) return DatagramTransport::try_send_segments(to, data, segment);
  auto ep = to_endpoint(to);
  msghdr msg{};
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msg.msg_name = ep.data();
  msg.msg_namelen = socklen_t(ep.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t seg = uint16_t(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  if (::sendmsg(socket_.native_handle(), &msg, 0) >= 0) return {};
  const int err = errno;
  if (err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT) {
    // No segmentation offload on this path: send one by one from now on.
    gso_ = false;
    return DatagramTransport::try_send_segments(to, data, segment);
  }
  return std::unexpected(std::error_code(err, std::system_category()));
}

Result<SocketAddr, std::error_code> UdpDatagramTransport::local_addr() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return SocketAddr::from(ep);
}

void UdpDatagramTransport::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace tessarin::tunnel::quic
