#include "kcp_endpoint/state.h"

#include <gtest/gtest.h>

namespace tessarin::kcp_endpoint {
namespace {

using S = KcpFsmState;
using K = KcpEndpointError::Kind;
constexpr uint8_t SYN = flags::kSyn, ACK = flags::kAck, FIN = flags::kFin, DATA = flags::kData, RST = flags::kRst,
                  PING = flags::kPing, PONG = flags::kPong;

TEST(KcpStateMachine, TransitionTable) {
  struct Row {
    S from;
    uint8_t flags;
    S to;
    std::optional<K> error;  // nullopt: success
    uint8_t answer;          // 0: slot untouched
  };
  const std::vector<Row> rows = {
      {S::Closed, RST, S::Closed, K::InvalidStateNeedRst, RST},
      {S::Closed, ACK | DATA, S::Closed, K::InvalidStateNeedRst, RST},
      {S::Closed, SYN, S::Closed, K::InvalidStateNeedRst, RST},
      {S::Listen, SYN, S::SynReceived, std::nullopt, SYN | ACK},
      {S::Listen, SYN | PING, S::SynReceived, std::nullopt, SYN | ACK},
      {S::Listen, SYN | PONG | 0x80, S::SynReceived, std::nullopt, SYN | ACK},
      {S::Listen, SYN | ACK, S::Listen, K::InvalidStateNeedRst, RST},
      {S::Listen, SYN | FIN, S::Listen, K::InvalidStateNeedRst, RST},
      {S::Listen, SYN | DATA, S::Listen, K::InvalidStateNeedRst, RST},
      {S::Listen, SYN | RST, S::Listen, K::InvalidStateNeedRst, RST},
      {S::Listen, PING, S::Listen, K::InvalidStateNeedRst, RST},
      {S::Listen, ACK | DATA, S::Listen, K::InvalidStateNeedRst, RST},
      {S::SynReceived, ACK | DATA, S::Established, std::nullopt, 0},
      {S::SynReceived, ACK | DATA | PING, S::Established, std::nullopt, 0},
      {S::SynReceived, RST, S::Closed, K::InvalidState, 0},
      {S::SynReceived, RST | FIN, S::Closed, K::InvalidState, 0},
      {S::SynReceived, FIN | ACK, S::Closed, K::InvalidStateNeedRst, RST},
      {S::SynReceived, SYN, S::SynReceived, K::InvalidStateNeedRst, RST},
      {S::SynReceived, SYN | ACK, S::SynReceived, K::InvalidStateNeedRst, RST},
      {S::SynSent, SYN | ACK, S::Established, std::nullopt, ACK | DATA},
      {S::SynSent, SYN | ACK | DATA, S::SynSent, K::InvalidStateNeedRst, RST},
      {S::SynSent, RST, S::Closed, K::InvalidState, 0},
      {S::SynSent, FIN, S::Closed, K::InvalidStateNeedRst, RST},
      {S::SynSent, SYN, S::SynSent, K::InvalidStateNeedRst, RST},
      {S::Established, ACK | DATA, S::Established, std::nullopt, 0},
      {S::Established, ACK | DATA | FIN, S::PeerClosed, std::nullopt, 0},
      {S::Established, FIN, S::PeerClosed, std::nullopt, 0},
      {S::Established, RST, S::Closed, K::InvalidState, 0},
      {S::Established, RST | FIN, S::Closed, K::InvalidState, 0},
      {S::Established, ACK, S::Established, K::InvalidStateNeedRst, RST},
      {S::Established, SYN | ACK, S::Established, K::InvalidStateNeedRst, RST},
      {S::LocalClosed, DATA, S::LocalClosed, std::nullopt, 0},
      {S::LocalClosed, SYN | DATA, S::LocalClosed, std::nullopt, 0},
      {S::LocalClosed, ACK, S::LocalClosed, K::InvalidState, 0},
      {S::LocalClosed, FIN, S::Closed, std::nullopt, 0},
      {S::LocalClosed, FIN | RST, S::Closed, std::nullopt, 0},
      {S::LocalClosed, RST, S::Closed, K::InvalidState, 0},
      {S::LocalClosed, RST | DATA, S::Closed, K::InvalidState, 0},
      {S::PeerClosed, ACK | DATA, S::PeerClosed, K::InvalidState, 0},
      {S::PeerClosed, FIN, S::PeerClosed, K::InvalidState, 0},
      {S::PeerClosed, SYN, S::PeerClosed, K::InvalidState, 0},
      {S::PeerClosed, RST, S::Closed, K::InvalidState, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << to_string(r.from) << " + " << flags_to_string(r.flags));
    KcpPacket p = KcpPacket::new_with_payload(std::vector<uint8_t>{1, 2, 3});
    p.set_conn_id(ConnId{5, 6, 7});
    p.header_mut().set_flag(r.flags);
    S fsm = r.from;
    std::optional<KcpPacket> answer;
    const auto ret = kcp_state_on_packet(fsm, p, answer);
    EXPECT_EQ(fsm, r.to);
    if (r.error) {
      ASSERT_FALSE(ret);
      EXPECT_EQ(ret.error().kind(), *r.error);
    } else {
      EXPECT_TRUE(ret);
    }
    if (r.answer == 0) {
      EXPECT_FALSE(answer);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->size(), 14u);
      EXPECT_EQ(answer->header().flag(), r.answer);
      EXPECT_EQ(answer->conn_id(), ConnId{});  // the caller writes the ids
    }
  }
}

TEST(KcpStateMachine, ErrorTexts) {
  struct Case {
    KcpEndpointError e;
    const char* display;
    const char* debug;
  };
  for (const Case& c : {Case{K::InvalidState, "Invalid state", "InvalidState"},
                        Case{K::InvalidStateNeedRst, "Invalid state need reset", "InvalidStateNeedRst"},
                        Case{K::ConnectioinReset, "Connection reset", "ConnectioinReset"},
                        Case{K::CreateConnectionFailed, "Create connection failed", "CreateConnectionFailed"},
                        Case{K::ConnectTimeout, "Connect timeout", "ConnectTimeout"},
                        Case{K::Shutdown, "Shutdown", "Shutdown"},
                        Case{KcpEndpointError::general(Error("connect failed")), "General error",
                             "GeneralError(connect failed)"}}) {
    EXPECT_EQ(c.e.to_string(), c.display);
    EXPECT_EQ(c.e.debug_string(), c.debug);
  }
  KcpConnectionState st(S::Established, async::TimePoint{}, 1);
  EXPECT_EQ(to_string(st), "KcpConnectionState { fsm: Established }");
}

}  // namespace
}  // namespace tessarin::kcp_endpoint
