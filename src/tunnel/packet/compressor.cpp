#include "tunnel/packet/compressor.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace tessarin::tunnel {

std::string_view to_string(CompressorAlgo a) {
  switch (a) {
    case CompressorAlgo::None: return "None";
    case CompressorAlgo::ZstdDefault: return "ZstdDefault";
  }
  return "Unknown";
}

std::string CompressorTail::debug_string() const { return fmt::format("CompressorTail {{ algo: {} }}", algo); }

namespace {

constexpr uint8_t kZstdTail = uint8_t(CompressorAlgo::ZstdDefault);

// One context per thread and direction, freed when the thread ends.
struct CCtx {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  CCtx() {
    if (!ctx) fatal("zstd returned null pointer when creating new context");
  }
  ~CCtx() { ZSTD_freeCCtx(ctx); }
};
struct DCtx {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  DCtx() {
    if (!ctx) fatal("zstd returned null pointer when creating new context");
  }
  ~DCtx() { ZSTD_freeDCtx(ctx); }
};
ZSTD_CCtx* thread_cctx() {
  thread_local CCtx c;
  return c.ctx;
}
ZSTD_DCtx* thread_dctx() {
  thread_local DCtx d;
  return d.ctx;
}

Error compress_error(size_t code) {
  return Error(ZSTD_getErrorName(code))
      .context(fmt::format("Failed to compress data with algorithm: {}", to_string(CompressorAlgo::ZstdDefault)));
}

// Compresses into `out` (resized to the bound, then to the result).
Result<size_t> zstd_compress(std::span<const uint8_t> in, uint8_t* out, size_t out_cap) {
  size_t r = ZSTD_compress2(thread_cctx(), out, out_cap, in.data(), in.size());
  if (ZSTD_isError(r)) return std::unexpected(compress_error(r));
  return r;
}

// Runs the retry schedule; `buffer(cap)` returns a writable region of `cap`
// bytes for one attempt. Returns the decompressed size.
template <class GetBuffer>
Result<size_t> zstd_decompress(std::span<const uint8_t> in, GetBuffer&& buffer) {
  size_t last_cap = 0;
  for (int k = 1; k <= kDecompressAttempts; ++k) {
    size_t cap = decompress_attempt_capacity(in.size(), k);
    if (cap == last_cap) continue;  // pinned at the ceiling: no point retrying
    last_cap = cap;
    uint8_t* out = buffer(cap);
    size_t r = ZSTD_decompressDCtx(thread_dctx(), out, cap, in.data(), in.size());
    if (!ZSTD_isError(r)) return r;
    if (ZSTD_getErrorCode(r) != ZSTD_error_dstSize_tooSmall) return make_error(ZSTD_getErrorName(r));
  }
  return make_error(fmt::format("Failed to decompress data after multiple attempts with algorithm: {}",
                                to_string(CompressorAlgo::ZstdDefault)));
}

std::vector<uint8_t>& scratch() {
  thread_local std::vector<uint8_t> s;
  return s;
}

}  // namespace

size_t decompress_attempt_capacity(size_t n, int k) {
  size_t cap = n > (kMaxDecompressedSize >> k) ? kMaxDecompressedSize : n << k;
  if (k == kDecompressAttempts) cap = std::max<size_t>(cap, 65536);
  return std::min(cap, kMaxDecompressedSize);
}

Result<CompressorAlgo> compression_algo_from_pb(int32_t pb) {
  if (pb == 1) return CompressorAlgo::None;
  if (pb == 2) return CompressorAlgo::ZstdDefault;
  return make_error("Invalid CompressionAlgoPb");
}

Result<BytesMut> compress(std::span<const uint8_t> data, CompressorAlgo algo) {
  if (algo == CompressorAlgo::None) return BytesMut::copy_from(data);
  BytesMut out = BytesMut::with_capacity(ZSTD_compressBound(data.size()));
  auto n = zstd_compress(data, out.data(), out.capacity());
  if (!n) return std::unexpected(n.error());
  out.commit(*n);
  return out;
}

Result<BytesMut> decompress(std::span<const uint8_t> data, CompressorAlgo algo) {
  if (algo == CompressorAlgo::None) return BytesMut::copy_from(data);
  BytesMut out;
  auto n = zstd_decompress(data, [&](size_t cap) {
    out = BytesMut::with_capacity(cap);
    return out.data();
  });
  if (!n) return std::unexpected(n.error());
  out.commit(*n);
  return out;
}

Result<void> compress_packet(ZCPacket& packet, CompressorAlgo algo) {
  if (algo == CompressorAlgo::None) return {};
  auto hdr = packet.try_peer_manager_header();
  if (!hdr) fatal("compress_packet on a packet without a peer header");
  if (hdr->is_compressed()) return {};
  auto payload = packet.payload();
  // Per-thread scratch, so compressing allocates nothing per packet.
  auto& out = scratch();
  out.resize(ZSTD_compressBound(payload.size()));
  auto n = zstd_compress(payload, out.data(), out.size());
  if (!n) return std::unexpected(n.error());
  if (*n >= hdr->len()) return {};
  packet.mut_peer_manager_header()->set_compressed(true);
  auto& buf = packet.inner();
  buf.truncate(packet.offsets().payload_offset);
  buf.extend(std::span<const uint8_t>(out.data(), *n));
  buf.push_back(kZstdTail);
  return {};
}

Result<void> decompress_packet(ZCPacket& packet) {
  auto hdr = packet.try_peer_manager_header();
  if (!hdr) fatal("decompress_packet on a packet without a peer header");
  if (!hdr->is_compressed()) return {};
  auto payload = packet.payload();
  if (payload.empty()) return make_error(fmt::format("Packet too short: {}", payload.size()));
  CompressorTail tail{payload.back()};
  if (tail.algo != kZstdTail) return make_error("Unknown algo: " + tail.debug_string());
  // Peer input: the output may not grow past what the header announces, nor
  // past the hard ceiling, whatever the frame claims. One byte of slack
  // tells a longer output from an exact one.
  const size_t want = hdr->len();
  if (want > kMaxDecompressedSize) {
    return make_error(fmt::format("Decompressed length mismatch: pm header len {} above limit {}", want,
                                  kMaxDecompressedSize));
  }
  auto& out = scratch();
  if (out.size() < want + 1) out.resize(want + 1);
  const auto in = payload.first(payload.size() - 1);
  const size_t n = ZSTD_decompressDCtx(thread_dctx(), out.data(), want + 1, in.data(), in.size());
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) {
      return make_error(fmt::format("Decompressed length mismatch: decompressed len exceeds pm header len {}", want));
    }
    return make_error(ZSTD_getErrorName(n));
  }
  if (n != want)
    return make_error(
        fmt::format("Decompressed length mismatch: decompressed len {} != pm header len {}", n, want));
  packet.mut_peer_manager_header()->set_compressed(false);
  auto& buf = packet.inner();
  buf.truncate(packet.offsets().payload_offset);
  buf.extend(std::span<const uint8_t>(out.data(), n));
  return {};
}

}  // namespace tessarin::tunnel
