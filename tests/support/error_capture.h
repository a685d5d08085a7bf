// Records the error-level lines that some logger targets write while the
// capture lives, as "<target> error: <text>".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.h"

namespace tessarin::test {

class ErrorCapture {
 public:
  explicit ErrorCapture(std::vector<std::string> targets)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_pattern("%n %l: %v");
    sink_->set_level(spdlog::level::err);
    for (auto& t : targets) {
      auto l = log::get(t);
      l->sinks().push_back(sink_);
      loggers_.push_back(std::move(l));
    }
  }
  ~ErrorCapture() {
    for (auto& l : loggers_) std::erase(l->sinks(), sink_);
  }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

}  // namespace tessarin::test
