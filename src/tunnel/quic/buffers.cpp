#include "tunnel/quic/buffers.h"

#include <algorithm>

namespace tessarin::tunnel::quic {

void ByteQueue::append(const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (tail_ + n > buf_.size()) {
    if (head_ > 0) {
      std::memmove(buf_.data(), buf_.data() + head_, size());
      tail_ -= head_;
      head_ = 0;
    }
    if (tail_ + n > buf_.size()) buf_.resize(std::max(buf_.size() * 2, tail_ + n));
  }
  std::memcpy(buf_.data() + tail_, p, n);
  tail_ += n;
}

size_t ByteQueue::read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), size());
  if (n > 0) std::memcpy(out.data(), buf_.data() + head_, n);
  head_ += n;
  if (head_ == tail_) head_ = tail_ = 0;
  return n;
}

void SendBuffer::append(const uint8_t* p, size_t n) {
  while (n > 0) {
    const size_t used = size_t((end_ - base_) % kBlock);
    if (used == 0 && end_ - base_ == blocks_.size() * kBlock) {
      if (!spare_.empty()) {
        blocks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      } else {
        // Written before it is read: no need to zero it first.
        blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kBlock));
      }
    }
    const size_t take = std::min(n, kBlock - used);
    std::memcpy(blocks_.back().get() + used, p, take);
    p += take;
    n -= take;
    end_ += take;
  }
}

size_t SendBuffer::unsent(std::span<ngtcp2_vec> out) const {
  size_t cnt = 0;
  uint64_t off = sent_;
  while (off < end_ && cnt < out.size()) {
    const size_t idx = size_t((off - base_) / kBlock);
    const size_t in = size_t((off - base_) % kBlock);
    const size_t len = size_t(std::min<uint64_t>(kBlock - in, end_ - off));
    out[cnt++] = ngtcp2_vec{blocks_[idx].get() + in, len};
    off += len;
  }
  return cnt;
}

void SendBuffer::ack_to(uint64_t offset) {
  acked_ = std::max(acked_, std::min(offset, sent_));
  while (!blocks_.empty() && acked_ - base_ >= kBlock) {
    if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    base_ += kBlock;
  }
}

}  // namespace tessarin::tunnel::quic
