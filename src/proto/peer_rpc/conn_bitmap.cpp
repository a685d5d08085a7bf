#include "proto/peer_rpc/conn_bitmap.h"

#include "base/error.h"

namespace tessarin::proto::peer_rpc {

void conn_bitmap_set(std::vector<std::uint8_t>& bitmap, std::size_t n, std::size_t i, std::size_t j) {
  if (i >= n || j >= n || bitmap.size() < conn_bitmap_len(n)) tessarin::fatal("conn bitmap index out of range");
  const std::size_t k = i * n + j;
  bitmap[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
}

bool conn_bitmap_test(std::span<const std::uint8_t> bitmap, std::size_t n, std::size_t i, std::size_t j) {
  if (i >= n || j >= n) return false;
  const std::size_t k = i * n + j;
  if (k / 8 >= bitmap.size()) return false;
  return (bitmap[k / 8] >> (k % 8)) & 1u;
}

bool conn_bitmap_complete(const pb::peer_rpc::RouteConnBitmap& m) {
  return m.bitmap.size() >= conn_bitmap_len(m.peer_ids.size());
}

}  // namespace tessarin::proto::peer_rpc
