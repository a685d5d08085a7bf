// Owns spawned coroutine tasks and cancels them all when stopped or
// destroyed. Each task runs on its own strand of the set's executor, so its
// cancellation is delivered safely on a multi-threaded io_context.
//
//   TaskSet tasks(io.get_executor());        // usually a member of the owner
//   tasks.spawn(serve(weak_from_this()), "serve");
//   tasks.stop(); co_await tasks.join();     // orderly shutdown
//
// Finished tasks stay counted in size() until reaped (reap(), join(), or the
// background joiner below), like a join set. A task that throws is logged and
// counted as finished; cancellation ends a task quietly.
//
// Thread-safety: every member may be called from any thread.
// Lifetime: tasks never keep the set or its owner alive: stop() is final,
// and destroying the set stops it. Cancellation is asynchronous: a task ends
// at its next suspension point, on its executor, possibly after the set is
// gone (the bookkeeping it needs is shared with it). join() may outlive the
// set.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio.hpp>

namespace tessarin::async {

namespace asio = boost::asio;

class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor ex);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  // Starts `task`; false (task not started) once the set is stopped. From the
  // executor's own thread the task may run up to its first suspension before
  // spawn returns: do not hold a lock that the task's first steps take.
  bool spawn(asio::awaitable<void> task, std::string name = {});
  // Cancels every task that has not finished; later spawns are refused.
  void stop();
  bool stopped() const;

  // Tasks not yet reaped, finished or not.
  size_t size() const;
  // Tasks still running.
  size_t running() const;
  // Drops finished tasks; returns how many.
  size_t reap();
  // Waits until no task is running (tasks spawned meanwhile included), then
  // reaps. Returns at once when the set is empty.
  asio::awaitable<void> join();

  asio::any_io_executor get_executor() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  friend void join_joinset_background(std::shared_ptr<TaskSet> set, std::string name);
};

// Reaps finished tasks of `set` in the background, on the set's executor,
// holding only a weak reference: the tasks keep running, and dropping the
// set's last owner stops them and ends the joiner. Returns at once.
void join_joinset_background(std::shared_ptr<TaskSet> set, std::string name);

}  // namespace tessarin::async
