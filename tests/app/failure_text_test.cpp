// What the window says for each way a start or a connection fails, made
// from what the node told, as the node tells it: one fixed text per cause,
// the most telling one when the relay's URLs fail differently, the node's
// own words only in the detail for the log.
#include <gtest/gtest.h>

#include "app/core/failure_text.h"

namespace tessarin::app {
namespace {

using Dial = NodeTrouble::ConnectFailure;

const Dial kQuicTimeout{"quic://10.0.0.1:11012", "anyhow error: connect timeout after 1.998652843s"};
const Dial kTcpRefused{"tcp://10.0.0.1:11010", "tunnel error io error: Connection refused\nCaused by: os error 111"};
const Dial kUdpUnreachable{"udp://10.0.0.1:11010", "io error: Network is unreachable (os error 101)"};
const Dial kSecret{"quic://10.0.0.1:11012", "secret key error: network identity not match"};
const Dial kClosed{"tcp://10.0.0.1:11010", "closed after the handshake", true};
const Dial kOdd{"tcp://x:1", "tunnel error: odd\nCaused by: more"};

struct TextCase {
  const char* name;
  std::vector<Dial> dials;
  std::optional<std::string_view> want;
  std::string detail = {};
};

TEST(FailureText, MostTellingCauseAmongTheUrls) {
  const TextCase cases[] = {
      {"nothing_told", {}, std::nullopt},
      {"network_silent", {kQuicTimeout, kUdpUnreachable}, kRelayUnreachableText,
       "quic://10.0.0.1:11012: anyhow error: connect timeout after 1.998652843s"},
      // A closed port says more than a silent one, whichever failed last.
      {"port_closed_then_timeout", {kTcpRefused, kQuicTimeout}, kRelayRefusesText,
       "tcp://10.0.0.1:11010: tunnel error io error: Connection refused"},
      {"timeout_then_port_closed", {kQuicTimeout, kTcpRefused}, kRelayRefusesText},
      {"wrong_password", {kQuicTimeout, kSecret, kTcpRefused}, kWrongPasswordText},
      {"network_refused", {kTcpRefused, kClosed}, kNetworkRefusedText},
      {"other", {kOdd}, kConnectFailedText, "tcp://x:1: tunnel error: odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeTrouble told;
    for (const auto& d : c.dials) told.record(d);
    const auto got = connect_failure(told);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->text, *c.want);
    if (!c.detail.empty()) EXPECT_EQ(got->detail, c.detail);
    // The node's words never reach the window.
    EXPECT_EQ(got->text.find("error"), std::string::npos) << got->text;
  }
}

TEST(FailureText, EachUrlKeepsOnlyItsLatestFailureWithinTheCap) {
  NodeTrouble told;
  told.record(kTcpRefused);
  told.record({kTcpRefused.url, kQuicTimeout.error});
  ASSERT_EQ(told.connect_failures.size(), 1u);
  EXPECT_EQ(connect_failure(told)->text, kRelayUnreachableText);
  for (size_t i = 0; i < 3 * kMaxFailedUrls; ++i) told.record({"tcp://10.0.0." + std::to_string(i) + ":1", "odd"});
  EXPECT_EQ(told.connect_failures.size(), kMaxFailedUrls);
  EXPECT_EQ(told.connect_failures.back().url, "tcp://10.0.0." + std::to_string(3 * kMaxFailedUrls - 1) + ":1");
}

TEST(FailureText, StartFailures) {
  const std::string tunsetiff = "TUNSETIFF failed: Inappropriate ioctl for device (code: 25)";
  const NodeTrouble adapter{tunsetiff, tunsetiff, {}};
  EXPECT_EQ(start_failure(adapter, false), (Failure{std::string(kNoRightsText), tunsetiff}));
  EXPECT_EQ(start_failure(adapter, true), (Failure{std::string(kAdapterFailedText), tunsetiff}));
  // The adapter's event lost as the node ended: its error text tells.
  EXPECT_EQ(start_failure({tunsetiff, std::nullopt, {}}, false).text, kNoRightsText);
  // Without rights, but failing elsewhere: the node's own reason.
  EXPECT_EQ(start_failure({"unsupported peer url: ws://x\n\nCaused by:\n  0: y", std::nullopt, {}}, false).text,
            "tessarin 启动失败: unsupported peer url: ws://x");
}

}  // namespace
}  // namespace tessarin::app
