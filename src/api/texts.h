// The failure texts of the management services for node parts that are gone.
#pragma once

#include <string_view>

#include "node/global_ctx.h"

namespace tessarin::api {

inline constexpr std::string_view kPeerManagerGone = "tessarin::peers::peer_manager::PeerManager not available";
inline constexpr std::string_view kGlobalCtxGone = node::kGlobalCtxGoneText;
inline constexpr std::string_view kConnectorManagerGone =
    "tessarin::connector::manual::ManualConnectorManager not available";
inline constexpr std::string_view kVpnPortalGone = "vpn portal not available";
inline constexpr std::string_view kPortalPeerManagerGone = "peer manager not available";

inline constexpr std::string_view kNotAdminGenerate = "only admin nodes (with network_secret) can generate credentials";
inline constexpr std::string_view kBadTtl = "ttl_seconds must be positive";
inline constexpr std::string_view kNotAPatchText =
    "no patch given: the parameters must be {\"patch\": {...}} (lists left out stay as they are)";

}  // namespace tessarin::api
