#include "base/log.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/log_repeats.h"

namespace tessarin::log {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (auto& [name, lvl] : kLevels)
    if (s == name) return lvl;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";

struct Registry {
  std::mutex mu;
  Filter filter;
  spdlog::sink_ptr sink;
  bool summarise = false;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() { configure(); }

  void configure() {
    const char* filter_text = std::getenv("TESSARIN_LOG");
    filter = Filter::parse(filter_text ? filter_text : "info");
    const char* style_env = std::getenv("TESSARIN_LOG_STYLE");
    std::string_view style = style_env ? style_env : "auto";
    auto color = spdlog::color_mode::automatic;
    if (style == "always") color = spdlog::color_mode::always;
    if (style == "never") color = spdlog::color_mode::never;
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color);
    if (summarise) sink = std::make_shared<RepeatSummarySink>(sink);
    for (auto& [name, l] : loggers) {
      l->sinks() = {sink};
      l->set_level(filter.level_for(name));
      l->set_pattern(kPattern, spdlog::pattern_time_type::utc);
    }
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Filter Filter::parse(std::string_view filter_text) {
  Filter f;
  while (!filter_text.empty()) {
    auto comma = filter_text.find(',');
    auto item = trim(filter_text.substr(0, comma));
    filter_text = comma == std::string_view::npos ? std::string_view{} : filter_text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) f.default_level = *l;
      else f.targets.emplace_back(std::string(item), spdlog::level::trace);
      continue;
    }
    if (auto l = parse_level(trim(item.substr(eq + 1))))
      f.targets.emplace_back(std::string(trim(item.substr(0, eq))), *l);
  }
  return f;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  auto best = default_level;
  size_t best_len = 0;
  for (auto& [prefix, lvl] : targets) {
    bool match = target.starts_with(prefix) &&
                 (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
    if (match && prefix.size() >= best_len) {
      best = lvl;
      best_len = prefix.size();
    }
  }
  return best;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  l->set_level(r.filter.level_for(target));
  l->set_pattern(kPattern, spdlog::pattern_time_type::utc);
  r.loggers.emplace(std::string(target), l);
  return l;
}

void summarise_repeats(bool on) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.summarise = on;
  r.configure();
}

void reload_from_env() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.configure();
}

}  // namespace tessarin::log
