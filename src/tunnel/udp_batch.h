// Batched datagram I/O on one UDP socket: receives with recvmmsg and UDP GRO,
// cutting every datagram out of one shared buffer; sends runs of equal-sized
// datagrams to one destination with UDP GSO, several runs per sendmmsg. Each
// facility falls back at run time (GSO/GRO, then sendmmsg/recvmmsg, then one
// datagram per call). Internal to the tunnel module.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tunnel/packet/bytes.h"
#include "tunnel/packet/packet.h"
#include "tunnel/udp_tunnel.h"

namespace tessarin::tunnel::udp_detail {

inline constexpr size_t kUdpBatch = 64;           // messages per system call
// Datagrams per send: the pieces of several super-packets, so that few GSO
// runs break at a batch's end (each piece of a broken run is one more
// datagram run for the kernel, and one more wake-up of the receiver).
inline constexpr size_t kUdpSendPackets = 256;
inline constexpr size_t kUdpSlot = 2048;          // room per datagram without GRO
inline constexpr size_t kUdpGroSlot = 65536;      // room per coalesced run with GRO
inline constexpr size_t kUdpGroSlots = 4;         // runs per receive with GRO
// A connection's rings, in packets: one receive may bring kUdpGroSlots runs
// of some 46 packets each, and the reader may be a few receives behind; a
// ring of the default size dropped part of every bulk burst.
inline constexpr size_t kUdpRingCapacity = 1024;
// A receive whose datagrams fill less than 1/kUdpCopyOutRatio of the batch's
// room hands out copies, not views of the batch buffer.
inline constexpr size_t kUdpCopyOutRatio = 4;
inline constexpr size_t kUdpGsoMaxSegments = 64;  // the kernel's limit per send
inline constexpr size_t kUdpGsoMaxBytes = 65000;  // below the largest UDP payload

// What one socket may use, shared by its receiver and its senders.
// Thread-safety: senders on several threads may give up GSO at once.
class UdpSocketOffloads {
 public:
  explicit UdpSocketOffloads(UdpOffloads want) : gso_(want.gso), want_gro_(want.gro), mmsg_(want.mmsg) {}
  bool gso() const { return gso_.load(std::memory_order_relaxed); }
  bool want_gro() const { return want_gro_; }
  bool mmsg() const { return mmsg_; }
  // From now on every datagram goes in a send of its own; logs once.
  void give_up_gso(int err);

 private:
  std::atomic<bool> gso_;
  const bool want_gro_;
  const bool mmsg_;
};

struct ReceivedDatagram {
  BytesMut bytes;
  boost::asio::ip::udp::endpoint from;
};

// The receiving side of one socket; used by one task.
class UdpBatchReceiver {
 public:
  UdpBatchReceiver(boost::asio::ip::udp::socket& socket, std::shared_ptr<UdpSocketOffloads> offloads);
  ~UdpBatchReceiver();
  UdpBatchReceiver(const UdpBatchReceiver&) = delete;
  UdpBatchReceiver& operator=(const UdpBatchReceiver&) = delete;

  // Waits for datagrams and appends every one (a coalesced run cut into its
  // datagrams) to `out`. An error means the socket is closed or broken.
  boost::asio::awaitable<boost::system::error_code> receive(std::vector<ReceivedDatagram>& out);
  bool gro() const { return gro_; }

 private:
  // Points each of the first `count` slots at its `room` of the buffer.
  void aim_slots(uint8_t* base, size_t room, size_t count);
  // Datagrams taken, or -errno.
  int receive_now(std::vector<ReceivedDatagram>& out);
  void take(size_t room, size_t len, size_t segment, const boost::asio::ip::udp::endpoint& from,
            std::vector<ReceivedDatagram>& out);
  static void copy(std::span<const uint8_t> data, size_t room, size_t segment,
                   const boost::asio::ip::udp::endpoint& from, std::vector<ReceivedDatagram>& out);

  boost::asio::ip::udp::socket& socket_;
  std::shared_ptr<UdpSocketOffloads> offloads_;
  bool gro_ = false;
  bool last_full_ = false;  // the last call filled every slot: more is likely waiting
  uint8_t peek_ = 0;
  BytesMut buf_;
  struct Slots;
  std::unique_ptr<Slots> slots_;
};

// The sending side for one task; several may share a socket.
class UdpBatchSender {
 public:
  UdpBatchSender(boost::asio::ip::udp::socket& socket, std::shared_ptr<UdpSocketOffloads> offloads);
  ~UdpBatchSender();
  UdpBatchSender(const UdpBatchSender&) = delete;
  UdpBatchSender& operator=(const UdpBatchSender&) = delete;

  // Sends each packet's bytes as one datagram to `to`, waiting while the
  // socket's send buffer is full.
  boost::asio::awaitable<boost::system::error_code> send(std::span<const ZCPacket> packets,
                                                         const boost::asio::ip::udp::endpoint& to);

 private:
  // Fills the messages for `packets` from the front; returns how many.
  size_t build(std::span<const ZCPacket> packets, const boost::asio::ip::udp::endpoint& to, bool gso);

  boost::asio::ip::udp::socket& socket_;
  std::shared_ptr<UdpSocketOffloads> offloads_;
  struct Slots;
  std::unique_ptr<Slots> slots_;
};

}  // namespace tessarin::tunnel::udp_detail
