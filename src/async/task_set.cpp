#include "async/task_set.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "async/detail/waiter.h"
#include "async/errors.h"
#include "async/task_failure.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::async::task_set")

namespace tessarin::async {

namespace {

struct Task {
  Task(std::string name, asio::strand<asio::any_io_executor> strand)
      : name(std::move(name)), strand(std::move(strand)) {}
  std::string name;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched only on `strand`
  bool finished = false;             // guarded by Core::mu
};

asio::awaitable<void> run_task(asio::awaitable<void> task, std::string name) {
  std::exception_ptr failed;
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    if (!is_cancellation(e)) {
      logger().warn("task {} failed: {}", name, e.what());
      failed = std::current_exception();
    }
  } catch (...) {
    logger().warn("task {} failed", name);
    failed = std::current_exception();
  }
  if (failed) report_task_failure(name, failed);
}

std::mutex g_hook_mu;
std::shared_ptr<const TaskFailureHook> g_hook;  // guarded by g_hook_mu

}  // namespace

void set_task_failure_hook(TaskFailureHook hook) {
  auto h = hook ? std::make_shared<const TaskFailureHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(h);
}

void report_task_failure(const std::string& task, std::exception_ptr error) {
  std::shared_ptr<const TaskFailureHook> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  if (hook) (*hook)(task, std::move(error));
}

struct TaskSet::Core {
  explicit Core(asio::any_io_executor ex) : ex(std::move(ex)) {}

  asio::any_io_executor ex;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Task>> tasks;
  size_t running = 0;
  size_t finished = 0;
  bool stopped = false;
  bool owner_gone = false;
  detail::WaitQueue idle_waiters;    // join(): running reached 0
  detail::WaitQueue finish_waiters;  // background joiner: a task finished or the set is gone

  void mark_finished(Task& t) {
    detail::WakeGuard g(mu);
    t.finished = true;
    --running;
    ++finished;
    if (running == 0) idle_waiters.wake_all(g);
    finish_waiters.wake_all(g);
  }

  size_t reap_locked() {
    size_t n = std::erase_if(tasks, [](const auto& t) { return t->finished; });
    finished -= n;
    return n;
  }
};

TaskSet::TaskSet(asio::any_io_executor ex) : core_(std::make_shared<Core>(std::move(ex))) {}

TaskSet::~TaskSet() {
  stop();
  detail::WakeGuard g(core_->mu);
  core_->owner_gone = true;
  core_->finish_waiters.wake_all(g);
}

bool TaskSet::spawn(asio::awaitable<void> task, std::string name) {
  auto t = std::make_shared<Task>(name, asio::make_strand(core_->ex));
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return false;
    core_->tasks.push_back(t);
    ++core_->running;
  }
  // Not under the lock: co_spawn dispatches, so called from the executor's
  // thread the task runs up to its first suspension before this returns,
  // and its first steps may spawn into this set.
  asio::co_spawn(
      t->strand, run_task(std::move(task), std::move(name)),
      asio::bind_cancellation_slot(t->signal.slot(), [core = core_, t](std::exception_ptr) {
        // Marked from a fresh strand handler: the finished coroutine is fully
        // unwound by then, so reaping may free its signal.
        asio::post(t->strand, [core, t] { core->mark_finished(*t); });
      }));
  // A stop() in between may have emitted before the slot was connected.
  std::lock_guard lock(core_->mu);
  if (core_->stopped && !t->finished) asio::post(t->strand, [t] { t->signal.emit(asio::cancellation_type::all); });
  return true;
}

void TaskSet::stop() {
  std::lock_guard lock(core_->mu);
  if (core_->stopped) return;
  core_->stopped = true;
  for (auto& t : core_->tasks) {
    if (t->finished) continue;
    // The signal must be emitted on the task's strand; posting (never running
    // inline) also makes stop() safe from inside one of the tasks.
    asio::post(t->strand, [t] { t->signal.emit(asio::cancellation_type::all); });
  }
}

bool TaskSet::stopped() const {
  std::lock_guard lock(core_->mu);
  return core_->stopped;
}

size_t TaskSet::size() const {
  std::lock_guard lock(core_->mu);
  return core_->tasks.size();
}

size_t TaskSet::running() const {
  std::lock_guard lock(core_->mu);
  return core_->running;
}

size_t TaskSet::reap() {
  std::lock_guard lock(core_->mu);
  return core_->reap_locked();
}

asio::awaitable<void> TaskSet::join() {
  auto core = core_;
  for (;;) {
    co_await detail::park([&core](std::shared_ptr<detail::Waiter> w) {
      detail::WakeGuard g(core->mu);
      if (core->running == 0) {
        g.wake(std::move(w));
      } else {
        core->idle_waiters.push(std::move(w));
      }
    });
    std::lock_guard lock(core->mu);
    if (core->running == 0) {
      core->reap_locked();
      co_return;
    }
  }
}

asio::any_io_executor TaskSet::get_executor() const { return core_->ex; }

namespace {

asio::awaitable<void> background_joiner(std::weak_ptr<TaskSet> weak,
                                        std::shared_ptr<TaskSet::Core> core, std::string name) {
  logger().debug("join_joinset_background started: {}", name);
  for (;;) {
    co_await detail::park([&core](std::shared_ptr<detail::Waiter> w) {
      detail::WakeGuard g(core->mu);
      if (core->owner_gone || core->finished > 0) {
        g.wake(std::move(w));
      } else {
        core->finish_waiters.push(std::move(w));
      }
    });
    // Strong only for the moment of reaping, never across a suspension.
    auto set = weak.lock();
    if (!set) break;
    size_t n = set->reap();
    logger().trace("join_joinset_background {}: reaped {} tasks", name, n);
  }
  logger().debug("join_joinset_background ended: {}", name);
}

}  // namespace

void join_joinset_background(std::shared_ptr<TaskSet> set, std::string name) {
  auto core = set->core_;
  std::weak_ptr<TaskSet> weak = set;
  set.reset();
  asio::co_spawn(core->ex, background_joiner(std::move(weak), core, std::move(name)),
                 asio::detached);
}

}  // namespace tessarin::async
