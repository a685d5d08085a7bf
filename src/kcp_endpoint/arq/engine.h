// The ARQ engine under every KCP connection: reliable, ordered delivery over
// an unreliable packet path, with selective and cumulative acknowledgement,
// RTO estimation, fast retransmit and flow-control windows. It does no I/O
// and reads no clock: the owner passes `now` (milliseconds on a wrapping
// 32-bit clock of its choosing) to update()/check(), feeds received packets
// to input() and gets packets to send through the output callback, which
// runs inside flush() (and so inside update()).
//
// Segment on the wire, all fields little-endian, several per packet:
//
//   0      4     5     6      8      12     16     20     24
//   | conv | cmd | frg | wnd  |  ts  |  sn  | una  | len  | data (len bytes)
//
//   cmd: 81 push (data), 82 ack, 83 window ask, 84 window tell
//   frg: message mode: segments of the message still to come (0 = last)
//   wnd: free slots of the sender's receive window
//   ts:  send time of the segment (an ack echoes the acked segment's ts)
//   sn:  sequence number; una: the sender's next expected sn (all below it
//        arrived)
//
// Thread-safety: none; the owner serialises every call (the connection's
// engine mutex). The output callback must not call back into the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/reason_counters.h"

namespace tessarin::kcp_endpoint::arq {

inline constexpr uint32_t kHeaderSize = 24;
inline constexpr uint32_t kDefaultMtu = 1400;
// A message (or, in stream mode, one send()) may span at most this many
// segments minus one; the receiver refuses larger fragment counts.
inline constexpr uint32_t kMaxFragments = 128;

enum class Cmd : uint8_t { Push = 81, Ack = 82, WindowAsk = 83, WindowTell = 84 };

// Why input() refused a packet. Segments before the refused one in the same
// packet have been taken.
enum class InputError : uint8_t {
  ShortSegment,  // fewer than 24 bytes left for a header
  WrongConv,     // another conversation's segment
  BadLength,     // len beyond the packet, or beyond the segment size
  BadCommand,    // cmd not one of the four
  BadFragment,   // frg that no receive window could ever complete
};
inline constexpr size_t kInputErrorCount = 5;
std::string_view to_string(InputError e);
// The engine's negative return code for `e`, as log texts print it.
int code(InputError e);

// Failures of send() and recv(), valued as the engine's return codes.
enum class IoError : int {
  Empty = -1,           // recv(): nothing complete is waiting
  TooLarge = -2,        // send(): needs kMaxFragments segments or more
  BufferTooSmall = -3,  // recv(): the next message does not fit
};

class Engine {
 public:
  // One packet of output (at most mtu bytes, one or more segments).
  using Output = std::move_only_function<void(std::span<const uint8_t>)>;

  Engine(uint32_t conv, Output output);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Packet size; the segment payload is mtu - 24. -1 below 50 bytes or
  // above 65535.
  std::expected<void, int> set_mtu(uint32_t mtu);
  // Window sizes in segments; 0 keeps a value. The receive window is never
  // set below kMaxFragments (a whole message must fit).
  void set_window(uint32_t snd_wnd, uint32_t rcv_wnd);
  // nodelay: 0 normal RTO growth and 100 ms minimum RTO, 1 (or 2) slower
  // growth and 30 ms; interval: update period in ms, clamped to 10..5000;
  // resend: fast retransmit after this many later segments were acked (0
  // off); nc: 1 turns congestion control off. Negative keeps a value.
  void set_nodelay(int nodelay, int interval, int resend, int nc);
  void set_interval(uint32_t interval_ms) { interval_ = interval_ms; }
  // Stream mode: send() appends to the last unsent segment and recv() hands
  // out one segment at a time, with no message boundaries.
  void set_stream(bool on) { stream_ = on; }

  // Queues `data` for sending (nothing leaves before the next flush).
  std::expected<void, IoError> send(std::span<const uint8_t> data);
  // Size of the next message (stream mode: segment) ready for recv(), or -1.
  int peek_size() const;
  // Moves the next message into `out`; returns its size.
  std::expected<size_t, IoError> recv(std::span<uint8_t> out);
  // One received packet.
  std::expected<void, InputError> input(std::span<const uint8_t> packet);

  // Advances the engine's clock; flushes when an interval has passed or a
  // retransmission is due.
  void update(uint32_t now);
  // When update() should be called next (never later than one interval).
  uint32_t check(uint32_t now) const;
  // Sends pending acks, window probes, new and due segments.
  void flush();

