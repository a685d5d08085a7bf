// The packet that two KCP endpoints exchange: a 14-byte header naming the
// connection and carrying control flags, then a payload (engine output, or
// the connection data of a SYN).
//
//   0       4                8                12     13         14
//   | conv  | src_session_id | dst_session_id | flag | reserved | payload...
//
// All fields little-endian. Both directions of a connection carry the same
// three ids; the accepting side does not swap them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "tunnel/packet/bytes.h"

namespace tessarin::kcp_endpoint {

inline constexpr size_t kKcpPacketHeaderSize = 14;

struct ConnId {
  uint32_t conv = 0;
  uint32_t src_session_id = 0;
  uint32_t dst_session_id = 0;
  bool operator==(const ConnId&) const = default;
};

struct ConnIdHash {
  size_t operator()(const ConnId& id) const noexcept {
    uint64_t h = id.conv;
    h = h * 0x9E3779B97F4A7C15ull ^ id.src_session_id;
    h = h * 0x9E3779B97F4A7C15ull ^ id.dst_session_id;
    return static_cast<size_t>(h * 0x9E3779B97F4A7C15ull);
  }
};

// "ConnId { conv: 7, src_session_id: 1, dst_session_id: 2 }"
std::string to_string(const ConnId& id);

// KcpPacketHeaderFlags bits; any combination may be set.
namespace flags {
inline constexpr uint8_t kSyn = 0x01;
inline constexpr uint8_t kAck = 0x02;   // handshake acknowledged; on every data packet
inline constexpr uint8_t kFin = 0x04;   // the sender closed its side
inline constexpr uint8_t kData = 0x08;  // engine output, or the handshake's last step
inline constexpr uint8_t kRst = 0x10;
inline constexpr uint8_t kPing = 0x20;
inline constexpr uint8_t kPong = 0x40;
}  // namespace flags

// "KcpPacketHeaderFlags(ACK | DATA | 0x80)"
std::string flags_to_string(uint8_t flag);

// Read-only view of the 14 header bytes.
class KcpPacketHeader {
 public:
  explicit KcpPacketHeader(const uint8_t* p) : p_(p) {}
  uint32_t conv() const;
  uint32_t src_session_id() const;
  uint32_t dst_session_id() const;
  uint8_t flag() const { return p_[12]; }
  uint8_t reserved() const { return p_[13]; }
  bool is_syn() const { return flag() & flags::kSyn; }
  bool is_ack() const { return flag() & flags::kAck; }
  bool is_fin() const { return flag() & flags::kFin; }
  bool is_data() const { return flag() & flags::kData; }
  bool is_rst() const { return flag() & flags::kRst; }
  bool is_ping() const { return flag() & flags::kPing; }
  bool is_pong() const { return flag() & flags::kPong; }
  // SYN, ACK and DATA equal the given values and FIN and RST are clear;
  // PING, PONG and 0x80 are not looked at.
  bool flags_match(bool syn, bool ack, bool data) const;

 private:
  const uint8_t* p_;
};

// Writable view of the 14 header bytes.
class KcpPacketHeaderMut : public KcpPacketHeader {
 public:
  explicit KcpPacketHeaderMut(uint8_t* p) : KcpPacketHeader(p), w_(p) {}
  void set_flag(uint8_t f) { w_[12] = f; }
  void add_flags(uint8_t f) { w_[12] |= f; }
  void clear_flags(uint8_t f) { w_[12] &= static_cast<uint8_t>(~f); }
  void set_syn(bool on) { on ? add_flags(flags::kSyn) : clear_flags(flags::kSyn); }
  void set_ack(bool on) { on ? add_flags(flags::kAck) : clear_flags(flags::kAck); }

 private:
  uint8_t* w_;
};

// One packet: exactly the bytes of its buffer. Every packet built here has
// at least the 14 header bytes; a received buffer may be shorter, and the
// input path checks valid() before touching the header (reading a shorter
// buffer's header is a broken invariant and aborts).
class KcpPacket {
 public:
  // 14 zero bytes: no flags, zero ids, empty payload.
  KcpPacket();
  // A zero header followed by a copy of `payload`, allocated once.
  static KcpPacket new_with_payload(std::span<const uint8_t> payload);
  // A received buffer, taken as it is (no copy, no check).
  static KcpPacket from_bytes(tunnel::BytesMut bytes) { return KcpPacket(std::move(bytes)); }
  // The buffer back (no copy).
  tunnel::BytesMut into_bytes() && { return std::move(buf_); }

  KcpPacket(KcpPacket&&) noexcept = default;
  KcpPacket& operator=(KcpPacket&&) noexcept = default;
  // A copy of every byte (header, reserved byte and payload).
  KcpPacket clone() const { return KcpPacket(buf_.clone()); }

  bool valid() const { return buf_.size() >= kKcpPacketHeaderSize; }
  size_t size() const { return buf_.size(); }
  std::span<const uint8_t> bytes() const { return buf_.span(); }

  KcpPacketHeader header() const;
  KcpPacketHeaderMut header_mut();
  std::span<const uint8_t> payload() const;

  void set_conn_id(const ConnId& id);
  ConnId conn_id() const;

 private:
  explicit KcpPacket(tunnel::BytesMut b) : buf_(std::move(b)) {}
  void check() const;

  tunnel::BytesMut buf_;
};

// "KcpPacket { header: KcpPacketHeader { conv: 7, src_session_id: 1,
// dst_session_id: 2, flag: KcpPacketHeaderFlags(ACK | DATA) }, payload: [1, 2, 3] }"
std::string to_string(const KcpPacket& p);

}  // namespace tessarin::kcp_endpoint

template <>
struct fmt::formatter<tessarin::kcp_endpoint::ConnId> : fmt::formatter<std::string_view> {
  auto format(const tessarin::kcp_endpoint::ConnId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tessarin::kcp_endpoint::to_string(id), ctx);
  }
};

template <>
struct fmt::formatter<tessarin::kcp_endpoint::KcpPacket> : fmt::formatter<std::string_view> {
  auto format(const tessarin::kcp_endpoint::KcpPacket& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tessarin::kcp_endpoint::to_string(p), ctx);
  }
};
