// One counter per value of a reason enum (why a packet or a request was
// refused). A hostile input costs an increment here, not a log line.
// `Count` is the number of values; the enum's values run 0..Count-1.
// Thread-safety: every member may be called from any thread, except
// report_to(), which is set up before counting starts.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessarin {

// Where a family of counters reports each count as well: the node's
// statistics implement it (node/drop_stats.h), which the layers below them
// cannot name. add() may be called from any thread.
class ReasonSink {
 public:
  virtual ~ReasonSink() = default;
  virtual void add(size_t reason) noexcept = 0;
};

template <class Reason, size_t Count>
class ReasonCounters {
 public:
  using reason_type = Reason;
  static constexpr size_t kCount = Count;

  ReasonCounters() = default;
  ReasonCounters(const ReasonCounters&) = delete;
  ReasonCounters& operator=(const ReasonCounters&) = delete;

  void add(Reason r) noexcept {
    counts_[index(r)].fetch_add(1, std::memory_order_relaxed);
    if (sink_) sink_->add(index(r));
  }
  // Every later add() also goes to `sink` (none: counted here only).
  void report_to(std::shared_ptr<ReasonSink> sink) noexcept { sink_ = std::move(sink); }
  uint64_t get(Reason r) const noexcept { return counts_[index(r)].load(std::memory_order_relaxed); }
  uint64_t total() const noexcept {
    uint64_t n = 0;
    for (const auto& c : counts_) n += c.load(std::memory_order_relaxed);
    return n;
  }

 protected:
  // For families that name some reasons' counters as fields; read-only, so
  // every increment goes through add().
  const std::atomic<uint64_t>& at(Reason r) const noexcept { return counts_[index(r)]; }

 private:
  static size_t index(Reason r) noexcept { return static_cast<size_t>(r); }
  std::array<std::atomic<uint64_t>, Count> counts_{};
  std::shared_ptr<ReasonSink> sink_;
};

}  // namespace tessarin
