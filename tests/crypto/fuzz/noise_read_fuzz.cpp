// Noise reads of hostile bytes: a responder with a fixed static key reading a
// first message, and an initiator that has written its first message reading
// an answer, for both patterns. A refusal must be an error with its reason
// recorded, and a refused handshake must refuse every later step.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "crypto/noise.h"

using namespace tessarin::crypto;

namespace {

SecretKey32 fixed_key(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return SecretKey32(k);
}

const std::uint8_t kPrologue[] = {'f', 'u', 'z', 'z'};

void check_read(NoiseHandshake& h, ByteSpan msg) {
  auto r = h.read_message(msg);
  if (r) return;
  if (!h.last_error()) std::abort();
  // The handshake stays failed.
  if (h.read_message(msg) || h.last_error() != NoiseError::AlreadyFailed) std::abort();
  if (h.write_message({})) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0] % 4;
  const ByteSpan msg(data + 1, size - 1);
  const NoisePattern pattern = mode % 2 == 0 ? NoisePattern::XX : NoisePattern::IK;
  static const SecretKey32 responder_static = fixed_key(0x11);
  static const SecretKey32 initiator_static = fixed_key(0x22);
  static const Key32 responder_public = x25519_public(responder_static);
  if (mode < 2) {
    auto resp = NoiseHandshake::responder(pattern, kPrologue, responder_static);
    if (!resp) std::abort();
    check_read(*resp, msg);
    return 0;
  }
  auto init = NoiseHandshake::initiator(pattern, kPrologue, initiator_static, responder_public);
  if (!init) std::abort();
  init->set_fixed_ephemeral(fixed_key(0x33));
  const std::uint8_t payload[] = {1, 2, 3};
  if (!init->write_message(payload)) std::abort();
  check_read(*init, msg);
  return 0;
}
