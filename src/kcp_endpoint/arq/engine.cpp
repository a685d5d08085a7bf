#include "kcp_endpoint/arq/engine.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "base/byte_order.h"

namespace tessarin::kcp_endpoint::arq {
namespace {

constexpr uint32_t kRtoNoDelayMin = 30;
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;
// A segment is fast-retransmitted at most this many times; after that only
// its RTO resends it.
constexpr uint32_t kFastAckLimit = 5;

// Times and sequence numbers wrap: compare them by signed distance.
int32_t diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

struct Header {
  uint32_t conv;
  uint8_t cmd;
  uint8_t frg;
  uint16_t wnd;
  uint32_t ts;
  uint32_t sn;
  uint32_t una;
  uint32_t len;
};

Header read_header(const uint8_t* p) {
  return Header{load_u32_le(p),      p[4],
                p[5],                load_u16_le(p + 6),
                load_u32_le(p + 8),  load_u32_le(p + 12),
                load_u32_le(p + 16), load_u32_le(p + 20)};
}

// Why a segment header (with `room` bytes after it) is refused, if it is.
std::optional<InputError> header_fault(const Header& h, size_t room, uint32_t conv, uint32_t mss) {
  if (h.conv != conv) return InputError::WrongConv;
  if (h.len > room || (h.cmd == static_cast<uint8_t>(Cmd::Push) && h.len > mss)) return InputError::BadLength;
  if (h.cmd < static_cast<uint8_t>(Cmd::Push) || h.cmd > static_cast<uint8_t>(Cmd::WindowTell)) {
    return InputError::BadCommand;
  }
  if (h.frg >= kMaxFragments) return InputError::BadFragment;
  return std::nullopt;
}

}  // namespace

std::string_view to_string(InputError e) {
  switch (e) {
    case InputError::ShortSegment: return "short segment";
    case InputError::WrongConv: return "wrong conversation";
    case InputError::BadLength: return "bad segment length";
    case InputError::BadCommand: return "bad command";
    case InputError::BadFragment: return "bad fragment count";
  }
  return "unknown";
}

int code(InputError e) {
  switch (e) {
    case InputError::ShortSegment:
    case InputError::WrongConv: return -1;
    case InputError::BadLength: return -2;
    case InputError::BadCommand: return -3;
    case InputError::BadFragment: return -4;
  }
  return -1;
}

Engine::Engine(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
  cwnd_ = 1;
  incr_ = mss_;
  buf_.reserve(mtu_);
}

std::expected<void, int> Engine::set_mtu(uint32_t mtu) {
  if (mtu < 50 || mtu > 65535) return std::unexpected(-1);
  mtu_ = mtu;
  mss_ = mtu - kHeaderSize;
  buf_.reserve(mtu_);
  return {};
}

void Engine::set_window(uint32_t snd_wnd, uint32_t rcv_wnd) {
  if (snd_wnd > 0) snd_wnd_ = snd_wnd;
  if (rcv_wnd > 0) rcv_wnd_ = std::max(rcv_wnd, kMaxFragments);
}

void Engine::set_nodelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = nodelay;
    rx_minrto_ = nodelay ? kRtoNoDelayMin : kRtoMin;
  }
  if (interval >= 0) interval_ = std::clamp<uint32_t>(static_cast<uint32_t>(interval), 10, 5000);
  if (resend >= 0) fastresend_ = static_cast<uint32_t>(resend);
  if (nc >= 0) nocwnd_ = nc != 0;
}

std::expected<void, IoError> Engine::send(std::span<const uint8_t> data) {
  // In stream mode the bytes first top up the last segment still queued;
  // the size check covers the whole call, so a refused send takes nothing.
  size_t top_up = 0;
  if (stream_ && !snd_queue_.empty() && snd_queue_.back().data.size() < mss_) {
    top_up = std::min<size_t>(mss_ - snd_queue_.back().data.size(), data.size());
  }
  const size_t rest = data.size() - top_up;
  size_t count = (rest + mss_ - 1) / mss_;
  if (count == 0 && !stream_ && top_up == 0) count = 1;  // an empty message still travels
  if (count >= kMaxFragments) return std::unexpected(IoError::TooLarge);

  if (top_up > 0) {
    auto& last = snd_queue_.back().data;
    last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(top_up));
    data = data.subspan(top_up);
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t n = std::min<size_t>(mss_, data.size());
    Segment seg;
    seg.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    seg.frg = stream_ ? 0 : static_cast<uint8_t>(count - i - 1);
    data = data.subspan(n);
    snd_queue_.push_back(std::move(seg));
  }
  return {};
}

