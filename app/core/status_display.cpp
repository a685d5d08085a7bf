#include "app/core/status_display.h"

#include <fmt/format.h>

namespace tessarin::app {
namespace {

uint32_t latency_color(uint32_t ms) {
  if (ms < 80) return kGreen;
  if (ms < 200) return kAmber;
  return kRed;
}

}  // namespace

StatusDisplay status_display(bool running, std::string_view status_text, const LinkStatus& link, bool failed) {
  if (!running) {
    return {
        .state = {fmt::format("○ {}", status_text), failed ? kRed : kGrey},
        .link = {"未连接", kGrey},
        .latency = {"延迟 —", kGrey},
        .run_badge = {"○ 未启动", kGrey},
        .link_badge = {"— 未连接", kGrey},
    };
  }
  StatusDisplay d{
      .state = {"● 运行中", kGreen},
      .link = {},
      .latency = {"延迟 —", kGrey},
      .run_badge = {"● 运行中", kGreen},
      .link_badge = {},
  };
  if (!link.peer_online) {
    // Running, but not well: the run badge and the state line say so too,
    // rather than green beside a failure.
    if (link.problem || link.hint) d.run_badge.color = d.state.color = kAmber;
    if (link.problem) {
      d.link = {*link.problem, kRed};
      d.link_badge = {"× 连接失败", kRed};
    } else if (link.conn_kind == kNoConnection) {
      d.link = {"连接服务器中...", kGrey};
      d.link_badge = {"… 连接中", kGrey};
    } else {
      if (link.hint) d.state.text += " · " + *link.hint;
      d.link = {"等待 C 端上线", kGreen};
      d.link_badge = {"… 等待 C 端", kGrey};
    }
    return d;
  }
  const bool direct = link.conn_kind == kDirect;
  const std::string kind = direct ? "P2P 直连" : "中继模式";
  const uint32_t color = direct ? kGreen : kAmber;
  d.link = {kind, color};
  if (link.latency_ms) {
    d.latency = {fmt::format("延迟 {}ms", *link.latency_ms), latency_color(*link.latency_ms)};
    d.link_badge = {fmt::format("{} {}ms", kind, *link.latency_ms), color};
  } else {
    d.latency = {"延迟测量中...", kGrey};
    d.link_badge = {kind, color};
  }
  return d;
}

std::string filter_printable_ascii(std::string_view text) {
  // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so dropping
  // bytes drops whole characters.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 32 && b < 127) out.push_back(c);
  }
  return out;
}

}  // namespace tessarin::app
