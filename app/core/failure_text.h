// What the window says when a start fails or the node cannot reach anyone:
// what went wrong and what to do, in the window's own words, made from what
// the node told (its ending error, its adapter error, its failed dials).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/node_control.h"

namespace tessarin::app {

inline constexpr std::string_view kStartFailedPrefix = "tessarin 启动失败: ";
inline constexpr std::string_view kNoRightsText = "没有创建虚拟网卡的权限: 请用 sudo 或 pkexec 以 root 身份运行本程序";
inline constexpr std::string_view kAdapterFailedPrefix = "虚拟网卡创建失败: ";
inline constexpr std::string_view kRelayUnreachablePrefix = "连不上中继服务器, 请检查网络: ";
inline constexpr std::string_view kWrongPasswordText = "密码错误 (中继拒绝了握手), 请核对密码后重新启动";
inline constexpr std::string_view kNetworkRefusedText = "中继服务器不接受此账号的网络, 请核对账号";
inline constexpr std::string_view kConnectFailedPrefix = "连接中继失败: ";

// The status text of a node that ended during its start; `has_rights`:
// whether the program may configure network devices.
std::string start_failure_text(const NodeTrouble& trouble, bool has_rights);

// The link line's text for the latest failed dial; none when there is none.
std::optional<std::string> connect_failure_text(const NodeTrouble& trouble);

// The first line of an error's diagnostic text (its causes follow below it).
std::string_view first_line(std::string_view text);

}  // namespace tessarin::app