int Engine::peek_size() const {
  if (rcv_queue_.empty()) return -1;
  const Segment& first = rcv_queue_.front();
  if (first.frg == 0) return static_cast<int>(first.data.size());
  if (rcv_queue_.size() < static_cast<size_t>(first.frg) + 1) return -1;
  size_t total = 0;
  for (const Segment& seg : rcv_queue_) {
    total += seg.data.size();
    if (seg.frg == 0) break;
  }
  return static_cast<int>(total);
}

std::expected<size_t, IoError> Engine::recv(std::span<uint8_t> out) {
  const int size = peek_size();
  if (size < 0) return std::unexpected(IoError::Empty);
  if (static_cast<size_t>(size) > out.size()) return std::unexpected(IoError::BufferTooSmall);
  const bool window_was_full = rcv_queue_.size() >= rcv_wnd_;

  size_t n = 0;
  while (!rcv_queue_.empty()) {
    Segment seg = std::move(rcv_queue_.front());
    rcv_queue_.pop_front();
    std::copy(seg.data.begin(), seg.data.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
    n += seg.data.size();
    if (seg.frg == 0) break;
  }
  move_ready_segments();
  // The peer stopped sending on our zero window: tell it the window opened.
  if (window_was_full && rcv_queue_.size() < rcv_wnd_) probe_tell_ = true;
  return n;
}

std::expected<void, InputError> Engine::refuse(InputError e) {
  refused_.add(e);
  return std::unexpected(e);
}

// A segment in the window is acknowledged (while the list has room) and,
// unless it was taken before, kept.
void Engine::receive_push(Segment seg, std::span<const uint8_t> body) {
  if (diff(seg.sn, rcv_nxt_ + rcv_wnd_) >= 0) return;
  if (acks_.size() < 2 * static_cast<size_t>(rcv_wnd_)) {
    acks_.push_back(Ack{seg.sn, seg.ts});
  } else {
    ++acks_dropped_;
  }
  if (diff(seg.sn, rcv_nxt_) < 0) return;
  seg.data.assign(body.begin(), body.end());
  on_push(std::move(seg));
}

std::expected<void, InputError> Engine::input(std::span<const uint8_t> packet) {
  if (packet.size() < kHeaderSize) return refuse(InputError::ShortSegment);
  const uint32_t prev_una = snd_una_;
  bool got_ack = false;
  uint32_t max_ack = 0;
  std::expected<void, InputError> result;

  while (packet.size() >= kHeaderSize) {
    const Header h = read_header(packet.data());
    if (const auto fault = header_fault(h, packet.size() - kHeaderSize, conv_, mss_)) {
      result = refuse(*fault);
      break;
    }
    const auto body = packet.subspan(kHeaderSize, h.len);
    packet = packet.subspan(kHeaderSize + h.len);

    rmt_wnd_ = h.wnd;
    on_una(h.una);
    shrink_send_buffer();
    switch (static_cast<Cmd>(h.cmd)) {
      case Cmd::Ack:
        if (diff(current_, h.ts) >= 0) on_rtt(diff(current_, h.ts));
        on_ack(h.sn);
        shrink_send_buffer();
        if (!got_ack || diff(h.sn, max_ack) > 0) max_ack = h.sn;
        got_ack = true;
        break;
      case Cmd::Push: {
        Segment seg;
        seg.frg = h.frg;
        seg.wnd = h.wnd;
        seg.ts = h.ts;
        seg.sn = h.sn;
        seg.una = h.una;
        receive_push(std::move(seg), body);
        break;
      }
      case Cmd::WindowAsk:
        probe_tell_ = true;
        break;
      case Cmd::WindowTell:
        break;
    }
  }

  if (got_ack) on_fast_ack(max_ack);
  if (diff(snd_una_, prev_una) > 0) grow_window();
  return result;
}

void Engine::on_rtt(int32_t rtt) {
  // An echoed timestamp is the peer's word: a round trip beyond the largest
  // RTO says nothing more, and must not overflow the estimate.
  rtt = std::min<int32_t>(rtt, kRtoMax);
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    const int32_t delta = rtt > rx_srtt_ ? rtt - rx_srtt_ : rx_srtt_ - rtt;
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = (7 * rx_srtt_ + rtt) / 8;
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  const int64_t rto = int64_t{rx_srtt_} + std::max<int64_t>(interval_, 4 * int64_t{rx_rttval_});
  rx_rto_ = static_cast<uint32_t>(std::clamp<int64_t>(rto, rx_minrto_, kRtoMax));
}

void Engine::shrink_send_buffer() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

void Engine::on_ack(uint32_t sn) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0) return;
  auto it = std::lower_bound(snd_buf_.begin(), snd_buf_.end(), sn,
                             [](const Segment& s, uint32_t v) { return diff(s.sn, v) < 0; });
  if (it != snd_buf_.end() && it->sn == sn) snd_buf_.erase(it);
}

