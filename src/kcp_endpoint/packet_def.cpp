#include "kcp_endpoint/packet_def.h"

#include <array>
#include <utility>

#include "base/byte_order.h"
#include "base/error.h"

#include <fmt/ranges.h>

namespace tessarin::kcp_endpoint {

std::string to_string(const ConnId& id) {
  return fmt::format("ConnId {{ conv: {}, src_session_id: {}, dst_session_id: {} }}", id.conv, id.src_session_id,
                     id.dst_session_id);
}

std::string flags_to_string(uint8_t flag) {
  static constexpr std::array<std::pair<uint8_t, const char*>, 7> kNames = {{
      {flags::kSyn, "SYN"},
      {flags::kAck, "ACK"},
      {flags::kFin, "FIN"},
      {flags::kData, "DATA"},
      {flags::kRst, "RST"},
      {flags::kPing, "PING"},
      {flags::kPong, "PONG"},
  }};
  std::string out;
  uint8_t rest = flag;
  for (const auto& [bit, name] : kNames) {
    if (!(flag & bit)) continue;
    if (!out.empty()) out += " | ";
    out += name;
    rest &= static_cast<uint8_t>(~bit);
  }
  if (rest != 0 || out.empty()) {
    if (!out.empty()) out += " | ";
    out += fmt::format("{:#x}", rest);
  }
  return "KcpPacketHeaderFlags(" + out + ")";
}

uint32_t KcpPacketHeader::conv() const { return load_u32_le(p_); }
uint32_t KcpPacketHeader::src_session_id() const { return load_u32_le(p_ + 4); }
uint32_t KcpPacketHeader::dst_session_id() const { return load_u32_le(p_ + 8); }

bool KcpPacketHeader::flags_match(bool syn, bool ack, bool data) const {
  return is_syn() == syn && is_ack() == ack && is_data() == data && !is_fin() && !is_rst();
}

KcpPacket::KcpPacket() : buf_(tunnel::BytesMut::with_capacity(kKcpPacketHeaderSize)) {
  buf_.resize(kKcpPacketHeaderSize, 0);
}

KcpPacket KcpPacket::new_with_payload(std::span<const uint8_t> payload) {
  auto b = tunnel::BytesMut::with_capacity(kKcpPacketHeaderSize + payload.size());
  b.resize(kKcpPacketHeaderSize, 0);
  b.extend(payload);
  return KcpPacket(std::move(b));
}

void KcpPacket::check() const {
  if (!valid()) fatal("kcp packet shorter than its header");
}

KcpPacketHeader KcpPacket::header() const {
  check();
  return KcpPacketHeader(buf_.data());
}

KcpPacketHeaderMut KcpPacket::header_mut() {
  check();
  return KcpPacketHeaderMut(buf_.data());
}

std::span<const uint8_t> KcpPacket::payload() const {
  check();
  return buf_.span().subspan(kKcpPacketHeaderSize);
}

void KcpPacket::set_conn_id(const ConnId& id) {
  check();
  store_u32_le(buf_.data(), id.conv);
  store_u32_le(buf_.data() + 4, id.src_session_id);
  store_u32_le(buf_.data() + 8, id.dst_session_id);
}

ConnId KcpPacket::conn_id() const {
  const auto h = header();
  return ConnId{h.conv(), h.src_session_id(), h.dst_session_id()};
}

std::string to_string(const KcpPacket& p) {
  if (!p.valid()) return fmt::format("KcpPacket {{ truncated: [{}] }}", fmt::join(p.bytes(), ", "));
  const auto h = p.header();
  return fmt::format(
      "KcpPacket {{ header: KcpPacketHeader {{ conv: {}, src_session_id: {}, dst_session_id: {}, flag: {} }}, "
      "payload: [{}] }}",
      h.conv(), h.src_session_id(), h.dst_session_id(), flags_to_string(h.flag()), fmt::join(p.payload(), ", "));
}

}  // namespace tessarin::kcp_endpoint
