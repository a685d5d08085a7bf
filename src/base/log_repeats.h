// A sink in front of the log's own that writes a text which repeats once,
// then holds its repeats back and writes it again, with their count, once
// the text's window has passed. Texts that differ only in numbers (ports,
// ids, addresses, counters) count as one text, so a line per attempt, per
// stranger or per member connection does not set the log's volume. The
// window starts at a minute and doubles, up to an hour, while a text keeps
// repeating; a text quiet for a whole window starts over.
// Debug and trace records pass untouched: who asks for them wants them all.
//
// Thread-safety: spdlog calls a sink from any thread; the state is guarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/sink.h>

namespace tessarin::log {

inline constexpr std::chrono::seconds kRepeatWindow{60};
inline constexpr std::chrono::seconds kMaxRepeatWindow{3600};
// Texts tracked at once; past this a new text is written as it comes.
inline constexpr size_t kMaxRepeatTexts = 4096;

class RepeatSummarySink final : public spdlog::sinks::sink {
 public:
  explicit RepeatSummarySink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

  // The text's key: runs of letters and digits that hold a digit become '#'.
  static std::string key_of(std::string_view logger, int level, std::string_view text);

 private:
  struct Seen {
    spdlog::log_clock::time_point window_start;
    std::chrono::seconds window = kRepeatWindow;
    uint64_t held = 0;
  };

  spdlog::sink_ptr inner_;
  std::mutex mu_;
  std::map<std::string, Seen, std::less<>> seen_;  // guarded by mu_
};

}  // namespace tessarin::log
