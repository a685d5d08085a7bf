#include "app/core/failure_text.h"

#include <array>

#include <fmt/format.h>

namespace tessarin::app {
namespace {

bool mentions(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

template <size_t N>
bool mentions_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (mentions(text, w)) return true;
  }
  return false;
}

// Causes of a failed dial, least telling first: a refusal by the relay
// itself says more than a port that is closed, which says more than a
// network that does not answer.
enum class Cause : uint8_t { other, unreachable, port_closed, network_refused, wrong_password };

Cause cause_of(const NodeTrouble::ConnectFailure& f) {
  if (f.closed_after_handshake) return Cause::network_refused;
  const std::string_view error = first_line(f.error);
  // The relay's refusal of our secret proof ("secret key error: network
  // identity not match").
  static constexpr std::array<std::string_view, 1> kSecret = {"secret key error"};
  static constexpr std::array<std::string_view, 1> kClosed = {"Connection refused"};
  static constexpr std::array<std::string_view, 7> kUnreachable = {
      "timeout", "timed out", "unreachable", "No route to host", "resolve", "lookup", "Network is down"};
  if (mentions_any(error, kSecret)) return Cause::wrong_password;
  if (mentions_any(error, kClosed)) return Cause::port_closed;
  if (mentions_any(error, kUnreachable)) return Cause::unreachable;
  return Cause::other;
}

std::string_view text_of(Cause c) {
  switch (c) {
    case Cause::wrong_password: return kWrongPasswordText;
    case Cause::network_refused: return kNetworkRefusedText;
    case Cause::port_closed: return kRelayRefusesText;
    case Cause::unreachable: return kRelayUnreachableText;
    case Cause::other: break;
  }
  return kConnectFailedText;
}

}  // namespace

std::string window_running_text(std::string_view adapter) {
  return fmt::format("已有一个窗口在运行 (虚拟网卡 {} 已被占用): 请使用已打开的窗口, 或先关闭它再启动", adapter);
}

std::string address_taken_text(std::string_view address, std::string_view holder) {
  return fmt::format("虚拟 IP {} 已被网卡 {} 占用: 请先关闭使用它的程序再启动", address, holder);
}

std::string_view first_line(std::string_view text) {
  const auto nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

Failure start_failure(const NodeTrouble& trouble, bool has_rights) {
  // The adapter's own event may not have come through before the node
  // ended; its error texts tell it too.
  static constexpr std::array<std::string_view, 2> kAdapterTexts = {"TUNSETIFF failed", "/dev/net/tun"};
  std::optional<std::string_view> adapter = trouble.adapter_error;
  if (!adapter && trouble.ended_with && mentions_any(*trouble.ended_with, kAdapterTexts)) adapter = trouble.ended_with;
  if (adapter) {
    // Creating the adapter is the one step of a start that needs the rights.
    const std::string detail(first_line(*adapter));
    return {std::string(has_rights ? kAdapterFailedText : kNoRightsText), detail};
  }
  const std::string detail(first_line(trouble.ended_with.value_or("")));
  return {std::string(kStartFailedPrefix) + detail, detail};
}

std::optional<Failure> connect_failure(const NodeTrouble& trouble) {
  const NodeTrouble::ConnectFailure* telling = nullptr;
  Cause best = Cause::other;
  for (const auto& f : trouble.connect_failures) {
    const Cause c = cause_of(f);
    if (!telling || c > best) telling = &f, best = c;
  }
  if (!telling) return std::nullopt;
  return Failure{std::string(text_of(best)), fmt::format("{}: {}", telling->url, first_line(telling->error))};
}

}  // namespace tessarin::app
