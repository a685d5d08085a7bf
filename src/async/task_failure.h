// Where a task that threw is reported beyond the log. Every task set hands
// such a task to the process's hook, when the program that hosts the tasks
// has set one (the desktop program writes a crash record and shows it); a
// cancelled task is no failure. Set once at start-up, before tasks run.
//
// Thread-safety: the hook runs on the failed task's thread and must not
// wait for that task's runtime.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace tessarin::async {

using TaskFailureHook = std::function<void(const std::string& task, std::exception_ptr error)>;

// Replaces the hook; an empty one removes it.
void set_task_failure_hook(TaskFailureHook hook);

// Hands a failure to the hook, if there is one (task sets call it).
void report_task_failure(const std::string& task, std::exception_ptr error);

}  // namespace tessarin::async