  // Segments queued or in flight, not yet acknowledged.
  size_t wait_send() const { return snd_queue_.size() + snd_buf_.size(); }
  uint32_t conv() const { return conv_; }
  uint32_t mss() const { return mss_; }
  uint32_t rto() const { return rx_rto_; }
  uint32_t remote_window() const { return rmt_wnd_; }
  uint32_t send_window() const { return snd_wnd_; }
  uint32_t recv_window() const { return rcv_wnd_; }
  // Packets refused by input(), by reason.
  const ReasonCounters<InputError, kInputErrorCount>& refused() const { return refused_; }
  // Acks dropped because too many were pending (the sender retransmits).
  uint64_t acks_dropped() const { return acks_dropped_; }

 private:
  struct Segment {
    Cmd cmd = Cmd::Push;
    uint8_t frg = 0;
    uint16_t wnd = 0;
    uint32_t ts = 0;
    uint32_t sn = 0;
    uint32_t una = 0;
    uint32_t resend_at = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    std::vector<uint8_t> data;
  };
  struct Ack {
    uint32_t sn;
    uint32_t ts;
  };

  std::expected<void, InputError> refuse(InputError e);
  void on_rtt(int32_t rtt);
  bool resend_due(uint32_t now) const;
  void shrink_send_buffer();
  void on_ack(uint32_t sn);
  void on_una(uint32_t una);
  void on_fast_ack(uint32_t sn);
  void on_push(Segment seg);
  void receive_push(Segment seg, std::span<const uint8_t> body);
  // The steps of flush(), in order: acknowledgements, window probes, new
  // segments into the send buffer (returns the window used), sends and
  // resends, and the congestion window's answer to any resend.
  struct Resent {
    bool fast = false;       // some segment was resent on duplicate acks
    bool timed_out = false;  // some segment's resend timer expired
  };
  void flush_acks(Segment& ctl);
  void flush_probes(Segment& ctl, uint32_t now);
  uint32_t fill_send_buffer(uint32_t now);
  Resent flush_send_buffer(uint32_t now, uint16_t wnd);
  void shrink_congestion_window(Resent resent, uint32_t window);
  void move_ready_segments();
  void grow_window();
  uint16_t free_window() const;
  void put(const Segment& seg);
  void emit_if_full(size_t next);
  void emit();

  uint32_t conv_;
  Output output_;
  uint32_t mtu_ = kDefaultMtu;
  uint32_t mss_ = kDefaultMtu - kHeaderSize;
  bool stream_ = false;

  uint32_t snd_una_ = 0;  // oldest unacknowledged sn
  uint32_t snd_nxt_ = 0;  // next sn to assign
  uint32_t rcv_nxt_ = 0;  // next sn to deliver

  uint32_t snd_wnd_ = 32;
  uint32_t rcv_wnd_ = kMaxFragments;
  uint32_t rmt_wnd_ = kMaxFragments;
  uint32_t cwnd_ = 0;
  uint32_t ssthresh_ = 2;
  uint64_t incr_ = 0;  // congestion-avoidance byte credit
  bool probe_ask_ = false;   // send a window ask at the next flush
  bool probe_tell_ = false;  // send a window tell at the next flush
  uint32_t probe_wait_ = 0;
  uint32_t probe_at_ = 0;

  int32_t rx_srtt_ = 0;
  int32_t rx_rttval_ = 0;
  uint32_t rx_rto_ = 200;
  uint32_t rx_minrto_ = 100;

  uint32_t current_ = 0;
  uint32_t interval_ = 100;
  uint32_t flush_at_ = 100;
  bool updated_ = false;
  int nodelay_ = 0;
  uint32_t fastresend_ = 0;
  bool nocwnd_ = false;

  std::deque<Segment> snd_queue_;  // waiting for the window
  std::deque<Segment> snd_buf_;    // sent, unacknowledged, by sn
  std::deque<Segment> rcv_buf_;    // arrived out of order, by sn
  std::deque<Segment> rcv_queue_;  // in order, waiting for recv()
  std::vector<Ack> acks_;

  std::vector<uint8_t> buf_;  // the packet being assembled by flush()
  ReasonCounters<InputError, kInputErrorCount> refused_;
  uint64_t acks_dropped_ = 0;
};

}  // namespace tessarin::kcp_endpoint::arq
