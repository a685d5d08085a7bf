#include "tunnel/ring.h"

#include <algorithm>
#include <bit>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "base/uuid.h"
#include "tunnel/ring_waker.h"

namespace tessarin::tunnel {

namespace detail {

// Single-producer single-consumer ring: the writer advances `tail`, the
// reader `head`; queued = tail - head.
struct RingState {
  explicit RingState(size_t capacity) : capacity(std::bit_ceil(std::max<size_t>(capacity, 1))) {}
  const size_t capacity;  // a power of two
  std::unique_ptr<ZCPacket[]> slots = std::make_unique<ZCPacket[]>(capacity);
  alignas(64) std::atomic<size_t> head{0};
  alignas(64) std::atomic<size_t> tail{0};
  std::atomic<bool> writer_held{true};
  std::atomic<bool> reader_held{true};
  RingWaker writer_waker;  // wakes a writer waiting for room
  RingWaker reader_waker;  // wakes a reader waiting for a packet

  size_t len() const { return tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire); }

  bool full_for_writer() const {
    return tail.load(std::memory_order_relaxed) - head.load(std::memory_order_acquire) >= capacity;
  }
  void push(ZCPacket p, bool wake = true) {
    size_t t = tail.load(std::memory_order_relaxed);
    slots[t & (capacity - 1)] = std::move(p);
    tail.store(t + 1, std::memory_order_release);
    if (wake) reader_waker.wake();
  }
  std::optional<ZCPacket> pop(bool wake = true) {
    size_t h = head.load(std::memory_order_relaxed);
    if (h == tail.load(std::memory_order_acquire)) return std::nullopt;
    ZCPacket p = std::move(slots[h & (capacity - 1)]);
    head.store(h + 1, std::memory_order_release);
    if (wake) writer_waker.wake();
    return p;
  }
  void release_writer() {
    writer_held.store(false, std::memory_order_release);
    reader_waker.wake();
  }
  void release_reader() {
    reader_held.store(false, std::memory_order_release);
    writer_waker.wake();
  }
};

}  // namespace detail

RingId new_ring_id() { return random_uuid(); }

std::string ring_id_text(const RingId& id) { return boost::uuids::to_string(id); }

Result<RingId> parse_ring_id(std::string_view text) {
  try {
    return boost::uuids::string_generator()(text.begin(), text.end());
  } catch (const std::exception& e) {
    return make_error(fmt::format("invalid uuid \"{}\": {}", text, e.what()));
  }
}

RingTunnel::RingTunnel(const RingId& id, size_t capacity)
    : id_(id), state_(std::make_shared<detail::RingState>(capacity)) {}

std::shared_ptr<RingTunnel> RingTunnel::create(size_t capacity) { return create_with_id(new_ring_id(), capacity); }

std::shared_ptr<RingTunnel> RingTunnel::create_with_id(const RingId& id, size_t capacity) {
  return std::shared_ptr<RingTunnel>(new RingTunnel(id, capacity));
}

RingTunnel::~RingTunnel() {
  if (!writer_taken_.load()) state_->release_writer();
  if (!reader_taken_.load()) state_->release_reader();
}

std::string RingTunnel::debug_string() const { return fmt::format("RingTunnel {{ id: {} }}", ring_id_text(id_)); }

RingSink::RingSink(const std::shared_ptr<RingTunnel>& ring) : id_(ring->id_), state_(ring->state_) {
  if (ring->writer_taken_.exchange(true)) fatal("ring writer taken twice");
}

RingSink::~RingSink() { release(); }

void RingSink::release() {
  if (state_) {
    state_->release_writer();
    state_.reset();
  }
}

