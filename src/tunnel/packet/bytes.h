// Byte buffers with shared, reference-counted storage: a packet's bytes are
// split, frozen and handed between tasks without copying.
//
// Storage is one allocation: a small header (reference count, capacity)
// followed by the data. `BytesMut` is a writable view of a region of it that
// no other view overlaps, so `split_to`/`split_off` only move offsets.
// `Bytes` is an immutable view that can be cloned cheaply.
//
// Thread-safety: the reference count is atomic, so views of one storage may
// live on different threads; a single view is not shared between threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tessarin::tunnel {

namespace detail {
struct Storage {
  std::atomic<uint32_t> refs;
  size_t capacity;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }

  static Storage* allocate(size_t capacity);
  static void retain(Storage* s, uint32_t n = 1) {
    if (s) s->refs.fetch_add(n, std::memory_order_relaxed);
  }
  // Gives back `n` references at once.
  static void release(Storage* s, uint32_t n = 1);
};
static_assert(sizeof(Storage) == 16, "data must stay 16-byte aligned");
}  // namespace detail

class Bytes;

class BytesMut {
 public:
  BytesMut() = default;
  static BytesMut with_capacity(size_t capacity);
  static BytesMut copy_from(std::span<const uint8_t> data, size_t extra_capacity = 0);

  BytesMut(BytesMut&& o) noexcept
      : st_(std::exchange(o.st_, nullptr)),
        ptr_(std::exchange(o.ptr_, nullptr)),
        len_(std::exchange(o.len_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  BytesMut& operator=(BytesMut&& o) noexcept {
    if (this != &o) {
      detail::Storage::release(st_);
      st_ = std::exchange(o.st_, nullptr);
      ptr_ = std::exchange(o.ptr_, nullptr);
      len_ = std::exchange(o.len_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  BytesMut(const BytesMut&) = delete;
  BytesMut& operator=(const BytesMut&) = delete;
  ~BytesMut() { detail::Storage::release(st_); }

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Bytes this view may hold without reallocating (length included).
  size_t capacity() const { return cap_; }
  // The size of the storage this view keeps alive.
  size_t storage_capacity() const { return st_ ? st_->capacity : 0; }
  uint8_t* data() { return ptr_; }
  const uint8_t* data() const { return ptr_; }
  uint8_t& operator[](size_t i) { return ptr_[i]; }
  uint8_t operator[](size_t i) const { return ptr_[i]; }
  std::span<uint8_t> span() { return {ptr_, len_}; }
  std::span<const uint8_t> span() const { return {ptr_, len_}; }

  // Makes room for `additional` more bytes. Reuses the storage when this view
  // is its only user (moving the bytes to the front if that gives room),
  // otherwise allocates a new storage and copies the bytes.
  void reserve(size_t additional);
  // Grows (filling with `fill`) or shrinks to `n` bytes.
  void resize(size_t n, uint8_t fill = 0);
  void truncate(size_t n) {
    if (n < len_) len_ = n;
  }
  void clear() { len_ = 0; }
  void extend(std::span<const uint8_t> data);
  void extend(std::string_view data) {
    extend(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  void push_back(uint8_t b) { extend(std::span<const uint8_t>(&b, 1)); }

  // Free space after the bytes, for reading into; `commit(n)` then takes n
  // of those bytes into the view.
  std::span<uint8_t> spare_capacity() { return {ptr_ + len_, cap_ - len_}; }
  void commit(size_t n);

  // Returns [0, n) and keeps [n, size). No copy. n > size() is fatal.
  BytesMut split_to(size_t n);
  // Returns [n, size) (with the remaining capacity) and keeps [0, n).
  BytesMut split_off(size_t n);
  // Drops [0, n) from this view, keeping the rest in place: split_off(n) of
  // a view that is dropped, without touching the shared count.
  void advance(size_t n);
  // split_to of each of `sizes` in turn, each view handed to `each`: one
  // update of the shared count for all of them. A sum past size() is fatal.
  template <class F>
  void split_to_each(std::span<const size_t> sizes, F&& each) {
    size_t total = 0;
    for (size_t n : sizes) total += n;
    if (total > len_) fatal_split();
    detail::Storage::retain(st_, static_cast<uint32_t>(sizes.size()));
    for (size_t n : sizes) {
      each(BytesMut(st_, ptr_, n, n));
      ptr_ += n;
      len_ -= n;
      cap_ -= n;
    }
  }

  Bytes freeze() &&;
  // A copy of the bytes in a storage of its own.
  BytesMut clone() const { return copy_from(span(), 0); }

  // Empties every view of `views` (each element projected to its BytesMut):
  // consecutive views of one storage give it back with one update of the
  // shared count, instead of one per view.
  template <class Range, class Proj>
  static void release_each(Range& views, Proj proj) {
    detail::Storage* run = nullptr;
    uint32_t count = 0;
    for (auto& v : views) {
      BytesMut& b = proj(v);
      if (b.st_ != run) {
        detail::Storage::release(run, count);
        run = b.st_;
        count = 0;
      }
      ++count;
      b.st_ = nullptr;
      b.ptr_ = nullptr;
      b.len_ = b.cap_ = 0;
    }
    detail::Storage::release(run, count);
  }

  // Views sharing this storage, this one included (0 for an empty view).
  uint32_t ref_count() const { return st_ ? st_->refs.load(std::memory_order_relaxed) : 0; }

 private:
  BytesMut(detail::Storage* st, uint8_t* ptr, size_t len, size_t cap)
      : st_(st), ptr_(ptr), len_(len), cap_(cap) {}
  [[noreturn]] static void fatal_split();

  detail::Storage* st_ = nullptr;
  uint8_t* ptr_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes& o) : st_(o.st_), ptr_(o.ptr_), len_(o.len_) { detail::Storage::retain(st_); }
  Bytes& operator=(const Bytes& o) {
    if (this != &o) {
      detail::Storage::retain(o.st_);
      detail::Storage::release(st_);
      st_ = o.st_;
      ptr_ = o.ptr_;
      len_ = o.len_;
    }
    return *this;
  }
  Bytes(Bytes&& o) noexcept
      : st_(std::exchange(o.st_, nullptr)),
        ptr_(std::exchange(o.ptr_, nullptr)),
        len_(std::exchange(o.len_, 0)) {}
  Bytes& operator=(Bytes&& o) noexcept {
    if (this != &o) {
      detail::Storage::release(st_);
      st_ = std::exchange(o.st_, nullptr);
      ptr_ = std::exchange(o.ptr_, nullptr);
      len_ = std::exchange(o.len_, 0);
    }
    return *this;
  }
  ~Bytes() { detail::Storage::release(st_); }

  static Bytes copy_from(std::span<const uint8_t> data) { return BytesMut::copy_from(data).freeze(); }

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* data() const { return ptr_; }
  uint8_t operator[](size_t i) const { return ptr_[i]; }
  std::span<const uint8_t> span() const { return {ptr_, len_}; }
  // Shares the storage; [from, to) must lie inside the view (fatal otherwise).
  Bytes slice(size_t from, size_t to) const;
  // Drops n bytes from the front; n > size() is fatal.
  void advance(size_t n);

 private:
  friend class BytesMut;
  Bytes(detail::Storage* st, const uint8_t* ptr, size_t len) : st_(st), ptr_(ptr), len_(len) {}

  detail::Storage* st_ = nullptr;
  const uint8_t* ptr_ = nullptr;
  size_t len_ = 0;
};

}  // namespace tessarin::tunnel
