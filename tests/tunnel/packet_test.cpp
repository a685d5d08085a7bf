#include "tunnel/packet/packet.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tessarin::tunnel {
namespace {

std::vector<uint8_t> seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

std::vector<uint8_t> bytes_of(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(PacketOffsets, TableOfLayouts) {
  constexpr size_t A = kAbsentOffset;
  struct Row {
    ZCPacketType type;
    ZCPacketOffsets want;
  } rows[] = {
      {ZCPacketType::TCP, {20, 4, 0, A, A, 4}},
      {ZCPacketType::UDP, {24, 8, 4, 0, A, 8}},
      {ZCPacketType::WG, {36, 20, 16, 12, 0, 20}},
      {ZCPacketType::NIC, {36, 20, 16, 12, 0, 20}},
      {ZCPacketType::DummyTunnel, {16, 0, A, A, A, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(to_string(r.type));
    auto o = get_packet_offsets(r.type);
    EXPECT_EQ(o.payload_offset, r.want.payload_offset);
    EXPECT_EQ(o.peer_manager_header_offset, r.want.peer_manager_header_offset);
    EXPECT_EQ(o.tcp_tunnel_header_offset, r.want.tcp_tunnel_header_offset);
    EXPECT_EQ(o.udp_tunnel_header_offset, r.want.udp_tunnel_header_offset);
    EXPECT_EQ(o.wg_tunnel_header_offset, r.want.wg_tunnel_header_offset);
    EXPECT_EQ(o.dummy_tunnel_header_offset, r.want.dummy_tunnel_header_offset);
    EXPECT_EQ(o.peer_manager_header_offset + 16, o.payload_offset);
  }
}

TEST(Packet, NewPacketZeroesHeadRoomAndReservesTail) {
  auto p = ZCPacket::new_with_payload(seq(100, 1));
  EXPECT_EQ(p.size(), 136u);
  EXPECT_EQ(p.packet_type(), ZCPacketType::NIC);
  for (size_t i = 0; i < 36; ++i) EXPECT_EQ(p.inner()[i], 0) << i;
  EXPECT_EQ(p.try_peer_manager_header()->reserved(), 0);
  EXPECT_GE(p.inner().capacity(), 136u + 28);  // cipher tail fits in place
  EXPECT_EQ(bytes_of(p.payload()), seq(100, 1));
}

TEST(Packet, FillHeaderIsLittleEndianAndResetsFlags) {
  auto empty = ZCPacket::new_with_payload({});
  EXPECT_EQ(empty.size(), 36u);
  empty.fill_peer_manager_hdr(1, 2, PacketType::Data);
  EXPECT_EQ(empty.try_peer_manager_header()->len(), 0u);

  auto p = ZCPacket::new_with_payload(seq(5));
  auto h = *p.mut_peer_manager_header();
  h.set_flags(0xff);
  h.set_forward_counter(9);
  h.set_reserved(0xab);
  p.fill_peer_manager_hdr(0x01020304, 0x0a0b0c0d, PacketType::RpcReq);
  const std::vector<uint8_t> want = {0x04, 0x03, 0x02, 0x01, 0x0d, 0x0c, 0x0b, 0x0a,
                                     8,    0,    1,    0xab, 5,    0,    0,    0};
  EXPECT_EQ(bytes_of(p.inner().span().subspan(20, 16)), want);
  auto v = *p.try_peer_manager_header();
  EXPECT_EQ(v.from_peer_id(), 0x01020304u);
  EXPECT_EQ(v.packet_type(), uint8_t(PacketType::RpcReq));
  EXPECT_EQ(v.debug_string(),
            "PeerManagerHeader { from_peer_id: U32(16909060), to_peer_id: U32(168496141), packet_type: 8, "
            "flags: 0, forward_counter: 1, reserved: 171, len: U32(5) }");
}

TEST(Packet, FlagBits) {
  auto p = ZCPacket::new_with_payload(seq(1));
  auto h = *p.mut_peer_manager_header();
  h.set_encrypted(true);
  h.set_compressed(true);
  h.set_not_to_nic(true);
  EXPECT_EQ(h.flags(), 0x01 | 0x10 | 0x40);
  h.set_compressed(false);
  EXPECT_EQ(h.flags(), 0x41);
  EXPECT_TRUE(h.is_encrypted());
  EXPECT_FALSE(h.is_compressed());
}

TEST(Packet, ConvertTypeTable) {
  struct Case {
    ZCPacketType from, to;
    bool in_place;
    size_t want_size;  // for a 16 + 10 byte tunnel payload
  } cases[] = {
      {ZCPacketType::NIC, ZCPacketType::TCP, true, 4 + 26},
      {ZCPacketType::NIC, ZCPacketType::UDP, true, 8 + 26},
      {ZCPacketType::WG, ZCPacketType::TCP, true, 4 + 26},
      {ZCPacketType::UDP, ZCPacketType::TCP, true, 4 + 26},
      {ZCPacketType::TCP, ZCPacketType::UDP, false, 8 + 26},
      {ZCPacketType::DummyTunnel, ZCPacketType::TCP, false, 4 + 26},
      {ZCPacketType::DummyTunnel, ZCPacketType::UDP, false, 8 + 26},
      {ZCPacketType::TCP, ZCPacketType::TCP, true, 4 + 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.from)) + "->" + std::string(to_string(c.to)));
    const size_t head = get_packet_offsets(c.from).peer_manager_header_offset;
    auto buf = BytesMut::with_capacity(head + 26);
    buf.resize(head, 0xee);
    buf.extend(seq(26, 100));
    auto p = ZCPacket::new_from_buf(std::move(buf), c.from);
    const uint8_t* tunnel_start = p.tunnel_payload().data();
    auto q = std::move(p).convert_type(c.to);
    EXPECT_EQ(q.packet_type(), c.to);
    EXPECT_EQ(q.size(), c.want_size);
    EXPECT_EQ(bytes_of(q.tunnel_payload()), seq(26, 100));
    EXPECT_EQ(q.tunnel_payload().data() == tunnel_start, c.in_place);
    if (!c.in_place) {  // a copied packet starts with zeroed head room
      for (size_t i = 0; i < get_packet_offsets(c.to).peer_manager_header_offset; ++i) EXPECT_EQ(q.inner()[i], 0);
    }
  }
}

TEST(Packet, HeaderViewsNeedTheBytes) {
  auto make = [](size_t n) { return ZCPacket::new_from_buf(BytesMut::copy_from(seq(n)), ZCPacketType::TCP); };
  EXPECT_FALSE(make(19).try_peer_manager_header());
  EXPECT_TRUE(make(20).try_peer_manager_header());
  auto tcp = make(40);
  EXPECT_FALSE(tcp.header_bytes(tcp.offsets().udp_tunnel_header_offset, 8));
  auto dummy = ZCPacket::new_from_buf(BytesMut::copy_from(seq(40)), ZCPacketType::DummyTunnel);
  EXPECT_FALSE(dummy.header_bytes(dummy.offsets().udp_tunnel_header_offset, 8));
}

TEST(Packet, IntoPayloadAndBytesShareStorage) {
  auto p = ZCPacket::new_with_payload(seq(10));
  const uint8_t* payload = p.payload().data();
  auto b = std::move(p).into_payload();
  EXPECT_EQ(b.data(), payload);
  EXPECT_EQ(bytes_of(b.span()), seq(10));

  auto q = ZCPacket::new_with_payload(seq(3));
  const uint8_t* start = q.inner().data();
  auto frozen = std::move(q).into_bytes();
  EXPECT_EQ(frozen.data(), start);
  EXPECT_EQ(frozen.size(), 39u);
}

TEST(Packet, CloneCopiesAndKeepsType) {
  auto p = ZCPacket::new_from_buf(BytesMut::copy_from(seq(24)), ZCPacketType::UDP);
  auto c = p.clone();
  EXPECT_EQ(c.packet_type(), ZCPacketType::UDP);
  EXPECT_NE(c.inner().data(), p.inner().data());
  EXPECT_EQ(bytes_of(c.inner().span()), seq(24));
  EXPECT_EQ(ZCPacket::new_from_buf(BytesMut::copy_from(std::vector<uint8_t>{'a', 0}), ZCPacketType::TCP)
                .debug_string(),
            "ZCPacket { inner: b\"a\\x00\", packet_type: TCP }");
}

TEST(ForeignNetwork, WrapAndUnwrap) {
  auto carried = ZCPacket::new_with_payload(seq(100));
  carried.fill_peer_manager_hdr(7, 8, PacketType::Data);
  auto outer = ZCPacket::new_for_foreign_network("net1", 42, carried);
  auto oh = *outer.try_peer_manager_header();
  EXPECT_EQ(oh.packet_type(), uint8_t(PacketType::ForeignNetworkPacket));
  EXPECT_EQ(oh.len(), 130u);
  ASSERT_EQ(outer.payload().size(), 130u);
  auto fh = *outer.foreign_network_hdr();
  EXPECT_EQ(fh.inner_offset(), 14);
  EXPECT_EQ(fh.dst_peer_id(), 42u);
  EXPECT_EQ(fh.net_name_offset(), 10);
  EXPECT_EQ(fh.net_name_len(), 4);
  EXPECT_EQ(fh.get_network_name(outer.payload()), "net1");
  const std::vector<uint8_t> want = {14, 0, 42, 0, 0, 0, 10, 0, 4, 0};
  EXPECT_EQ(bytes_of(outer.payload().first(10)), want);

  auto inner = *std::move(outer).foreign_network_packet();
  EXPECT_EQ(inner.packet_type(), ZCPacketType::DummyTunnel);
  EXPECT_EQ(inner.size(), 116u);
  EXPECT_EQ(inner.try_peer_manager_header()->from_peer_id(), 7u);
  EXPECT_EQ(bytes_of(inner.payload()), seq(100));
}

TEST(ForeignNetwork, HeaderAbsentForOtherTypesOrShortPayload) {
  auto p = ZCPacket::new_with_payload(seq(20));
  p.fill_peer_manager_hdr(1, 2, PacketType::Data);
  EXPECT_FALSE(p.foreign_network_hdr());
  auto s = ZCPacket::new_with_payload(seq(9));
  s.fill_peer_manager_hdr(1, 2, PacketType::ForeignNetworkPacket);
  EXPECT_FALSE(s.foreign_network_hdr());
  EXPECT_FALSE(std::move(s).foreign_network_packet());
}

// Malformed headers from a peer are refused without touching memory outside
// the packet (ASan would catch an overrun).
TEST(ForeignNetwork, MalformedHeadersRejected) {
  struct Case {
    const char* name;
    uint16_t inner_offset, name_offset, name_len;
    std::vector<uint8_t> tail;
    bool packet_ok, name_ok;
  } cases[] = {
      {"name past payload", 14, 10, 200, {'a', 'b', 'c', 'd'}, true, false},
      {"inner past payload", 500, 10, 4, {'a', 'b', 'c', 'd'}, false, true},
      {"inner inside header", 3, 10, 4, {'a', 'b', 'c', 'd'}, false, true},
      {"name not utf-8", 14, 10, 4, {0xff, 0xfe, 'c', 'd'}, true, false},
      {"truncated utf-8", 14, 10, 4, {'a', 'b', 'c', 0xe2}, true, false},
      {"inner at end", 14, 10, 4, {'a', 'b', 'c', 'd'}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload(10);
    store_u16_le(payload.data(), c.inner_offset);
    store_u32_le(payload.data() + 2, 1);
    store_u16_le(payload.data() + 6, c.name_offset);
    store_u16_le(payload.data() + 8, c.name_len);
    payload.insert(payload.end(), c.tail.begin(), c.tail.end());
    auto p = ZCPacket::new_with_payload(payload);
    p.fill_peer_manager_hdr(1, 2, PacketType::ForeignNetworkPacket);
    EXPECT_EQ(p.foreign_network_hdr()->get_network_name(p.payload()).has_value(), c.name_ok);
    auto inner = std::move(p).foreign_network_packet();
    EXPECT_EQ(inner.has_value(), c.packet_ok);
    if (inner) {
      EXPECT_FALSE(inner->try_peer_manager_header());  // nothing carried
    }
  }
}

TEST(PacketType, Names) {
  EXPECT_EQ(to_string(PacketType::Invalid), "Invalid");
  EXPECT_EQ(to_string(PacketType::DataWithQuicSrcModified), "DataWithQuicSrcModified");
  EXPECT_EQ(to_string(PacketType::RelayHandshakeAck), "RelayHandshakeAck");
  EXPECT_EQ(uint8_t(PacketType::RelayHandshakeAck), 21);
}

TEST(PacketType, RetypeData) {
  auto p = ZCPacket::new_with_payload(seq(4));
  p.fill_peer_manager_hdr(1, 2, PacketType::Data);
  p.mut_peer_manager_header()->retype_data_packet(PacketType::DataWithKcpSrcModified);
  EXPECT_EQ(p.try_peer_manager_header()->packet_type(), 18);
  EXPECT_DEATH(p.mut_peer_manager_header()->retype_data_packet(PacketType::DataWithQuicSrcModified), "");
}

}  // namespace
}  // namespace tessarin::tunnel
