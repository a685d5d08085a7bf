#include "base/log_repeats.h"

#include <fmt/format.h>

namespace tessarin::log {
namespace {

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::string window_text(std::chrono::seconds s) {
  if (s.count() % 60 == 0) return fmt::format("{} min", s.count() / 60);
  return fmt::format("{} s", s.count());
}

}  // namespace

std::string RepeatSummarySink::key_of(std::string_view logger, int level, std::string_view text) {
  std::string key = fmt::format("{}\x1f{}\x1f", logger, level);
  size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i])) {
      key += text[i++];
      continue;
    }
    size_t end = i;
    bool digit = false;
    for (; end < text.size() && is_word_char(text[end]); ++end) digit |= text[end] >= '0' && text[end] <= '9';
    if (digit) key += '#';
    else key.append(text.substr(i, end - i));
    i = end;
  }
  return key;
}

void RepeatSummarySink::log(const spdlog::details::log_msg& msg) {
  if (msg.level < spdlog::level::info) {
    inner_->log(msg);
    return;
  }
  const std::string_view text(msg.payload.data(), msg.payload.size());
  const auto key = key_of(std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level, text);
  uint64_t held = 0;
  std::chrono::seconds window{};
  {
    std::lock_guard lock(mu_);
    auto it = seen_.find(key);
    if (it == seen_.end()) {
      if (seen_.size() >= kMaxRepeatTexts) {
        // Texts that held nothing back and whose window has passed have
        // nothing left to say.
        std::erase_if(seen_, [&](const auto& e) { return e.second.held == 0 && msg.time - e.second.window_start >= e.second.window; });
      }
      if (seen_.size() < kMaxRepeatTexts) seen_.emplace(key, Seen{msg.time});
    } else {
      Seen& s = it->second;
      const auto since = msg.time - s.window_start;
      if (since < s.window) {
        ++s.held;
        return;
      }
      held = s.held;
      window = std::chrono::duration_cast<std::chrono::seconds>(since);
      // Still repeating: the next summary comes later. Quiet for a whole
      // window: the text starts over.
      s.window = held == 0 || since >= 2 * s.window ? kRepeatWindow : std::min(2 * s.window, kMaxRepeatWindow);
      s.window_start = msg.time;
      s.held = 0;
    }
  }
  if (held == 0) {
    inner_->log(msg);
    return;
  }
  const std::string summarised =
      fmt::format("{} ({} more like this in the last {})", text, held, window_text(window));
  spdlog::details::log_msg out = msg;
  out.payload = spdlog::string_view_t(summarised.data(), summarised.size());
  inner_->log(out);
}

}  // namespace tessarin::log
