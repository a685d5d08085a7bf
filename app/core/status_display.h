// What the window's five status pairs show for a given application state: a
// pure function, so every case is checked without a window. Also the
// password field's filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::app {

// Opaque RGB, 0xRRGGBB.
inline constexpr uint32_t kGreen = 0x29A14F;
inline constexpr uint32_t kAmber = 0xD98C1A;
inline constexpr uint32_t kRed = 0xE84D4D;
inline constexpr uint32_t kGrey = 0x4B5261;

enum ConnKind : uint8_t { kNoConnection = 0, kRelayed = 1, kDirect = 2 };

// What one status poll found out about the vehicle side.
struct LinkStatus {
  std::optional<uint32_t> latency_ms;
  bool peer_online = false;
  uint8_t conn_kind = kNoConnection;
  // Why no connection is up (none has answered), as the node told it;
  // shown in place of "连接服务器中..." or "等待 C 端上线".
  std::optional<std::string> problem = std::nullopt;
  // What the node said behind `problem`, for the log only.
  std::string problem_detail = {};
  // Shown beside "● 运行中" while connected with nobody else in the network.
  std::optional<std::string> hint = std::nullopt;
  bool operator==(const LinkStatus&) const = default;
};

struct TextColor {
  std::string text;
  uint32_t color = kGrey;
  bool operator==(const TextColor&) const = default;
};

struct StatusDisplay {
  TextColor state, link, latency, run_badge, link_badge;
  bool operator==(const StatusDisplay&) const = default;
};

// `failed`: the status text says why a start failed.
StatusDisplay status_display(bool running, std::string_view status_text, const LinkStatus& link, bool failed = false);

// Keeps the characters 32..126 of UTF-8 text, in order; drops control
// characters, DEL and everything outside ASCII.
std::string filter_printable_ascii(std::string_view text);

}  // namespace tessarin::app