void Engine::on_una(uint32_t una) {
  while (!snd_buf_.empty() && diff(snd_buf_.front().sn, una) < 0) snd_buf_.pop_front();
}

void Engine::on_fast_ack(uint32_t sn) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0) return;
  for (Segment& seg : snd_buf_) {
    if (diff(sn, seg.sn) < 0) break;
    if (seg.sn != sn) ++seg.fastack;
  }
}

void Engine::on_push(Segment seg) {
  if (diff(seg.sn, rcv_nxt_ + rcv_wnd_) >= 0 || diff(seg.sn, rcv_nxt_) < 0) return;
  auto it = std::lower_bound(rcv_buf_.begin(), rcv_buf_.end(), seg.sn,
                             [](const Segment& s, uint32_t v) { return diff(s.sn, v) < 0; });
  if (it != rcv_buf_.end() && it->sn == seg.sn) return;  // duplicate
  rcv_buf_.insert(it, std::move(seg));
  move_ready_segments();
}

void Engine::move_ready_segments() {
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

void Engine::grow_window() {
  if (cwnd_ >= rmt_wnd_) return;
  if (cwnd_ < ssthresh_) {
    ++cwnd_;
    incr_ += mss_;
  } else {
    if (incr_ < mss_) incr_ = mss_;
    incr_ += uint64_t{mss_} * mss_ / incr_ + mss_ / 16;
    if (uint64_t{cwnd_ + 1} * mss_ <= incr_) cwnd_ = static_cast<uint32_t>((incr_ + mss_ - 1) / mss_);
  }
  if (cwnd_ > rmt_wnd_) {
    cwnd_ = rmt_wnd_;
    incr_ = uint64_t{rmt_wnd_} * mss_;
  }
}

uint16_t Engine::free_window() const {
  if (rcv_queue_.size() >= rcv_wnd_) return 0;
  return static_cast<uint16_t>(std::min<size_t>(rcv_wnd_ - rcv_queue_.size(), UINT16_MAX));
}

void Engine::update(uint32_t now) {
  current_ = now;
  if (!updated_) {
    updated_ = true;
    flush_at_ = now;
  }
  int32_t slap = diff(now, flush_at_);
  if (slap >= 10000 || slap < -10000) {  // the clock jumped: start over
    flush_at_ = now;
    slap = 0;
  }
  if (slap >= 0) {
    flush_at_ += interval_;
    if (diff(now, flush_at_) >= 0) flush_at_ = now + interval_;
    flush();
  } else if (resend_due(now)) {
    // check() named this moment for a retransmission: do it now, off the
    // interval grid, or a caller that sleeps until check() would spin.
    flush();
  }
}

bool Engine::resend_due(uint32_t now) const {
  return std::any_of(snd_buf_.begin(), snd_buf_.end(), [now](const Segment& s) { return diff(now, s.resend_at) >= 0; });
}

uint32_t Engine::check(uint32_t now) const {
  if (!updated_) return now;
  uint32_t flush_at = flush_at_;
  if (diff(now, flush_at) >= 10000 || diff(now, flush_at) < -10000) flush_at = now;
  if (diff(now, flush_at) >= 0) return now;
  uint32_t wait = static_cast<uint32_t>(diff(flush_at, now));
  for (const Segment& seg : snd_buf_) {
    const int32_t d = diff(seg.resend_at, now);
    if (d <= 0) return now;
    wait = std::min(wait, static_cast<uint32_t>(d));
  }
  return now + std::min(wait, interval_);
}

void Engine::put(const Segment& seg) {
  const size_t at = buf_.size();
  buf_.resize(at + kHeaderSize);
  uint8_t* p = buf_.data() + at;
  store_u32_le(p, conv_);
  p[4] = static_cast<uint8_t>(seg.cmd);
  p[5] = seg.frg;
  store_u16_le(p + 6, seg.wnd);
  store_u32_le(p + 8, seg.ts);
  store_u32_le(p + 12, seg.sn);
  store_u32_le(p + 16, seg.una);
  store_u32_le(p + 20, static_cast<uint32_t>(seg.data.size()));
  buf_.insert(buf_.end(), seg.data.begin(), seg.data.end());
}

void Engine::emit_if_full(size_t next) {
  if (buf_.size() + next > mtu_) emit();
}

void Engine::emit() {
  if (buf_.empty()) return;
  if (output_) output_(std::span<const uint8_t>(buf_));
  buf_.clear();
}

void Engine::flush_acks(Segment& ctl) {
  ctl.cmd = Cmd::Ack;
  for (const Ack& a : acks_) {
    emit_if_full(kHeaderSize);
    ctl.sn = a.sn;
    ctl.ts = a.ts;
    put(ctl);
  }
  acks_.clear();
  ctl.sn = 0;
  ctl.ts = 0;
}

// The peer's window is closed: ask for it, backing off, so that a lost
// window update cannot stall the connection.
void Engine::flush_probes(Segment& ctl, uint32_t now) {
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      probe_at_ = now + probe_wait_;
    } else if (diff(now, probe_at_) >= 0) {
      probe_wait_ = std::min(std::max(probe_wait_, kProbeInit) * 3 / 2, kProbeLimit);
      probe_at_ = now + probe_wait_;
      probe_ask_ = true;
    }
  } else {
    probe_at_ = 0;
    probe_wait_ = 0;
  }
  if (probe_ask_) {
    ctl.cmd = Cmd::WindowAsk;
    emit_if_full(kHeaderSize);
    put(ctl);
  }
  if (probe_tell_) {
    ctl.cmd = Cmd::WindowTell;
    emit_if_full(kHeaderSize);
    put(ctl);
  }
  probe_ask_ = probe_tell_ = false;
}

