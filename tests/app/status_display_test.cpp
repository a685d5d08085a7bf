// The window's five status pairs for every case of the application state,
// and the password filter.
#include <gtest/gtest.h>

#include "app/core/status_display.h"

namespace tessarin::app {
namespace {

struct DisplayCase {
  const char* name;
  bool running;
  const char* status_text;
  LinkStatus link;
  StatusDisplay want;
  bool failed = false;
};

const DisplayCase kDisplayCases[] = {
    {"idle", false, "未启动", {}, {{"○ 未启动", kGrey}, {"未连接", kGrey}, {"延迟 —", kGrey}, {"○ 未启动", kGrey}, {"— 未连接", kGrey}}},
    // Not running: the link fields count for nothing, even a stale poll result.
    {"stopped_with_stale_poll", false, "已停止", {45, true, kDirect},
     {{"○ 已停止", kGrey}, {"未连接", kGrey}, {"延迟 —", kGrey}, {"○ 未启动", kGrey}, {"— 未连接", kGrey}}},
    {"starting", false, "启动中 — 正在创建虚拟网卡, 请稍候 ...", {},
     {{"○ 启动中 — 正在创建虚拟网卡, 请稍候 ...", kGrey}, {"未连接", kGrey}, {"延迟 —", kGrey}, {"○ 未启动", kGrey},
      {"— 未连接", kGrey}}},
    {"connecting", true, "x", {std::nullopt, false, kNoConnection},
     {{"● 运行中", kGreen}, {"连接服务器中...", kGrey}, {"延迟 —", kGrey}, {"● 运行中", kGreen}, {"… 连接中", kGrey}}},
    // What the node told of its failed dials replaces the bare "connecting".
    // The run badge and the state line turn amber beside it: running, not well.
    {"connect_failed", true, "x", {std::nullopt, false, kNoConnection, "密码错误"},
     {{"● 运行中", kAmber}, {"密码错误", kRed}, {"延迟 —", kGrey}, {"● 运行中", kAmber}, {"× 连接失败", kRed}}},
    // Connections that come and go without answering do not hide it.
    {"connections_without_answer", true, "x", {std::nullopt, false, kRelayed, "中继服务器不接受此账号的网络"},
     {{"● 运行中", kAmber}, {"中继服务器不接受此账号的网络", kRed}, {"延迟 —", kGrey}, {"● 运行中", kAmber},
      {"× 连接失败", kRed}}},
    // A failed start's text is red; the badges stay those of a window not started.
    {"start_failed", false, "TUN 接口 quorvane-b-tun 15s 内未 ready", {},
     {{"○ TUN 接口 quorvane-b-tun 15s 内未 ready", kRed}, {"未连接", kGrey}, {"延迟 —", kGrey}, {"○ 未启动", kGrey},
      {"— 未连接", kGrey}},
     true},
    // Nobody else in the network: the hint follows the state, and the
    // waiting text stays.
    {"waiting_alone", true, "x", {std::nullopt, false, kRelayed, std::nullopt, "", "请核对账号"},
     {{"● 运行中 · 请核对账号", kAmber}, {"等待 C 端上线", kGreen}, {"延迟 —", kGrey}, {"● 运行中", kAmber},
      {"… 等待 C 端", kGrey}}},
    {"waiting_relayed", true, "x", {std::nullopt, false, kRelayed},
     {{"● 运行中", kGreen}, {"等待 C 端上线", kGreen}, {"延迟 —", kGrey}, {"● 运行中", kGreen}, {"… 等待 C 端", kGrey}}},
    {"waiting_direct", true, "x", {30, false, kDirect},
     {{"● 运行中", kGreen}, {"等待 C 端上线", kGreen}, {"延迟 —", kGrey}, {"● 运行中", kGreen}, {"… 等待 C 端", kGrey}}},
    {"online_direct", true, "x", {45, true, kDirect},
     {{"● 运行中", kGreen}, {"P2P 直连", kGreen}, {"延迟 45ms", kGreen}, {"● 运行中", kGreen}, {"P2P 直连 45ms", kGreen}}},
    {"online_relayed", true, "x", {120, true, kRelayed},
     {{"● 运行中", kGreen}, {"中继模式", kAmber}, {"延迟 120ms", kAmber}, {"● 运行中", kGreen}, {"中继模式 120ms", kAmber}}},
    // A vehicle-side route seen without any open connection reads as relayed.
    {"online_no_connection", true, "x", {10, true, kNoConnection},
     {{"● 运行中", kGreen}, {"中继模式", kAmber}, {"延迟 10ms", kGreen}, {"● 运行中", kGreen}, {"中继模式 10ms", kAmber}}},
    {"online_latency_unknown", true, "x", {std::nullopt, true, kDirect},
     {{"● 运行中", kGreen}, {"P2P 直连", kGreen}, {"延迟测量中...", kGrey}, {"● 运行中", kGreen}, {"P2P 直连", kGreen}}},
    {"latency_79_green", true, "x", {79, true, kRelayed},
     {{"● 运行中", kGreen}, {"中继模式", kAmber}, {"延迟 79ms", kGreen}, {"● 运行中", kGreen}, {"中继模式 79ms", kAmber}}},
    {"latency_80_amber", true, "x", {80, true, kRelayed},
     {{"● 运行中", kGreen}, {"中继模式", kAmber}, {"延迟 80ms", kAmber}, {"● 运行中", kGreen}, {"中继模式 80ms", kAmber}}},
    {"latency_199_amber", true, "x", {199, true, kDirect},
     {{"● 运行中", kGreen}, {"P2P 直连", kGreen}, {"延迟 199ms", kAmber}, {"● 运行中", kGreen}, {"P2P 直连 199ms", kGreen}}},
    {"latency_200_red", true, "x", {200, true, kDirect},
     {{"● 运行中", kGreen}, {"P2P 直连", kGreen}, {"延迟 200ms", kRed}, {"● 运行中", kGreen}, {"P2P 直连 200ms", kGreen}}},
};

class StatusDisplayTable : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(StatusDisplayTable, PairsMatch) {
  const auto& c = GetParam();
  const auto got = status_display(c.running, c.status_text, c.link, c.failed);
  EXPECT_EQ(got.state, c.want.state);
  EXPECT_EQ(got.link, c.want.link);
  EXPECT_EQ(got.latency, c.want.latency);
  EXPECT_EQ(got.run_badge, c.want.run_badge);
  EXPECT_EQ(got.link_badge, c.want.link_badge);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusDisplayTable, ::testing::ValuesIn(kDisplayCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FilterCase {
  const char* name;
  std::string in;
  std::string want;
};

const FilterCase kFilterCases[] = {
    {"printable_ascii_kept", "aZ09 !~`{}", "aZ09 !~`{}"},
    {"chinese_dropped", "pa密ss码", "pass"},
    {"diacritics_dropped", "ünïcødé", "ncd"},
    {"tab_and_controls_dropped", "a\tb\nc\rd\x01", "abcd"},
    {"del_dropped", "a\x7f" "b", "ab"},
    {"only_non_ascii_empties", "密码", ""},
    {"emoji_dropped", "x\xF0\x9F\x98\x80y", "xy"},
};

class PasswordFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(PasswordFilterTable, KeepsPrintableAscii) {
  EXPECT_EQ(filter_printable_ascii(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordFilterTable, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarin::app
