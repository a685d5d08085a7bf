// The helper threads of a runtime, which run its io_context only while one
// thread does not keep up.
//
// An io_context run by several threads hands every event from the thread
// that took it out of the reactor to a sleeping one, which then waits for the
// next: a wake-up per packet, and a packet whose answer comes back on the
// other thread waits for that thread too. At low load this is most of a
// packet's latency (about twice a lone thread's round trip here), so one
// thread, the caller's, runs the io_context always and the helpers sleep until
// the running threads are busy. They join one at a time as the load grows and
// leave once it fits one fewer thread again.
//
//   asio::io_context io(2);
//   async::ElasticWorkers helpers(io, 1);
//   while (!done) {
//     io.run_one_for(100ms);
//     helpers.tick();
//   }
//   helpers.stop();
//
// Thread-safety: construct, tick() and stop() on the thread that always runs
// the io_context; engaged() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <ctime>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/clock.h"
#include "base/time_source.h"

namespace tessarin::async {

namespace asio = boost::asio;

// How many helpers should run, from how busy the running threads were over
// each window. Joining takes a short run of busy windows, leaving a longer
// run of quiet ones, so a pause between bursts keeps the helpers.
class WorkerDemand {
 public:
  // A run of windows in which the running threads used more than this share
  // of their time adds a helper. Threads with time to spare are waiting on
  // I/O, not on each other: a helper would only add hand-offs.
  static constexpr double kJoinAt = 0.9;
  static constexpr size_t kBusyWindows = 3;
  // One with less than this share of one fewer thread's time is quiet; two
  // threads use more CPU than one for the same work, so this sits close to
  // the join mark.
  static constexpr double kLeaveAt = 0.8;
  static constexpr size_t kQuietWindows = 20;

  explicit WorkerDemand(size_t helpers) : max_(helpers) {}

  // `busy`: CPU seconds per second the caller's thread and the running
  // helpers used together over the last window. Returns the helpers wanted.
  size_t update(double busy);
  size_t wanted() const { return wanted_; }

 private:
  size_t max_;
  size_t wanted_ = 0;
  size_t busy_ = 0;
  size_t quiet_ = 0;
};

class ElasticWorkers {
 public:
  static constexpr auto kWindow = std::chrono::milliseconds(10);
  // A running helper looks again whether it is still wanted this often.
  static constexpr auto kSlice = std::chrono::milliseconds(50);

  // CPU seconds used so far by the caller's thread and every helper.
  using CpuClock = std::function<double()>;

  // Starts `helpers` threads, all asleep. `cpu` replaces the threads' own
  // clocks (for tests); `clock` times the windows.
  ElasticWorkers(asio::io_context& io, size_t helpers, CpuClock cpu = {},
                 std::shared_ptr<const TimeSource> clock = system_clock());
  ~ElasticWorkers();
  ElasticWorkers(const ElasticWorkers&) = delete;
  ElasticWorkers& operator=(const ElasticWorkers&) = delete;

  // Cheap unless a window has passed: then measures it and wakes or parks
  // helpers. Call it after each run_one of the always-running thread.
  void tick();
  // Joins the helpers; a running one leaves within a slice, or at once when
  // the io_context is stopped.
  void stop();
  // Helpers wanted now (running, or about to run or park).
  size_t engaged() const { return engaged_.load(std::memory_order_relaxed); }

 private:
  void helper(size_t index);
  // CPU time of this thread and every helper, parked ones included.
  double cpu_seconds() const;

  asio::io_context& io_;
  WorkerDemand demand_;
  std::vector<std::thread> threads_;
  std::vector<clockid_t> clocks_;  // threads_' CPU clocks
  CpuClock cpu_;
  std::shared_ptr<const TimeSource> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                  // guarded by mu_
  std::atomic<size_t> engaged_{0};         // helpers 0..engaged_-1 run
  TimePoint window_start_;
  double cpu_at_start_ = 0;
};

}  // namespace tessarin::async
