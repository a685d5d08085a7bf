// What the window says for each way a start or a connection fails, made
// from what the node told, as the node tells it.
#include <gtest/gtest.h>

#include "app/core/failure_text.h"

namespace tessarin::app {
namespace {

using Failure = NodeTrouble::ConnectFailure;

struct TextCase {
  const char* name;
  NodeTrouble told;
  std::optional<std::string> want;
};

TEST(FailureText, ConnectFailures) {
  const TextCase cases[] = {
      {"nothing_told", {}, std::nullopt},
      {"relay_port_closed", {{}, {}, Failure{"tcp://10.0.0.1:11010", "tunnel error io error: Connection refused"}},
       "连不上中继服务器, 请检查网络: tunnel error io error: Connection refused"},
      {"relay_silent", {{}, {}, Failure{"udp://10.0.0.1:11010", "anyhow error: connect timeout after 1.994184486s"}},
       "连不上中继服务器, 请检查网络: anyhow error: connect timeout after 1.994184486s"},
      {"wrong_password",
       {{}, {}, Failure{"quic://10.0.0.1:11012", "secret key error: network identity not match"}},
       std::string(kWrongPasswordText)},
      {"network_refused", {{}, {}, Failure{"tcp://10.0.0.1:11010", "closed after the handshake", true}},
       std::string(kNetworkRefusedText)},
      // Anything else says what the node said, its first line only.
      {"other", {{}, {}, Failure{"tcp://x:1", "tunnel error: odd\nCaused by: more"}}, "连接中继失败: tunnel error: odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connect_failure_text(c.told), c.want);
  }
}

TEST(FailureText, StartFailures) {
  const NodeTrouble adapter{"TUNSETIFF failed: Operation not permitted (code: 1)",
                            "TUNSETIFF failed: Operation not permitted (code: 1)", std::nullopt};
  EXPECT_EQ(start_failure_text(adapter, false), kNoRightsText);
  EXPECT_EQ(start_failure_text(adapter, true), "虚拟网卡创建失败: TUNSETIFF failed: Operation not permitted (code: 1)");
  // The adapter's event lost as the node ended: its error text tells.
  EXPECT_EQ(start_failure_text({"TUNSETIFF failed: Operation not permitted (code: 1)", std::nullopt, std::nullopt}, false),
            kNoRightsText);
  // Without rights, but failing elsewhere: the node's own reason.
  EXPECT_EQ(start_failure_text({"unsupported peer url: ws://x\n\nCaused by:\n  0: y", std::nullopt, std::nullopt}, false),
            "tessarin 启动失败: unsupported peer url: ws://x");
}

}  // namespace
}  // namespace tessarin::app
