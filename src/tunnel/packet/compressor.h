// zstd compression of peer payloads and RPC bodies. A compressed peer packet
// carries one zstd frame followed by a one-byte tail naming the algorithm,
// and the `compressed` flag in its peer header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "tunnel/packet/bytes.h"
#include "tunnel/packet/packet.h"

namespace tessarin::tunnel {

enum class CompressorAlgo : uint8_t { None = 0, ZstdDefault = 1 };
std::string_view to_string(CompressorAlgo a);

// The one-byte tail after the compressed data: the algorithm used.
struct CompressorTail {
  uint8_t algo;
  std::string debug_string() const;  // CompressorTail { algo: 7 }
};

// Decompressed output never grows past this, whatever the input claims.
inline constexpr size_t kMaxDecompressedSize = 16 * 1024 * 1024;
inline constexpr int kDecompressAttempts = 5;
// Output capacity of decompression attempt k (1..5) for an input of n bytes:
// n * 2^k, attempt 5 at least 65536, never above kMaxDecompressedSize.
size_t decompress_attempt_capacity(size_t n, int k);

// Values of the configuration/RPC enumeration: Invalid 0, None 1, Zstd 2.
Result<CompressorAlgo> compression_algo_from_pb(int32_t pb);

// Both run on per-thread zstd contexts and never wait.
Result<BytesMut> compress(std::span<const uint8_t> data, CompressorAlgo algo);
Result<BytesMut> decompress(std::span<const uint8_t> data, CompressorAlgo algo);

// In place on the payload; the header's `len` keeps the uncompressed length.
// A payload that does not shrink is left as it is.
Result<void> compress_packet(ZCPacket& packet, CompressorAlgo algo);
// Undoes compress_packet; on failure the packet stays compressed.
Result<void> decompress_packet(ZCPacket& packet);

}  // namespace tessarin::tunnel
