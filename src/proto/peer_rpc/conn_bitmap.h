// The connection bitmap of RouteConnBitmap: an N x N row-major bit matrix over
// `peer_ids`, where bit k = i*N + j sits in byte k/8 at bit k%8 (counted from
// the least significant end) and says that peer i is directly connected to
// peer j. Bits at k >= N*N in the last byte are zero when built, ignored when read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pb/peer_rpc.pb.h"

namespace tessarin::proto::peer_rpc {

// Bytes of a bitmap over `n` peers: (n*n + 7) / 8.
constexpr std::size_t conn_bitmap_len(std::size_t n) { return (n * n + 7) / 8; }

// Sets bit (i, j). The bitmap must already be conn_bitmap_len(n) bytes and
// i, j below n; anything else is a broken invariant of the builder.
void conn_bitmap_set(std::vector<std::uint8_t>& bitmap, std::size_t n, std::size_t i, std::size_t j);

// Whether bit (i, j) is set. Never reads past the end: a position beyond a
// short bitmap, or i or j not below n, reads as 0.
bool conn_bitmap_test(std::span<const std::uint8_t> bitmap, std::size_t n, std::size_t i, std::size_t j);

// False when `bitmap` is shorter than its `peer_ids` imply. A receiver refuses
// such a map instead of guessing at the missing rows.
bool conn_bitmap_complete(const pb::peer_rpc::RouteConnBitmap& m);

}  // namespace tessarin::proto::peer_rpc
