// Feeds arbitrary bytes to the compressor: decompressing them must fail or
// stay within the size cap, compressing them must come back unchanged, and a
// peer packet flagged compressed with them as payload must decompress within
// the cap or stay as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tunnel/packet/compressor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessarin::tunnel;
  const std::span<const std::uint8_t> in(data, size);
  if (auto out = decompress(in, CompressorAlgo::ZstdDefault); out && out->size() > kMaxDecompressedSize)
    __builtin_trap();
  if (auto packed = compress(in, CompressorAlgo::ZstdDefault)) {
    auto back = decompress(packed->span(), CompressorAlgo::ZstdDefault);
    if (!back || !std::ranges::equal(back->span(), in)) __builtin_trap();
  }

  auto packet = ZCPacket::new_with_payload(in);
  packet.fill_peer_manager_hdr(1, 2, PacketType::Data);
  packet.mut_peer_manager_header()->set_compressed(true);
  if (decompress_packet(packet)) {
    if (packet.payload().size() > kMaxDecompressedSize) __builtin_trap();
  } else if (!std::ranges::equal(packet.payload(), in)) {
    __builtin_trap();
  }
  return 0;
}
