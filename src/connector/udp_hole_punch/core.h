// The punch logic without I/O: which socket sends a punch datagram where and
// when, and which received datagram opens a path. A thin task owns the
// sockets and the timers, feeds datagrams and `now` in, and carries out the
// sends that come back; tests drive the same objects on a simulated network.
//
// Punch datagram, 24 bytes, little-endian (a UDP tunnel datagram of type 5):
//  0        4          5         6       8                24
//  +--------+----------+---------+-------+-----------------+
//  | tid    | type = 5 | pad = 0 | 16    | random payload  |
//  +--------+----------+---------+-------+-----------------+
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "async/clock.h"
#include "connector/udp_hole_punch/clamp.h"

namespace tessarin::connector::punch {

using async::Duration;
using async::TimePoint;
using Endpoint = boost::asio::ip::udp::endpoint;

inline constexpr size_t kPunchPacketSize = 24;
using PunchPacket = std::array<uint8_t, kPunchPacketSize>;

PunchPacket make_punch_packet(uint32_t tid);
// The transaction id of a well-formed punch datagram; none for anything else.
std::optional<uint32_t> read_punch_tid(std::span<const uint8_t> datagram);

// One datagram to send: from socket `socket` of the sending side to `to`.
struct PunchSend {
  size_t socket = 0;
  Endpoint to;
  bool operator==(const PunchSend&) const = default;
};

// A datagram of the attempt arrived on `socket` from `from`.
struct Caught {
  size_t socket = 0;
  Endpoint from;
};

// The catching side of one attempt: `sockets` sockets send `copies` punch
// datagrams each to `target` every `interval`, and watch for a datagram with
// the attempt's id. A socket that caught one stops sending (it becomes the
// local end of the path). The attempt gives up `grace` after the peer's
// remote call ended, or at `limit` after the start.
struct CatchPlan {
  uint32_t tid = 0;
  size_t sockets = 1;
  Endpoint target;
  Duration interval = std::chrono::milliseconds(200);
  int copies = 3;
  Duration grace = std::chrono::milliseconds(1000);
  std::optional<Duration> limit;
};

inline CatchPlan catch_plan(uint32_t tid, size_t sockets, const Endpoint& target) {
  CatchPlan p;
  p.tid = tid;
  p.sockets = sockets;
  p.target = target;
  return p;
}
// Paced by `interval` and ended by `limit` alone.
inline CatchPlan catch_plan(uint32_t tid, size_t sockets, const Endpoint& target, Duration interval, Duration limit) {
  CatchPlan p = catch_plan(tid, sockets, target);
  p.interval = interval;
  p.limit = limit;
  return p;
}

class CatchLoop {
 public:
  CatchLoop(CatchPlan plan, TimePoint now);

  // Sends due at `now`; the next round is due `interval` later.
  std::vector<PunchSend> poll(TimePoint now);
  // A datagram on `socket`; counts it as caught only when it is a punch
  // datagram with this attempt's id, on a socket still watching.
  std::optional<Caught> on_datagram(size_t socket, std::span<const uint8_t> datagram, const Endpoint& from);
  // What a socket sends right after it caught: one more round to the
  // target, so a peer that punches the same way (both easy symmetric) catches
  // on its side too before this socket goes quiet.
  std::vector<PunchSend> answer(size_t socket) const;
  // A caught socket whose connect failed watches (and sends) again.
  void release(size_t socket);
  void remote_done(TimePoint now);
  bool expired(TimePoint now) const;
  TimePoint next_deadline() const;
  uint32_t tid() const { return plan_.tid; }
  size_t ignored() const { return ignored_; }

 private:
  CatchPlan plan_;
  TimePoint start_;
  TimePoint next_;
  std::optional<TimePoint> remote_done_;
  std::vector<bool> caught_;
  size_t ignored_ = 0;
};

// The sending side of a server job: one socket sends to a paced sequence of
// targets. Targets are produced as they fall due, so a long port walk holds
// no list of its own.
class SendSchedule {
 public:
  // Batches of `per_batch` datagrams to one target, `interval` apart.
  static SendSchedule cone(const ConePlan& p, TimePoint now);
  // Every address at every port of `ports`, 3 copies each, one port per
  // millisecond, the whole range twice.
  static SendSchedule easy_sym(const EasySymPlan& p, TimePoint now);
  // `max_pairs` (port, address) pairs from `ports` (the node's shuffled list)
  // from the start index on, twice over the same ports.
  static SendSchedule hard_sym(const HardSymPlan& p, std::shared_ptr<const std::vector<uint16_t>> ports, TimePoint now);

  // Targets due at `now` (one entry per datagram).
  std::vector<Endpoint> poll(TimePoint now);
  bool done() const { return done_; }
  TimePoint next_deadline() const { return next_; }
  // Where the walk stopped: the next index into the port list.
  uint32_t next_index() const { return static_cast<uint32_t>(end_index_); }

 private:
  SendSchedule() = default;
  enum class Kind { Cone, Ports } kind_ = Kind::Cone;
  std::vector<boost::asio::ip::address_v4> ips_;
  Endpoint dest_;
  uint32_t per_batch_ = 0;
  uint32_t steps_ = 0;  // batches, or ports per pass
  uint32_t passes_ = 1;
  Duration step_gap_{};
  std::shared_ptr<const std::vector<uint16_t>> ports_;
  size_t start_index_ = 0;
  size_t end_index_ = 0;
  uint32_t step_ = 0;
  uint32_t pass_ = 0;
  TimePoint next_{};
  bool done_ = false;
};

// The node's own random order of ports 1-65535, drawn once.
std::shared_ptr<const std::vector<uint16_t>> shuffled_ports(uint64_t seed);

}  // namespace tessarin::connector::punch
