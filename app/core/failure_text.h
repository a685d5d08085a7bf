// What the window says when a start fails or the node cannot reach anyone:
// what went wrong and what to do, in the window's own words, made from what
// the node told (its ending error, its adapter error, its failed dials). Each
// failure has one fixed text; the node's own words go to the log only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/node_control.h"

namespace tessarin::app {

inline constexpr std::string_view kStartFailedPrefix = "tessarin 启动失败: ";
inline constexpr std::string_view kNoRightsText = "没有创建虚拟网卡的权限: 请用 sudo 或 pkexec 以 root 身份运行本程序";
inline constexpr std::string_view kAdapterFailedText =
    "虚拟网卡创建失败: 请确认系统支持 TUN 虚拟网卡 (/dev/net/tun) 后重新启动";
inline constexpr std::string_view kRelayUnreachableText =
    "连不上中继服务器: 请检查本机网络 (网线或 Wi-Fi) 是否通畅, 程序会自动重连";
inline constexpr std::string_view kRelayRefusesText = "中继服务器拒绝连接: 请确认中继服务在运行, 或联系管理员";
inline constexpr std::string_view kWrongPasswordText = "密码错误 (中继拒绝了握手), 请核对密码后重新启动";
inline constexpr std::string_view kNetworkRefusedText = "中继服务器不接受此账号的网络, 请核对账号";
inline constexpr std::string_view kConnectFailedText =
    "连接中继失败: 请稍后重新启动, 仍不行请把 startup.log 发给管理员";
inline constexpr std::string_view kEmptyNetworkHint = "网络中还没有其他成员: 请核对账号, 或确认车端已开机";

// Another window (or program) holds the adapter, or the adapter's address.
std::string window_running_text(std::string_view adapter);
std::string address_taken_text(std::string_view address, std::string_view holder);

// A text for the window and the node's words behind it, for the log.
struct Failure {
  std::string text;
  std::string detail;
  bool operator==(const Failure&) const = default;
};

// The status text of a node that ended during its start; `has_rights`:
// whether the program may configure network devices.
Failure start_failure(const NodeTrouble& trouble, bool has_rights);

// The link line's text for the failed dials: the most telling cause among
// the URLs' latest failures, so that URLs failing differently do not make it
// alternate; none when there is none.
std::optional<Failure> connect_failure(const NodeTrouble& trouble);

// The first line of an error's diagnostic text (its causes follow below it).
std::string_view first_line(std::string_view text);

}  // namespace tessarin::app
