#include "kcp_endpoint/packet_def.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessarin::kcp_endpoint {
namespace {

std::vector<uint8_t> bytes_of(const KcpPacket& p) { return {p.bytes().begin(), p.bytes().end()}; }

TEST(KcpPacket, NewAndNewWithPayloadLayout) {
  KcpPacket empty;
  EXPECT_EQ(bytes_of(empty), std::vector<uint8_t>(14, 0));
  EXPECT_TRUE(empty.payload().empty());
  EXPECT_EQ(flags_to_string(empty.header().flag()), "KcpPacketHeaderFlags(0x0)");

  const std::vector<uint8_t> payload = {1, 2, 3};
  auto p = KcpPacket::new_with_payload(payload);
  std::vector<uint8_t> want(14, 0);
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(bytes_of(p), want);
}

TEST(KcpPacket, ConnIdIsLittleEndianAndLeavesFlagsAndPayloadAlone) {
  auto p = KcpPacket::new_with_payload(std::vector<uint8_t>{9, 8});
  p.header_mut().set_flag(flags::kAck | flags::kData);
  p.set_conn_id(ConnId{258, 0x01020304, 0xA0B0C0D0});
  const auto b = bytes_of(p);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 12),
            (std::vector<uint8_t>{0x02, 0x01, 0, 0, 0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0}));
  EXPECT_EQ(b[12], 0x0A);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 14, b.end()), (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(p.conn_id(), (ConnId{258, 0x01020304, 0xA0B0C0D0}));
}

TEST(KcpPacket, PrintedForms) {
  struct Case {
    uint8_t flag;
    const char* text;
  };
  for (const Case& c : {Case{0x00, "KcpPacketHeaderFlags(0x0)"}, Case{0x0A, "KcpPacketHeaderFlags(ACK | DATA)"},
                        Case{0x8A, "KcpPacketHeaderFlags(ACK | DATA | 0x80)"},
                        Case{0x80, "KcpPacketHeaderFlags(0x80)"},
                        Case{0x7F, "KcpPacketHeaderFlags(SYN | ACK | FIN | DATA | RST | PING | PONG)"},
                        Case{0xFF, "KcpPacketHeaderFlags(SYN | ACK | FIN | DATA | RST | PING | PONG | 0x80)"}}) {
    EXPECT_EQ(flags_to_string(c.flag), c.text);
  }
  auto p = KcpPacket::new_with_payload(std::vector<uint8_t>{1, 2, 3});
  p.set_conn_id(ConnId{7, 1, 2});
  p.header_mut().set_flag(flags::kAck | flags::kData);
  EXPECT_EQ(to_string(p),
            "KcpPacket { header: KcpPacketHeader { conv: 7, src_session_id: 1, dst_session_id: 2, "
            "flag: KcpPacketHeaderFlags(ACK | DATA) }, payload: [1, 2, 3] }");
  EXPECT_EQ(to_string(ConnId{7, 1, 2}), "ConnId { conv: 7, src_session_id: 1, dst_session_id: 2 }");
}

TEST(KcpPacket, FlagsMatchIgnoresPingPongAndTheHighBit) {
  struct Case {
    uint8_t flag;
    bool match;  // with SYN clear, ACK and DATA set
  };
  for (const Case& c : {Case{0x0A, true}, Case{0x2A, true}, Case{0x4A, true}, Case{0x8A, true}, Case{0x0E, false},
                        Case{0x1A, false}, Case{0x0B, false}, Case{0x08, false}, Case{0x02, false}}) {
    KcpPacket p;
    p.header_mut().set_flag(c.flag);
    EXPECT_EQ(p.header().flags_match(false, true, true), c.match) << int(c.flag);
  }
}

TEST(KcpPacket, EngineOutputBecomesAnAckDataPacket) {
  const std::vector<uint8_t> out(24, 0x55);
  auto p = KcpPacket::new_with_payload(out);
  p.header_mut().add_flags(flags::kAck | flags::kData);
  EXPECT_EQ(p.size(), 38u);
  EXPECT_EQ(p.bytes()[12], 0x0A);
}

TEST(KcpPacket, ReceivedBuffersRoundTripWithoutCopy) {
  auto b = tunnel::BytesMut::copy_from(std::vector<uint8_t>{1, 2, 3});
  const uint8_t* at = b.data();
  auto p = KcpPacket::from_bytes(std::move(b));
  EXPECT_FALSE(p.valid());  // shorter than a header: the input path drops it
  auto back = std::move(p).into_bytes();
  EXPECT_EQ(back.data(), at);
}

}  // namespace
}  // namespace tessarin::kcp_endpoint
