// The datagram transport a QUIC endpoint runs over. A UDP socket is one
// implementation; a virtual socket made of peer packets is another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "tunnel/socket_addr.h"

namespace tessarin::tunnel::quic {

namespace asio = boost::asio;

struct ReceivedDatagram {
  SocketAddr from;
  size_t len = 0;
};

// One datagram of a batch, in the caller's buffer.
struct BatchDatagram {
  std::span<uint8_t> bytes;
  SocketAddr from;
};

// Thread-safety: recv is called by one task at a time; try_send_to from any
// thread, possibly while recv waits.
class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;
  // Waits for the next datagram and copies it into `buf`. An error means the
  // transport is closed or broken for good.
  virtual asio::awaitable<Result<ReceivedDatagram, std::error_code>> recv_from(std::span<uint8_t> buf) = 0;
  // The next datagram if one is waiting, else would_block, without waiting.
  virtual Result<ReceivedDatagram, std::error_code> try_recv_from(std::span<uint8_t> buf) = 0;
  // Datagrams waiting now, without waiting, listed in `out` (cleared first)
  // and held in `buf`. would_block when none is waiting. The UDP transport
  // takes up to one per `slot` bytes of `buf` in one call and drops one
  // longer than a slot; the default takes one datagram. True when every
  // slot was used, so more may be waiting; false when the queue was emptied.
  virtual Result<bool, std::error_code> try_recv_batch(std::span<uint8_t> buf, size_t slot,
                                                       std::vector<BatchDatagram>& out);
  // As try_recv_batch, but waits until at least one datagram is taken. With
  // `drained` (the last take emptied the queue) it waits before it reads,
  // which saves a read that would find nothing.
  virtual asio::awaitable<Result<bool, std::error_code>> recv_batch(std::span<uint8_t> buf, size_t slot,
                                                                    std::vector<BatchDatagram>& out,
                                                                    bool drained);
  // Sends without waiting; a full queue (would_block) loses the datagram,
  // which QUIC recovers.
  virtual Result<void, std::error_code> try_send_to(const SocketAddr& to, std::span<const uint8_t> data) = 0;
  // Sends `data` as datagrams of `segment` bytes each (the last may be
  // shorter); the UDP transport hands them to the kernel in one call.
  virtual Result<void, std::error_code> try_send_segments(const SocketAddr& to, std::span<const uint8_t> data,
                                                          size_t segment);
  virtual Result<SocketAddr, std::error_code> local_addr() const = 0;
  virtual void close() = 0;
  virtual asio::any_io_executor get_executor() = 0;
};

// A bound UDP socket. IPv4 peers of a dual-stack socket appear as IPv4.
class UdpDatagramTransport final : public DatagramTransport {
 public:
  explicit UdpDatagramTransport(asio::ip::udp::socket socket);
  asio::awaitable<Result<ReceivedDatagram, std::error_code>> recv_from(std::span<uint8_t> buf) override;
  Result<ReceivedDatagram, std::error_code> try_recv_from(std::span<uint8_t> buf) override;
  Result<bool, std::error_code> try_recv_batch(std::span<uint8_t> buf, size_t slot,
                                               std::vector<BatchDatagram>& out) override;
  asio::awaitable<Result<bool, std::error_code>> recv_batch(std::span<uint8_t> buf, size_t slot,
                                                            std::vector<BatchDatagram>& out,
                                                            bool drained) override;
  Result<void, std::error_code> try_send_to(const SocketAddr& to, std::span<const uint8_t> data) override;
  Result<void, std::error_code> try_send_segments(const SocketAddr& to, std::span<const uint8_t> data,
                                                  size_t segment) override;
  Result<SocketAddr, std::error_code> local_addr() const override;
  void close() override;
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

 private:
  asio::ip::udp::endpoint to_endpoint(const SocketAddr& a) const;
  asio::ip::udp::socket socket_;
  bool v6_ = false;
  bool gso_ = true;
};

}  // namespace tessarin::tunnel::quic
