#include "app/core/failure_text.h"

#include <array>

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

}  // namespace

std::string_view first_line(std::string_view text) {
  const auto nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

std::string start_failure_text(const NodeTrouble& trouble, bool has_rights) {
  // The adapter's own event may not have come through before the node
  // ended; its error texts tell it too.
  static constexpr std::array<std::string_view, 2> kAdapterTexts = {"TUNSETIFF failed", "/dev/net/tun"};
  std::optional<std::string_view> adapter = trouble.adapter_error;
  if (!adapter && trouble.ended_with && mentions_any(*trouble.ended_with, kAdapterTexts)) adapter = trouble.ended_with;
  if (adapter) {
    // Creating the adapter is the one step of a start that needs the rights.
    if (!has_rights) return std::string(kNoRightsText);
    return std::string(kAdapterFailedPrefix) + std::string(first_line(*adapter));
  }
  return std::string(kStartFailedPrefix) + std::string(first_line(trouble.ended_with.value_or("")));
}

std::optional<std::string> connect_failure_text(const NodeTrouble& trouble) {
  if (!trouble.connect_failure) return std::nullopt;
  if (trouble.connect_failure->closed_after_handshake) return std::string(kNetworkRefusedText);
  const std::string_view error = first_line(trouble.connect_failure->error);
  // The relay's refusal of our secret proof ("secret key error: network
  // identity not match").
  static constexpr std::array<std::string_view, 1> kSecret = {"secret key error"};
  static constexpr std::array<std::string_view, 7> kUnreachable = {
      "Connection refused", "timeout", "timed out", "unreachable", "No route to host", "resolve", "lookup"};
  if (mentions_any(error, kSecret)) return std::string(kWrongPasswordText);
  if (mentions_any(error, kUnreachable)) return std::string(kRelayUnreachablePrefix) + std::string(error);
  return std::string(kConnectFailedPrefix) + std::string(error);
}

}  // namespace tessarin::app
