// The repeat summary in front of the log's sink, driven by the records' own
// time stamps.
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include "base/log_repeats.h"

namespace tessarin::log {
namespace {

using namespace std::chrono_literals;

// Keeps what reaches it: the level and the text.
class Capture final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

struct Feed {
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  RepeatSummarySink sink{capture};
  spdlog::log_clock::time_point start{};

  void at(std::chrono::seconds t, std::string_view text, spdlog::level::level_enum level = spdlog::level::warn,
          std::string_view logger = "tessarin::x") {
    spdlog::details::log_msg msg(spdlog::source_loc{}, logger, level, text);
    msg.time = start + t;
    sink.log(msg);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [level, text] : capture->lines) out.push_back(text);
    return out;
  }
};

TEST(RepeatSummary, ARepeatingTextIsWrittenOnceThenSummarisedAtMostEveryWindow) {
  Feed f;
  // Once a second for six minutes, the port changing each time.
  for (int s = 0; s < 360; ++s) f.at(std::chrono::seconds(s), "failed to dial 10.0.0.1:" + std::to_string(40000 + s));
  EXPECT_EQ(f.texts(), (std::vector<std::string>{
                           "failed to dial 10.0.0.1:40000",
                           "failed to dial 10.0.0.1:40060 (59 more like this in the last 1 min)",
                           // Still repeating: the window doubles.
                           "failed to dial 10.0.0.1:40180 (119 more like this in the last 2 min)",
                       }));
  for (const auto& [level, text] : f.capture->lines) EXPECT_EQ(level, spdlog::level::warn);
}

TEST(RepeatSummary, WhatDiffersInWordsLevelOrTargetIsAnotherText) {
  Feed f;
  f.at(0s, "peer 7 connected", spdlog::level::info);
  f.at(1s, "peer 8 connected", spdlog::level::info);         // held: numbers only
  f.at(2s, "peer 8 disconnected", spdlog::level::info);      // other words
  f.at(3s, "peer 8 connected", spdlog::level::warn);         // other level
  f.at(4s, "peer 8 connected", spdlog::level::info, "tessarin::y");  // other target
  f.at(5s, "peer 9 connected", spdlog::level::debug);        // debug passes
  f.at(6s, "peer 9 connected", spdlog::level::debug);
  f.at(7s, "node v2 up", spdlog::level::info);               // a word with a digit is a number
  f.at(8s, "node v3 up", spdlog::level::info);
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"peer 7 connected", "peer 8 disconnected", "peer 8 connected",
                                                 "peer 8 connected", "peer 9 connected", "peer 9 connected",
                                                 "node v2 up"}));
}

TEST(RepeatSummary, ATextQuietForAWindowStartsOver) {
  Feed f;
  f.at(0s, "lost link");
  f.at(30s, "lost link");   // held
  f.at(70s, "lost link");   // summarised, window doubles to 2 min
  f.at(400s, "lost link");  // quiet for more than two windows: written as it is
  f.at(410s, "lost link");  // held again: the window restarted
  f.at(470s, "lost link");
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"lost link", "lost link (1 more like this in the last 70 s)",
                                                 "lost link", "lost link (1 more like this in the last 70 s)"}));
}

TEST(RepeatSummary, KeysIgnoreNumbersButKeepTheRest) {
  EXPECT_EQ(RepeatSummarySink::key_of("t", 3, "dial udp://10.1.2.3:11010 failed, attempt 3"),
            RepeatSummarySink::key_of("t", 3, "dial udp://192.168.0.9:1 failed, attempt 12"));
  EXPECT_NE(RepeatSummarySink::key_of("t", 3, "dial udp://10.1.2.3:11010"),
            RepeatSummarySink::key_of("t", 3, "dial tcp://10.1.2.3:11010"));
  EXPECT_NE(RepeatSummarySink::key_of("t", 3, "x"), RepeatSummarySink::key_of("t", 4, "x"));
}

}  // namespace
}  // namespace tessarin::log
