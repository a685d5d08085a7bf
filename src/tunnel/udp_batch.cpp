#include "tunnel/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

TESSARIN_LOGGER("tessarin::tunnel::udp")

namespace tessarin::tunnel::udp_detail {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr size_t kControlRoom = CMSG_SPACE(sizeof(int));

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

boost::system::error_code os_error(int err) { return {err, boost::system::system_category()}; }

// The segment size of a coalesced run, 0 for a single datagram.
size_t gro_segment(const msghdr& m) {
  size_t segment = 0;
  if (m.msg_flags & MSG_CTRUNC) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int seg;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      if (seg > 0) segment = size_t(seg);
    }
  }
  return segment;
}

}  // namespace

void UdpSocketOffloads::give_up_gso(int err) {
  if (gso_.exchange(false, std::memory_order_relaxed)) {
    logger().debug("udp segmentation offload unavailable, sending one datagram per message: {}",
                   std::strerror(err));
  }
}

struct UdpBatchReceiver::Slots {
  std::array<mmsghdr, kUdpBatch> msgs;
  std::array<iovec, kUdpBatch> iov;
  std::array<sockaddr_storage, kUdpBatch> names;
  std::array<std::array<char, kControlRoom>, kUdpBatch> control alignas(cmsghdr);
};

UdpBatchReceiver::UdpBatchReceiver(udp::socket& socket, std::shared_ptr<UdpSocketOffloads> offloads)
    : socket_(socket), offloads_(std::move(offloads)), slots_(std::make_unique<Slots>()) {
  if (offloads_->want_gro() && offloads_->mmsg()) {
    int on = 1;
    if (::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0) {
      gro_ = true;
    } else {
      logger().debug("udp receive offload unavailable, receiving without it: {}", std::strerror(errno));
    }
  }
}

UdpBatchReceiver::~UdpBatchReceiver() = default;

asio::awaitable<boost::system::error_code> UdpBatchReceiver::receive(std::vector<ReceivedDatagram>& out) {
  for (;;) {
    // A zero-byte peek through the reactor waits for a datagram without a
    // lost wake: Asio tries it at once and otherwise parks it on the socket,
    // where a bare readiness wait could miss a datagram that came just after
    // our last read. After a full batch more is likely queued: read at once.
    if (!last_full_) {
      udp::endpoint ignored;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(&peek_, 0), ignored, udp::socket::message_peek,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
    }
    int n = receive_now(out);
    if (n > 0) co_return boost::system::error_code{};
    last_full_ = n == -EINTR;
    if (n == -EINTR || would_block(-n)) continue;
    co_return os_error(-n);
  }
}

