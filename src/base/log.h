// Logging: one spdlog logger per target (the module path), filtered by the
// TESSARIN_LOG environment variable and coloured by TESSARIN_LOG_STYLE.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tessarin::log {

// The logger of a target such as "tessarin::tunnel::tcp"; created on first use
// with the level that the filter assigns to the target. Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Parsed form of a TESSARIN_LOG value: "info", "tessarin::peers=debug",
// "warn,tessarin::tunnel=trace". The longest matching target prefix wins.
struct Filter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  static Filter parse(std::string_view filter_text);
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Re-reads the environment and re-levels every existing logger.
void reload_from_env();

// Puts the repeat summary (log_repeats.h) in front of the log's sink, or
// takes it away; off until called. The node program turns it on.
void summarise_repeats(bool on);

}  // namespace tessarin::log

// Declares the file's logger: TESSARIN_LOGGER("tessarin::tunnel::tcp");
#define TESSARIN_LOGGER(target)                                   \
  namespace {                                                     \
  [[maybe_unused]] inline spdlog::logger& logger() {              \
    static const auto l = ::tessarin::log::get(target);           \
    return *l;                                                    \
  }                                                               \
  }
