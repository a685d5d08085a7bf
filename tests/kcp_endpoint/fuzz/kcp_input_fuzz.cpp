// Feeds hostile packets to a KCP engine that has data of its own in flight,
// and each packet's first bytes, as an endpoint packet, to the connection
// state machine in every state. Input: a settings byte, then packets, each
// a 2-byte little-endian length and that many bytes.
//
// Nothing may crash; the engine hands out no more bytes than arrived, never
// holds more unacknowledged segments than it was given, and the state
// machine answers only with 14-byte packets.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kcp_endpoint/arq/engine.h"
#include "kcp_endpoint/packet_def.h"
#include "kcp_endpoint/state.h"

using namespace tessarin::kcp_endpoint;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t settings = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);

  arq::Engine engine(7, [](std::span<const uint8_t> out) {
    if (out.size() > 1200) __builtin_trap();
  });
  if (!engine.set_mtu(1200)) __builtin_trap();
  engine.set_window(settings & 1 ? 1024 : 32, settings & 2 ? 1024 : 128);
  engine.set_nodelay(settings & 4 ? 1 : 0, 10, settings & 8 ? 2 : 0, settings & 16 ? 1 : 0);
  engine.set_stream(settings & 32);
  uint32_t now = settings & 64 ? 0xFFFFFF00u : 1000;
  engine.update(now);
  const std::vector<uint8_t> own(5000, 0xAB);
  if (!engine.send(own)) __builtin_trap();
  engine.flush();
  const size_t own_segments = engine.wait_send();

  size_t arrived = 0, delivered = 0;
  std::vector<uint8_t> buf(1 << 18);
  while (in.size() >= 2) {
    const size_t n = std::min<size_t>(in[0] | (in[1] << 8), in.size() - 2);
    const auto packet = in.subspan(2, n);
    in = in.subspan(2 + n);
    arrived += n;
    (void)engine.input(packet);
    now += 7;
    engine.update(now);
    if (engine.check(now) - now > 10) __builtin_trap();
    while (auto got = engine.recv(buf)) delivered += *got;
    if (engine.wait_send() > own_segments) __builtin_trap();
    if (delivered > arrived) __builtin_trap();

    if (packet.size() >= kKcpPacketHeaderSize) {
      auto q = KcpPacket::from_bytes(tessarin::tunnel::BytesMut::copy_from(packet));
      (void)to_string(q);
      for (uint8_t s = 0; s <= 6; ++s) {
        auto fsm = static_cast<KcpFsmState>(s);
        std::optional<KcpPacket> answer;
        (void)kcp_state_on_packet(fsm, q, answer);
        if (static_cast<uint8_t>(fsm) > 6) __builtin_trap();
        if (answer && answer->size() != kKcpPacketHeaderSize) __builtin_trap();
      }
    }
  }
  return 0;
}
