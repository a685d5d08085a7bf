// Records what one logger target writes while the capture lives.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.h"

namespace tessarin::node::testing {

class LogCapture {
 public:
  // `pattern` "%l %v" also records each line's level.
  explicit LogCapture(std::string target, spdlog::level::level_enum level = spdlog::level::trace,
                      const std::string& pattern = "%v")
      : logger_(log::get(target)), old_level_(logger_->level()),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern(pattern);
    logger_->sinks().push_back(sink_);
    logger_->set_level(level);
  }
  ~LogCapture() {
    auto& s = logger_->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    logger_->set_level(old_level_);
  }
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }
  bool contains(const std::string& text) const {
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace tessarin::node::testing