void UdpBatchReceiver::aim_slots(uint8_t* base, size_t room, size_t count) {
  auto& s = *slots_;
  for (size_t i = 0; i < count; ++i) {
    s.iov[i] = {base + i * room, room};
    msghdr& m = s.msgs[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &s.names[i];
    m.msg_namelen = sizeof(sockaddr_storage);
    m.msg_iov = &s.iov[i];
    m.msg_iovlen = 1;
    if (gro_) {
      m.msg_control = s.control[i].data();
      m.msg_controllen = kControlRoom;
    }
  }
}

int UdpBatchReceiver::receive_now(std::vector<ReceivedDatagram>& out) {
  const size_t room = gro_ ? kUdpGroSlot : kUdpSlot;
  const size_t count = !offloads_->mmsg() ? 1 : gro_ ? kUdpGroSlots : kUdpBatch;
  // One buffer for the whole batch; the datagrams are cut out of it and keep
  // it alive while they travel.
  if (buf_.capacity() < room * count) buf_.reserve(room * count * 2);
  auto& s = *slots_;
  uint8_t* base = buf_.spare_capacity().data();
  aim_slots(base, room, count);
  int n;
  if (count == 1) {
    ssize_t r = ::recvmsg(socket_.native_handle(), &s.msgs[0].msg_hdr, 0);
    if (r >= 0) s.msgs[0].msg_len = static_cast<unsigned>(r);
    n = r < 0 ? -1 : 1;
  } else {
    n = ::recvmmsg(socket_.native_handle(), s.msgs.data(), static_cast<unsigned>(count), 0, nullptr);
  }
  if (n < 0) return -errno;
  last_full_ = size_t(n) == count;
  size_t got = 0;
  for (int i = 0; i < n; ++i) got += s.msgs[i].msg_len;
  // A datagram cut out of the batch buffer keeps all of it alive while it
  // travels: under a trickle each buffer of a whole batch's room would carry
  // a few datagrams, and any one held a while pins it. A batch that filled
  // little of its room is copied out instead, and the buffer is used again.
  const bool copy_out = got * kUdpCopyOutRatio < room * count;
  // Cut in order: each slot's bytes, then the rest of its room is skipped.
  for (int i = 0; i < n; ++i) {
    const msghdr& m = s.msgs[i].msg_hdr;
    size_t segment = gro_ ? gro_segment(m) : 0;
    udp::endpoint from;
    std::memcpy(from.data(), &s.names[i], std::min<size_t>(m.msg_namelen, from.capacity()));
    from.resize(std::min<size_t>(m.msg_namelen, from.capacity()));
    // A truncated datagram is handed on whole: the header check refuses it.
    if (m.msg_flags & MSG_TRUNC) segment = 0;
    if (copy_out) {
      copy(std::span<const uint8_t>(base + i * room, s.msgs[i].msg_len), room, segment, from, out);
    } else {
      take(i + 1 < n ? room : 0, s.msgs[i].msg_len, segment, from, out);
    }
  }
  return n;
}

void UdpBatchReceiver::take(size_t room, size_t len, size_t segment, const udp::endpoint& from,
                            std::vector<ReceivedDatagram>& out) {
  buf_.commit(room ? room : len);
  BytesMut slot = buf_.split_to(room ? room : len);
  if (segment == 0 || segment >= len) {
    slot.truncate(len);
    out.push_back({std::move(slot), from});
    return;
  }
  for (size_t off = 0; off < len; off += segment) out.push_back({slot.split_to(std::min(segment, len - off)), from});
}

void UdpBatchReceiver::copy(std::span<const uint8_t> data, size_t room, size_t segment, const udp::endpoint& from,
                            std::vector<ReceivedDatagram>& out) {
  // The same capacities as a cut view: a datagram keeps its slot's room.
  if (segment == 0 || segment >= data.size()) {
    out.push_back({BytesMut::copy_from(data, room > data.size() ? room - data.size() : 0), from});
    return;
  }
  for (size_t off = 0; off < data.size(); off += segment)
    out.push_back({BytesMut::copy_from(data.subspan(off, std::min(segment, data.size() - off))), from});
}

struct UdpBatchSender::Slots {
  std::array<mmsghdr, kUdpBatch> msgs;
  std::array<size_t, kUdpBatch> packets;  // packets in each message
  std::array<iovec, kUdpSendPackets> iov;
  std::array<std::array<char, CMSG_SPACE(sizeof(uint16_t))>, kUdpBatch> control alignas(cmsghdr);
};

UdpBatchSender::UdpBatchSender(udp::socket& socket, std::shared_ptr<UdpSocketOffloads> offloads)
    : socket_(socket), offloads_(std::move(offloads)), slots_(std::make_unique<Slots>()) {}

UdpBatchSender::~UdpBatchSender() = default;

size_t UdpBatchSender::build(std::span<const ZCPacket> packets, const udp::endpoint& to, bool gso) {
  auto& s = *slots_;
  const size_t max_msgs = offloads_->mmsg() ? kUdpBatch : 1;
  size_t msgs = 0;
  size_t i = 0;
  while (i < packets.size() && msgs < max_msgs && i < kUdpSendPackets) {
    msghdr& m = s.msgs[msgs].msg_hdr;
    m = msghdr{};
    m.msg_name = const_cast<sockaddr*>(to.data());
    m.msg_namelen = static_cast<socklen_t>(to.size());
    m.msg_iov = &s.iov[i];
    const size_t seg = packets[i].size();
    size_t n = 0, bytes = 0;
    // A run: equal-sized datagrams, the last one possibly shorter.
    while (i + n < packets.size() && i + n < kUdpSendPackets) {
      const size_t len = packets[i + n].size();
      if (n > 0 && (!gso || len > seg || n == kUdpGsoMaxSegments || bytes + len > kUdpGsoMaxBytes)) break;
      s.iov[i + n] = {const_cast<uint8_t*>(packets[i + n].inner().data()), len};
      bytes += len;
      ++n;
      if (len < seg) break;
    }
    m.msg_iovlen = n;
    if (n > 1) {
      m.msg_control = s.control[msgs].data();
      m.msg_controllen = s.control[msgs].size();
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg16 = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
    }
    s.packets[msgs++] = n;
    i += n;
  }
  return msgs;
}

asio::awaitable<boost::system::error_code> UdpBatchSender::send(std::span<const ZCPacket> packets,
                                                                const udp::endpoint& to) {
  bool gso_now = true;  // cleared for the rest of this call by a refused run
  size_t done = 0;
  while (done < packets.size()) {
    const bool gso = gso_now && offloads_->gso();
    const size_t msgs = build(packets.subspan(done), to, gso);
    int sent;
    if (msgs == 1) {
      sent = ::sendmsg(socket_.native_handle(), &slots_->msgs[0].msg_hdr, 0) < 0 ? -1 : 1;
    } else {
      sent = ::sendmmsg(socket_.native_handle(), slots_->msgs.data(), static_cast<unsigned>(msgs), 0);
    }
    if (sent > 0) {
      for (int m = 0; m < sent; ++m) done += slots_->packets[m];
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (would_block(err)) {
      // Full send buffer: one datagram through the reactor, which waits for
      // room without missing the wake a bare readiness wait could miss.
      const auto& p = packets[done];
      auto [ec, n] = co_await socket_.async_send_to(asio::buffer(p.inner().data(), p.size()), to,
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      ++done;
      continue;
    }
    if (gso && slots_->packets[0] > 1) {
      if (err == EIO || err == EOPNOTSUPP || err == ENOPROTOOPT) {
        offloads_->give_up_gso(err);
        continue;
      }
      // E.g. a segment larger than the path allows: these go one by one.
      if (err == EINVAL) {
        gso_now = false;
        continue;
      }
    }
    co_return os_error(err);
  }
  co_return boost::system::error_code{};
}

}  // namespace tessarin::tunnel::udp_detail
