// Feeds arbitrary datagrams to what the UDP listener runs on them before any
// state: the classification, the STUN decoder, the Binding answer and the
// hole-punch target reader. Nothing may crash; a datagram classified as a
// tunnel datagram has a header whose length matches; every answer decodes as
// a Binding success naming the sender; a hole-punch target read back from
// what we build is the target we built it for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "tunnel/stun_answer.h"
#include "tunnel/udp_header.h"

namespace {

using namespace tessarin::tunnel;
namespace asio = boost::asio;

void check_classification(std::span<const std::uint8_t> in) {
  for (bool stun_allowed : {false, true}) {
    auto kind = classify_udp_datagram(in, stun_allowed);
    const auto* k = std::get_if<UdpDatagramKind>(&kind);
    if (!k) continue;
    if (*k == UdpDatagramKind::Stun) {
      if (!stun_allowed || !stun::looks_like_stun(in)) __builtin_trap();
      continue;
    }
    auto h = UDPTunnelHeader::read(in);
    if (!h || UDPTunnelHeader::kSize + h->len != in.size()) __builtin_trap();
  }
}

void check_stun(std::span<const std::uint8_t> in) {
  if (auto msg = stun::decode(in)) {
    for (const auto& a : msg->attributes) {
      if (a.value.data() < in.data() || a.value.data() + a.value.size() > in.data() + in.size()) __builtin_trap();
    }
    (void)stun::change_request(*msg);
    (void)stun::mapped_address(*msg);
  }
  const stun::Endpoint sources[] = {
      {asio::ip::make_address("192.0.2.1"), 3478},
      {asio::ip::make_address("2001:db8::1"), 65535},
  };
  for (const auto& source : sources) {
    auto answer = stun::answer_binding_request(in, source);
    if (!answer) continue;
    auto req = stun::decode(in);
    auto resp = stun::decode(answer->bytes);
    if (!req || !resp || resp->msg_type != stun::kBindingSuccess) __builtin_trap();
    if (resp->tid != stun::transaction_id_from_u32(stun::transaction_id_value(req->tid))) __builtin_trap();
    if (stun::mapped_address(*resp) != source) __builtin_trap();
  }
}

void check_hole_punch(std::span<const std::uint8_t> in) {
  for (auto type : {UdpPacketType::V4HolePunch, UdpPacketType::V6HolePunch}) {
    const size_t need = type == UdpPacketType::V4HolePunch ? kV4PunchPayload : kV6PunchPayload;
    auto target = read_hole_punch_target(type, in);
    if (target.has_value() != (in.size() >= need)) __builtin_trap();
    if (!target) continue;
    auto req = build_hole_punch_request(*target);
    auto again = read_hole_punch_target(type, std::span(req).subspan(UDPTunnelHeader::kSize));
    if (again != target) __builtin_trap();
  }
  // Any other type carries no target.
  if (read_hole_punch_target(UdpPacketType::Data, in)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_classification(in);
  check_stun(in);
  // The listener reads the target from what follows the header.
  check_hole_punch(in.size() > UDPTunnelHeader::kSize ? in.subspan(UDPTunnelHeader::kSize) : in);
  check_hole_punch(in);
  return 0;
}
