// NAT-PMP UDP mapping requests (RFC 6886) as bytes and one exchange as a
// machine without I/O: the manager sends request(), feeds every received
// datagram or receive failure, and gives up at deadline().
//
// Request (12 bytes, big-endian):
//   0 version=0 | 1 opcode=1 | 2..3 reserved | 4..5 internal port
//   6..7 suggested external port | 8..11 lifetime (s)
// Response (16 bytes):
//   0 version | 1 opcode (128 + request's) | 2..3 result code
//   4..7 seconds since epoch | 8..9 internal port | 10..11 external port
//   12..15 lifetime granted
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/ip/address_v4.hpp>

#include "async/clock.h"
#include "base/error.h"

namespace tessarin::nat {

inline constexpr uint16_t kNatPmpPort = 5351;
inline constexpr std::chrono::seconds kNatPmpTimeout{1};
inline constexpr uint32_t kNatPmpLifetime = 300;
// A receive failure (an ICMP report) is retried; the ninth ends the exchange.
inline constexpr int kNatPmpMaxRecvFailures = 9;

std::array<uint8_t, 12> encode_nat_pmp_udp_request(uint16_t private_port, uint16_t public_port, uint32_t lifetime);

class NatPmpExchange {
 public:
  using TimePoint = async::TimePoint;
  struct Pending {};
  using Step = std::variant<Pending, uint16_t, Error>;  // external port when done

  NatPmpExchange(boost::asio::ip::address_v4 gateway, uint16_t private_port, uint16_t public_port,
                 uint32_t lifetime);

  std::array<uint8_t, 12> request() const;
  // Call once the request is sent.
  void sent(TimePoint now) { deadline_ = now + kNatPmpTimeout; }
  TimePoint deadline() const { return deadline_; }

  Step on_datagram(std::span<const uint8_t> bytes);
  Step on_recv_failure(const Error& e);
  Error on_deadline() const;
  // Context of a failed send.
  std::string send_context() const;

 private:
  std::string read_context() const;

  boost::asio::ip::address_v4 gateway_;
  uint16_t private_port_;
  uint16_t public_port_;
  uint32_t lifetime_;
  int recv_failures_ = 0;
  TimePoint deadline_{};
};

}  // namespace tessarin::nat
