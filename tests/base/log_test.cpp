#include "base/log.h"

#include <gtest/gtest.h>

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

}  // namespace tessarin::log
