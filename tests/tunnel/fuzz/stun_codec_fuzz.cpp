// Feeds arbitrary bytes to the typed STUN decoder and the stream framing
// check. Nothing may crash; a message that decodes with only known
// attributes encodes again and decodes to the same attributes; a header the
// framing accepts announces a body no larger than a whole message allows.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tunnel/stun_codec.h"

using namespace tessarin::tunnel::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto d = decode_message(in);
  if (d.status == DecodeStatus::Ok) {
    std::vector<StunAttribute> known;
    bool all_known = true;
    for (const auto& entry : d.msg.attributes) {
      if (const auto* a = std::get_if<StunAttribute>(&entry)) {
        known.push_back(*a);
      } else {
        all_known = false;
      }
    }
    (void)extract_mapped_addr(d.msg);
    (void)extract_changed_addr(d.msg);
    if (all_known && (d.msg.msg_type & 0xC000) == 0) {
      auto again = encode_message(d.msg.msg_type, d.msg.tid, known);
      if (!again) __builtin_trap();
      auto back = decode_message(*again);
      if (back.status != DecodeStatus::Ok || back.msg.attributes != d.msg.attributes) __builtin_trap();
    }
  }
  if (size >= kHeaderSize) {
    auto body = stream_body_length(std::span<const uint8_t, kHeaderSize>(data, kHeaderSize));
    if (body && (*body > kMaxStreamBody || *body % 4 != 0)) __builtin_trap();
  }
  return 0;
}
