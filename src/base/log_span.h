// A span: a named stretch of work (a handshake, a background task) that is
// logged on its target's logger when it starts and when it ends, with its
// fields:
//   do_handshake_as_client{self=PeerConn { ... }}: enter
//   do_handshake_as_client{self=PeerConn { ... }}: close
// Records written inside are not nested under it: coroutines move between
// threads, so there is no current span to attach them to. The fields are
// formatted only when the level is enabled.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace tessarin::log {

class Span {
 public:
  // `fields()` returns the text between the braces ("a=1 b=2").
  template <class Fields>
  Span(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view name, Fields&& fields)
      : logger_(logger), level_(level) {
    if (!logger_.should_log(level_)) return;
    head_ = std::string(name) + "{" + std::forward<Fields>(fields)() + "}";
    logger_.log(level_, "{}: enter", head_);
  }
  Span(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view name)
      : Span(logger, level, name, [] { return std::string(); }) {}
  ~Span() {
    if (!head_.empty()) logger_.log(level_, "{}: close", head_);
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  spdlog::logger& logger_;
  spdlog::level::level_enum level_;
  std::string head_;  // empty when the level was off at the start
};

}  // namespace tessarin::log
