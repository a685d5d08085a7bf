// The program's runtime: two worker threads for its tasks, and a pool for the
// calls that block (the launcher's start, stop and reads, the adapter jobs).
// Destroying it waits for both, so a node being stopped on the pool has
// ended before the program goes on.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tessarin::app {

inline constexpr int kRuntimeWorkers = 2;
inline constexpr int kBlockingThreads = 4;

class AppRuntime {
 public:
  AppRuntime();
  ~AppRuntime();
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::any_io_executor blocking() { return pool_.get_executor(); }

 private:
  boost::asio::io_context io_{kRuntimeWorkers};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_{kBlockingThreads};
  std::vector<std::thread> workers_;
};

}  // namespace tessarin::app
