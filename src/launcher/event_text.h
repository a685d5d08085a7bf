// The text form of one logged node event in the running information: a
// compact JSON object {"time": RFC 3339 local time, "event": ...}.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "node/events.h"

namespace tessarin::launcher {

// A local time: the instant and its offset from UTC.
struct LocalTime {
  std::chrono::system_clock::time_point time;
  std::chrono::seconds utc_offset{0};
};

// The machine's local time now (its zone's offset at that instant).
LocalTime local_now();

// "2026-12-14T20:55:57.250+01:00": the fraction only when not zero, with 3,
// 6 or 9 digits; "Z" for a zero offset.
std::string rfc3339(const LocalTime& t);

// The JSON value of "event". Secrets inside carried messages are redacted.
// Fails when a carried message cannot be rendered.
Result<std::string> event_json(const node::GlobalCtxEvent& event);

// The whole entry.
Result<std::string> event_entry_text(const LocalTime& t, const node::GlobalCtxEvent& event);

}  // namespace tessarin::launcher
