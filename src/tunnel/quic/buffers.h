// Stream buffers of the endpoint layer: received bytes waiting for the reader,
// and sent bytes that must stay in place until the peer acknowledges them
// (ngtcp2 keeps pointers to them for retransmission).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace tessarin::tunnel::quic {

// FIFO of bytes in one growable array; steady state does not allocate.
class ByteQueue {
 public:
  size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  void append(const uint8_t* p, size_t n);
  // Copies out up to out.size() bytes; returns how many.
  size_t read(std::span<uint8_t> out);
  void clear() { head_ = tail_ = 0; }

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

// Outgoing stream bytes in fixed blocks that never move. Offsets are stream
// offsets: acked <= sent <= end.
class SendBuffer {
 public:
  static constexpr size_t kBlock = 16 * 1024;
  // Acknowledged blocks kept for reuse: enough for a full default stream
  // window in flight, so a busy stream stops allocating once it is warm.
  static constexpr size_t kSpareBlocks = 80;

  uint64_t end() const { return end_; }
  uint64_t sent() const { return sent_; }
  uint64_t acked() const { return acked_; }
  size_t buffered() const { return size_t(end_ - acked_); }
  bool has_unsent() const { return sent_ < end_; }

  // Copies `n` bytes in at the end.
  void append(const uint8_t* p, size_t n);
  // Fills `out` with the unsent bytes from `sent()`; returns the count of vecs.
  size_t unsent(std::span<ngtcp2_vec> out) const;
  void mark_sent(size_t n) { sent_ += n; }
  // The peer acknowledged up to `offset`; whole blocks below it are recycled.
  void ack_to(uint64_t offset);

 private:
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  uint64_t base_ = 0;  // stream offset of blocks_.front()[0]
  uint64_t end_ = 0;
  uint64_t sent_ = 0;
  uint64_t acked_ = 0;
};

}  // namespace tessarin::tunnel::quic
