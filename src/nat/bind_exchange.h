// One STUN Binding exchange over UDP as a machine without I/O: it gives the
// two requests to send, takes every datagram the shared socket receives with
// the time it arrived, and says when the exchange is over. The manager owns
// the socket and the timer.
//
// Both requests leave together; there is no retransmission. A response is
// accepted from any source address when it is a Binding success carrying
// one of the requests' values. Everything else (other transactions, stray
// tunnel traffic, bytes that are not STUN at all) is skipped: a stray
// datagram never ends the exchange.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "async/clock.h"
#include "base/error.h"
#include "nat/nat_type.h"
#include "tunnel/stun_codec.h"

namespace tessarin::nat {

inline constexpr std::chrono::seconds kStunResponseTimeout{3};
inline constexpr size_t kStunRequestRepeat = 2;

class BindExchange {
 public:
  using TimePoint = async::TimePoint;

  struct Pending {};
  struct Accepted {
    tunnel::stun::StunMessage msg;
    Endpoint from;
  };
  using Step = std::variant<Pending, Accepted, Error>;

  // `values` are the random transaction values of the two requests.
  BindExchange(Endpoint server, bool change_ip, bool change_port,
               std::array<uint32_t, kStunRequestRepeat> values);

  const Endpoint& server() const { return server_; }
  const std::array<uint32_t, kStunRequestRepeat>& values() const { return values_; }
  // The datagrams to send to server(), in order.
  std::vector<std::vector<uint8_t>> requests() const;
  // Call once every request is sent: the wait starts now.
  void sent(TimePoint now);
  TimePoint deadline() const { return deadline_; }

  // A datagram that reached the socket at `now`.
  Step on_datagram(std::span<const uint8_t> bytes, const Endpoint& from, TimePoint now);
  // The deadline passed with nothing accepted.
  Error on_deadline() const;

  // The record of an accepted response.
  BindRequestResponse response(const Accepted& accepted, const Endpoint& local_addr, TimePoint now) const;

 private:
  Endpoint server_;
  bool change_ip_;
  bool change_port_;
  std::array<uint32_t, kStunRequestRepeat> values_;
  TimePoint sent_at_{};
  TimePoint deadline_{};
};

// Microseconds since `start`, kept in 32 bits.
uint32_t latency_us(async::Duration elapsed);

}  // namespace tessarin::nat