asio::awaitable<TunnelResult<void>> RingSink::ready() {
  if (!state_) co_return tunnel_error(TunnelError::Shutdown{});
  for (;;) {
    if (!state_->reader_held.load(std::memory_order_acquire)) co_return tunnel_error(TunnelError::Shutdown{});
    if (!state_->full_for_writer()) co_return TunnelResult<void>{};
    wake_reader();  // the reader must hear of what fills the ring before we wait for it
    if (state_->writer_waker.take_permit()) continue;
    bool woken = co_await state_->writer_waker.wait();
    if (!woken) {
      co_return tunnel_error(TunnelError::io(std::make_error_code(std::errc::operation_canceled)));
    }
  }
}

TunnelResult<void> RingSink::start_send(ZCPacket packet) {
  if (!state_) return tunnel_error(TunnelError::Shutdown{});
  if (state_->full_for_writer()) fatal("ring send without room");
  state_->push(std::move(packet), false);
  unwoken_ = true;
  return {};
}

TunnelResult<ZCPacketSink::TryWrite> RingSink::push_if_room(ZCPacket& packet, Wake wake) {
  if (!state_ || !state_->reader_held.load(std::memory_order_acquire)) {
    return tunnel_error(TunnelError::Shutdown{});
  }
  if (state_->full_for_writer()) return TryWrite::WouldBlock;
  const bool now = wake == Wake::Now;
  state_->push(std::move(packet), now);
  unwoken_ = !now;
  return TryWrite::Written;
}

TunnelResult<void> RingSink::try_send(ZCPacket packet, Wake wake) {
  auto r = push_if_room(packet, wake);
  if (!r) return tunnel_error(std::move(r.error()));
  if (*r == TryWrite::WouldBlock) return tunnel_error(TunnelError::BufferFull{});
  return {};
}

void RingSink::wake_reader() {
  if (!unwoken_ || !state_) return;
  unwoken_ = false;
  state_->reader_waker.wake();
}

TunnelResult<ZCPacketSink::TryWrite> RingSink::try_write(ZCPacket& packet) { return push_if_room(packet, Wake::Now); }

TunnelResult<ZCPacketSink::TryWrite> RingSink::try_write_in_run(ZCPacket& packet) {
  return push_if_room(packet, Wake::Later);
}

asio::awaitable<TunnelResult<void>> RingSink::flush() {
  wake_reader();
  co_return TunnelResult<void>{};
}

asio::awaitable<TunnelResult<void>> RingSink::close() {
  release();
  co_return TunnelResult<void>{};
}

RingStream::RingStream(const std::shared_ptr<RingTunnel>& ring) : id_(ring->id_), state_(ring->state_) {
  if (ring->reader_taken_.exchange(true)) fatal("ring reader taken twice");
}

RingStream::~RingStream() { state_->release_reader(); }

asio::awaitable<std::optional<TunnelResult<ZCPacket>>> RingStream::next() {
  wake_writer();
  for (;;) {
    if (auto p = state_->pop()) co_return std::move(*p);
    if (!state_->writer_held.load(std::memory_order_acquire)) {
      // The writer may have pushed right before letting go.
      if (auto p = state_->pop()) co_return std::move(*p);
      co_return std::nullopt;
    }
    if (state_->reader_waker.take_permit()) continue;
    bool woken = co_await state_->reader_waker.wait();
    if (!woken) {
      co_return tunnel_error(TunnelError::io(std::make_error_code(std::errc::operation_canceled)));
    }
  }
}

std::optional<ZCPacket> RingStream::try_next() {
  auto p = state_->pop(false);
  // A writer waiting for room hears of a drained batch once, not per packet.
  if (!p || ++unwoken_ >= kWakeWriterEvery) wake_writer();
  return p;
}

void RingStream::wake_writer() {
  if (unwoken_ == 0) return;
  unwoken_ = 0;
  state_->writer_waker.wake();
}

size_t RingStream::len() const { return state_->len(); }

std::string RingStream::debug_string() const {
  return fmt::format("RingStream {{ id: {}, len: {}, cap: {} }}", ring_id_text(id_), len(), state_->capacity);
}

}  // namespace tessarin::tunnel
