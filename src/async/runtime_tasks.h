// The task set of a runtime (one io_context): for the rare task that must
// outlive every object of the node that started it. It belongs to the
// io_context, not to the process, so a stopped runtime takes its tasks with
// it; the set is stopped when the io_context shuts down.
//
// Prefer an owner's own TaskSet; a task spawned here says why in a comment.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "async/task_set.h"

namespace tessarin::async {

// The set of the execution context behind `ex`, created on first use.
TaskSet& runtime_tasks(const asio::any_io_executor& ex);

}  // namespace tessarin::async

namespace tessarin::async {

// Reaps the runtime's finished tasks, then spawns `task` there; false once
// the runtime is shutting down.
bool spawn_in_runtime(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);

}  // namespace tessarin::async
