#include "app/core/app_runtime.h"

namespace tessarin::app {

AppRuntime::AppRuntime() : work_(io_.get_executor()) {
  for (int i = 0; i < kRuntimeWorkers; ++i) workers_.emplace_back([this] { io_.run(); });
}

AppRuntime::~AppRuntime() {
  // The pool first: its calls may still post completions to the workers.
  pool_.join();
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
}

}  // namespace tessarin::app
