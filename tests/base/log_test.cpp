#include "base/log.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log_span.h"

namespace tessarin::log {

TEST(LogFilter, LongestTargetPrefixWins) {
  struct Case {
    const char* filter_text;
    const char* target;
    spdlog::level::level_enum want;
  } cases[] = {
      {"", "tessarin::peers", spdlog::level::info},
      {"debug", "tessarin::peers", spdlog::level::debug},
      {"warn,tessarin::peers=trace", "tessarin::peers::peer_manager", spdlog::level::trace},
      {"warn,tessarin::peers=trace", "tessarin::peers_extra", spdlog::level::warn},
      {"tessarin=error,tessarin::tunnel=debug", "tessarin::tunnel::tcp", spdlog::level::debug},
      {"tessarin=error,tessarin::tunnel=debug", "tessarin::proto", spdlog::level::err},
      {"tessarin::tunnel=bogus", "tessarin::tunnel", spdlog::level::info},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter_text).level_for(c.target), c.want) << c.filter_text << " / " << c.target;
  }
}

TEST(Log, SameTargetSameLogger) { EXPECT_EQ(get("tessarin::x"), get("tessarin::x")); }

// A span logs its start and end with its fields; below the logger's level it
// writes nothing and never formats its fields.
TEST(LogSpan, EnterAndCloseOnlyWhenEnabled) {
  auto l = get("tessarin::test::span");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  sink->set_pattern("%v");
  l->sinks().push_back(sink);
  l->set_level(spdlog::level::debug);
  int formatted = 0;
  auto fields = [&] {
    ++formatted;
    return std::string("peer_id=7");
  };
  { const Span quiet(*l, spdlog::level::trace, "quiet", fields); }
  {
    const Span job(*l, spdlog::level::debug, "job", fields);
    l->debug("inside");
  }
  l->sinks().pop_back();
  EXPECT_EQ(formatted, 1);
  auto lines = sink->last_formatted();
  for (auto& line : lines) line.erase(line.find_last_not_of("\r\n") + 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"job{peer_id=7}: enter", "inside", "job{peer_id=7}: close"}));
}

}  // namespace tessarin::log
