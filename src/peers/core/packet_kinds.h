// What each packet type is, in one table: every decision that sorts packets
// by type (the relay-data switch, forward and traffic counters, the relay
// rate limits, the data lane, sealing and compression on the way out) reads
// it here.
#pragma once

#include <array>
#include <cstdint>

#include "tunnel/packet/packet.h"

namespace tessarin::peers {

enum PacketKind : uint8_t {
  kKindData = 1 << 0,          // user data: the relay-data switch, data counters, the data lane
  kKindHandshake = 1 << 1,     // a connection handshake message: runs before any key exists
  kKindRelayHandshake = 1 << 2,  // an end-to-end session handshake between two relayed peers
  kKindRpc = 1 << 3,
  kKindKeepAlive = 1 << 4,     // ping and pong
  kKindForeign = 1 << 5,       // a carrier of another network's packet
  kKindCompressed = 1 << 6,    // compressed when this node sends it on through its own receive path
};

namespace detail {
consteval std::array<uint8_t, 256> packet_kind_table() {
  using T = tunnel::PacketType;
  std::array<uint8_t, 256> k{};
  auto set = [&](T t, uint8_t kinds) { k[uint8_t(t)] = kinds; };
  set(T::Data, kKindData | kKindCompressed);
  set(T::HandShake, kKindHandshake);
  set(T::Ping, kKindKeepAlive);
  set(T::Pong, kKindKeepAlive);
  set(T::TaRpc, kKindRpc);
  set(T::RpcReq, kKindRpc);
  set(T::RpcResp, kKindRpc);
  set(T::ForeignNetworkPacket, kKindForeign);
  set(T::KcpSrc, kKindData | kKindCompressed);
  set(T::KcpDst, kKindData | kKindCompressed);
  set(T::NoiseHandshakeMsg1, kKindHandshake);
  set(T::NoiseHandshakeMsg2, kKindHandshake);
  set(T::NoiseHandshakeMsg3, kKindHandshake);
  set(T::QuicSrc, kKindData);
  set(T::QuicDst, kKindData);
  set(T::DataWithKcpSrcModified, kKindData);
  set(T::DataWithQuicSrcModified, kKindData);
  set(T::RelayHandshake, kKindRelayHandshake);
  set(T::RelayHandshakeAck, kKindRelayHandshake);
  set(T::DataGso, kKindData);
  return k;
}
inline constexpr auto kPacketKinds = packet_kind_table();
}  // namespace detail

constexpr bool has_kind(uint8_t type, uint8_t kinds) { return (detail::kPacketKinds[type] & kinds) != 0; }

// Data, the stream-proxy types, re-typed data and whole super-packets.
constexpr bool is_data_type(uint8_t t) { return has_kind(t, kKindData); }
// The same and ForeignNetworkPacket.
constexpr bool is_data_or_foreign_type(uint8_t t) { return has_kind(t, kKindData | kKindForeign); }
constexpr bool is_handshake_type(uint8_t t) { return has_kind(t, kKindHandshake); }
constexpr bool is_relay_handshake_type(uint8_t t) { return has_kind(t, kKindRelayHandshake); }
constexpr bool is_rpc_type(uint8_t t) { return has_kind(t, kKindRpc); }
constexpr bool is_compressed_on_forward_type(uint8_t t) { return has_kind(t, kKindCompressed); }
// Types that may reach a node unsealed while its packets are sealed: they
// run before any key exists.
constexpr bool may_arrive_unsealed(uint8_t t) {
  return has_kind(t, kKindHandshake | kKindKeepAlive | kKindRelayHandshake);
}

}  // namespace tessarin::peers
