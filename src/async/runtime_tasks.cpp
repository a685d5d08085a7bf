#include "async/runtime_tasks.h"

#include <mutex>
#include <optional>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace tessarin::async {

namespace {

class RuntimeTasksService : public asio::execution_context::service {
 public:
  using key_type = RuntimeTasksService;
  static inline asio::execution_context::id id;

  explicit RuntimeTasksService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  TaskSet& tasks(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    if (!tasks_) {
      tasks_.emplace(ex);
      if (shut_down_) tasks_->stop();
    }
    return *tasks_;
  }

 private:
  // The set goes here, not in the destructor: the strand service is created
  // after this one and so destroyed before it, and a task's strand must not
  // outlive that service.
  void shutdown() override {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    tasks_.reset();
  }

  std::mutex mu_;
  bool shut_down_ = false;
  std::optional<TaskSet> tasks_;
};

}  // namespace

TaskSet& runtime_tasks(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<RuntimeTasksService>(ctx).tasks(ex);
}

bool spawn_in_runtime(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  auto& tasks = runtime_tasks(ex);
  tasks.reap();
  return tasks.spawn(std::move(task), std::move(name));
}

}  // namespace tessarin::async
