#include "proto/peer_rpc/conn_bitmap.h"
#include "util.h"

namespace tessarin::proto::peer_rpc_test {
namespace {

using namespace peer_rpc;

TEST(ConnBitmap, LengthAndLayout) {
  EXPECT_EQ(conn_bitmap_len(0), 0u);
  EXPECT_EQ(conn_bitmap_len(1), 1u);
  EXPECT_EQ(conn_bitmap_len(3), 2u);
  EXPECT_EQ(conn_bitmap_len(8), 8u);
  EXPECT_EQ(conn_bitmap_len(9), 11u);
  // Row 8, column 8 of a 9 x 9 map is bit 80: the lowest bit of the last byte.
  std::vector<std::uint8_t> b(conn_bitmap_len(9), 0);
  conn_bitmap_set(b, 9, 8, 8);
  EXPECT_EQ(b[10], 1u);
  EXPECT_TRUE(conn_bitmap_test(b, 9, 8, 8));
  EXPECT_FALSE(conn_bitmap_test(b, 9, 8, 7));
}

TEST(ConnBitmap, ReadingNeverPassesTheEnd) {
  const std::vector<std::uint8_t> full = {0x0e, 0xff};  // 3 peers; bits 9..15 are padding
  EXPECT_TRUE(conn_bitmap_test(full, 3, 0, 1));
  EXPECT_TRUE(conn_bitmap_test(full, 3, 1, 0));
  EXPECT_TRUE(conn_bitmap_test(full, 3, 2, 2));  // bit 8
  EXPECT_FALSE(conn_bitmap_test(full, 3, 3, 0));  // row out of range, though padding bits are set
  EXPECT_FALSE(conn_bitmap_test(full, 3, 0, 3));
  const std::vector<std::uint8_t> short_map = {0xff};
  EXPECT_FALSE(conn_bitmap_test(short_map, 3, 2, 2));  // byte 1 is missing
  EXPECT_FALSE(conn_bitmap_test({}, 5, 4, 4));

  pr::RouteConnBitmap m;
  m.peer_ids.resize(3);
  m.bitmap = {0x0e};
  EXPECT_FALSE(conn_bitmap_complete(m));
  m.bitmap.push_back(0);
  EXPECT_TRUE(conn_bitmap_complete(m));
  m.bitmap.push_back(0);  // longer is fine: the extra bytes are not read
  EXPECT_TRUE(conn_bitmap_complete(m));
  EXPECT_TRUE(conn_bitmap_complete(pr::RouteConnBitmap{}));
}

}  // namespace
}  // namespace tessarin::proto::peer_rpc_test
