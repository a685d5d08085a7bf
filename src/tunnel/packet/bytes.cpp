#include "tunnel/packet/bytes.h"

#include <algorithm>
#include <array>
#include <new>

#include "base/error.h"

namespace tessarin::tunnel {

namespace detail {

namespace {

// Packet-sized storages come back to a small pool of the thread that frees
// them, so a steady flow of packets reuses blocks instead of allocating.
// Only one size class (what a full-sized packet needs) is pooled: smaller
// buffers would waste the room, larger ones are rare.
constexpr size_t kPooledMin = 1024;
constexpr size_t kPooledCapacity = 2048;
constexpr size_t kPoolDepth = 256;

struct StoragePool {
  std::array<void*, kPoolDepth> blocks{};
  size_t count = 0;
  ~StoragePool();
};

thread_local StoragePool t_pool;
thread_local bool t_pool_gone = false;  // trivially destructible: safe after t_pool

StoragePool::~StoragePool() {
  while (count) ::operator delete(blocks[--count]);
  t_pool_gone = true;
}

bool pooled(size_t capacity) { return capacity >= kPooledMin && capacity <= kPooledCapacity; }

}  // namespace

Storage* Storage::allocate(size_t capacity) {
  void* mem = nullptr;
  if (pooled(capacity)) {
    capacity = kPooledCapacity;
    if (!t_pool_gone && t_pool.count) mem = t_pool.blocks[--t_pool.count];
  }
  if (!mem) mem = ::operator new(sizeof(Storage) + capacity);
  auto* s = new (mem) Storage{};
  s->refs.store(1, std::memory_order_relaxed);
  s->capacity = capacity;
  return s;
}

void Storage::release(Storage* s, uint32_t n) {
  if (s && s->refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
    const size_t capacity = s->capacity;
    s->~Storage();
    if (capacity == kPooledCapacity && !t_pool_gone && t_pool.count < kPoolDepth) {
      t_pool.blocks[t_pool.count++] = s;
      return;
    }
    ::operator delete(static_cast<void*>(s));
  }
}

}  // namespace detail

BytesMut BytesMut::with_capacity(size_t capacity) {
  if (capacity == 0) return {};
  auto* st = detail::Storage::allocate(capacity);
  return BytesMut(st, st->data(), 0, capacity);
}

BytesMut BytesMut::copy_from(std::span<const uint8_t> data, size_t extra_capacity) {
  BytesMut b = with_capacity(data.size() + extra_capacity);
  if (!data.empty()) std::memcpy(b.ptr_, data.data(), data.size());
  b.len_ = data.size();
  return b;
}

void BytesMut::reserve(size_t additional) {
  if (cap_ - len_ >= additional) return;
  const size_t needed = len_ + additional;
  // Sole user of the storage: slide the bytes to its start when that frees
  // enough room, instead of allocating.
  if (st_ && st_->refs.load(std::memory_order_acquire) == 1 && st_->capacity >= needed) {
    if (len_) std::memmove(st_->data(), ptr_, len_);
    ptr_ = st_->data();
    cap_ = st_->capacity;
    return;
  }
  const size_t new_cap = std::max(needed, cap_ * 2);
  auto* st = detail::Storage::allocate(new_cap);
  if (len_) std::memcpy(st->data(), ptr_, len_);
  detail::Storage::release(st_);
  st_ = st;
  ptr_ = st->data();
  cap_ = new_cap;
}

void BytesMut::resize(size_t n, uint8_t fill) {
  if (n <= len_) {
    len_ = n;
    return;
  }
  reserve(n - len_);
  std::memset(ptr_ + len_, fill, n - len_);
  len_ = n;
}

void BytesMut::extend(std::span<const uint8_t> data) {
  if (data.empty()) return;
  reserve(data.size());
  std::memcpy(ptr_ + len_, data.data(), data.size());
  len_ += data.size();
}

void BytesMut::commit(size_t n) {
  if (n > cap_ - len_) fatal("BytesMut::commit past capacity");
  len_ += n;
}

BytesMut BytesMut::split_to(size_t n) {
  if (n > len_) fatal("BytesMut::split_to out of bounds");
  detail::Storage::retain(st_);
  BytesMut head(st_, ptr_, n, n);
  ptr_ += n;
  len_ -= n;
  cap_ -= n;
  return head;
}

void BytesMut::fatal_split() { fatal("BytesMut::split_to_each out of bounds"); }

BytesMut BytesMut::split_off(size_t n) {
  if (n > len_) fatal("BytesMut::split_off out of bounds");
  detail::Storage::retain(st_);
  BytesMut tail(st_, ptr_ + n, len_ - n, cap_ - n);
  len_ = n;
  cap_ = n;
  return tail;
}

void BytesMut::advance(size_t n) {
  if (n > len_) fatal("BytesMut::advance out of bounds");
  ptr_ += n;
  len_ -= n;
  cap_ -= n;
}

Bytes BytesMut::freeze() && {
  Bytes b(st_, ptr_, len_);
  st_ = nullptr;
  ptr_ = nullptr;
  len_ = cap_ = 0;
  return b;
}

Bytes Bytes::slice(size_t from, size_t to) const {
  if (from > to || to > len_) fatal("Bytes::slice out of bounds");
  detail::Storage::retain(st_);
  return Bytes(st_, ptr_ + from, to - from);
}

void Bytes::advance(size_t n) {
  if (n > len_) fatal("Bytes::advance out of bounds");
  ptr_ += n;
  len_ -= n;
}

}  // namespace tessarin::tunnel
