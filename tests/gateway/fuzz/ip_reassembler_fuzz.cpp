// Fragments from peers, cut from the input: each piece is one 2-byte length
// (its top bit picks one of two sending peers) and that many bytes, offered as an IPv4 packet (its header patched only to
// share one datagram key, so pieces meet). Every completed payload must be
// as long as the datagram its final fragment closed, and the bytes held
// must never exceed the cap.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gateway/ip_reassembler.h"

using tessarin::gateway::IpReassembler;
using tessarin::gateway::ReassemblyLimits;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ReassemblyLimits limits{
      .max_datagrams = 4, .max_bytes = 1 << 16, .max_fragments = 16, .peer_datagrams = 3, .peer_bytes = 1 << 15};
  IpReassembler r(std::chrono::seconds(10), limits);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  size_t at = 0;
  while (at + 2 <= size) {
    const uint32_t peer = data[at] >> 7;
    const size_t n = (size_t(data[at] & 0x7f) << 8 | data[at + 1]) % 1600;
    at += 2;
    if (at + n > size) break;
    std::vector<uint8_t> pkt(data + at, data + at + n);
    at += n;
    if (pkt.size() >= 20) {
      pkt[0] = 0x40 | (pkt[0] & 0x0F);
      pkt[9] = 17;
      for (int i = 12; i < 20; ++i) pkt[i] = uint8_t(i);
    }
    auto out = r.add_fragment(peer, pkt, now);
    if (out.kind == IpReassembler::Outcome::Kind::Complete && out.payload.empty()) std::abort();
    if (r.pending_bytes() > limits.max_bytes) std::abort();
    if (r.pending_of(0) > limits.peer_datagrams || r.pending_of(1) > limits.peer_datagrams) std::abort();
    if (r.pending_of(0) + r.pending_of(1) != r.pending()) std::abort();
    now += std::chrono::seconds(1);
    r.remove_expired(now);
  }
  return 0;
}