uint32_t Engine::fill_send_buffer(uint32_t now) {
  uint32_t window = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) window = std::min(window, cwnd_);
  while (diff(snd_nxt_, snd_una_ + window) < 0 && !snd_queue_.empty()) {
    Segment seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    seg.cmd = Cmd::Push;
    seg.sn = snd_nxt_++;
    seg.resend_at = now;
    seg.rto = rx_rto_;
    seg.fastack = 0;
    seg.xmit = 0;
    snd_buf_.push_back(std::move(seg));
  }
  return window;
}

Engine::Resent Engine::flush_send_buffer(uint32_t now, uint16_t wnd) {
  const uint32_t fast_after = fastresend_ > 0 ? fastresend_ : UINT32_MAX;
  const uint32_t rto_slack = nodelay_ == 0 ? rx_rto_ >> 3 : 0;
  Resent resent;
  for (Segment& seg : snd_buf_) {
    bool due = false;
    if (seg.xmit == 0) {
      due = true;
      seg.rto = rx_rto_;
      seg.resend_at = now + seg.rto + rto_slack;
    } else if (diff(now, seg.resend_at) >= 0) {
      due = true;
      resent.timed_out = true;
      if (nodelay_ == 0) {
        seg.rto += std::max(seg.rto, rx_rto_);
      } else {
        seg.rto += (nodelay_ < 2 ? seg.rto : rx_rto_) / 2;
      }
      seg.rto = std::min(seg.rto, kRtoMax);
      seg.resend_at = now + seg.rto;
    } else if (seg.fastack >= fast_after && seg.xmit <= kFastAckLimit) {
      due = true;
      resent.fast = true;
      seg.fastack = 0;
      seg.resend_at = now + seg.rto;
    }
    if (!due) continue;
    ++seg.xmit;
    seg.ts = now;
    seg.wnd = wnd;
    seg.una = rcv_nxt_;
    emit_if_full(kHeaderSize + seg.data.size());
    put(seg);
  }
  return resent;
}

void Engine::shrink_congestion_window(Resent resent, uint32_t window) {
  if (resent.fast) {
    ssthresh_ = std::max((snd_nxt_ - snd_una_) / 2, kThreshMin);
    cwnd_ = ssthresh_ + fastresend_;
    incr_ = uint64_t{cwnd_} * mss_;
  }
  if (resent.timed_out) {
    ssthresh_ = std::max(window / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

void Engine::flush() {
  if (!updated_) return;
  const uint32_t now = current_;
  Segment ctl;
  ctl.wnd = free_window();
  ctl.una = rcv_nxt_;
  flush_acks(ctl);
  flush_probes(ctl, now);
  const uint32_t window = fill_send_buffer(now);
  const Resent resent = flush_send_buffer(now, ctl.wnd);
  emit();
  shrink_congestion_window(resent, window);
}

}  // namespace tessarin::kcp_endpoint::arq
