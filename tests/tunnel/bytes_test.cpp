#include "tunnel/packet/bytes.h"

#include "base/escape.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessarin::tunnel {
namespace {

std::vector<uint8_t> v(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(Bytes, SplitsShareStorageWithoutCopy) {
  auto b = BytesMut::copy_from(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, 10);
  const uint8_t* base = b.data();
  auto head = b.split_to(2);
  EXPECT_EQ(head.data(), base);
  EXPECT_EQ(b.data(), base + 2);
  EXPECT_EQ(v(head.span()), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(head.capacity(), 2u);  // the head may not grow into the rest
  auto tail = b.split_off(2);
  EXPECT_EQ(v(b.span()), (std::vector<uint8_t>{3, 4}));
  EXPECT_EQ(v(tail.span()), (std::vector<uint8_t>{5, 6}));
  EXPECT_EQ(tail.capacity(), 12u);  // keeps the spare room at the end
  EXPECT_EQ(tail.ref_count(), 3u);

  // Growing a shared view past its region copies instead of overwriting a neighbour.
  head.push_back(9);
  EXPECT_NE(head.data(), base);
  EXPECT_EQ(v(b.span()), (std::vector<uint8_t>{3, 4}));
  EXPECT_EQ(v(head.span()), (std::vector<uint8_t>{1, 2, 9}));
}

TEST(Bytes, ReserveReusesUniqueStorage) {
  auto b = BytesMut::with_capacity(16);
  b.resize(16, 7);
  const uint8_t* base = b.data();
  { auto front = b.split_to(12); }  // dropped: b is the only user again
  b.reserve(8);
  EXPECT_EQ(b.data(), base);
  EXPECT_EQ(v(b.span()), (std::vector<uint8_t>{7, 7, 7, 7}));
  EXPECT_GE(b.capacity(), 12u);
}

TEST(Bytes, FreezeSliceAndAdvance) {
  auto b = BytesMut::copy_from(std::vector<uint8_t>{1, 2, 3, 4});
  const uint8_t* base = b.data();
  Bytes f = std::move(b).freeze();
  Bytes c = f;
  Bytes s = f.slice(1, 3);
  EXPECT_EQ(f.data(), base);
  EXPECT_EQ(v(s.span()), (std::vector<uint8_t>{2, 3}));
  c.advance(3);
  EXPECT_EQ(v(c.span()), (std::vector<uint8_t>{4}));
  EXPECT_EQ(v(f.span()), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(Bytes, OutOfBoundsSplitIsFatal) {
  auto b = BytesMut::copy_from(std::vector<uint8_t>{1});
  EXPECT_DEATH(b.split_to(2), "");
  const size_t too_many[] = {1, 1};
  EXPECT_DEATH(b.split_to_each(too_many, [](BytesMut) {}), "");
  EXPECT_DEATH(b.advance(2), "");
}

TEST(Bytes, AdvanceDropsTheFrontInPlace) {
  auto b = BytesMut::copy_from(std::vector<uint8_t>{1, 2, 3, 4}, 2);
  const uint8_t* base = b.data();
  auto other = b.split_to(0);  // a second view: advancing must not touch the count
  b.advance(3);
  EXPECT_EQ(b.data(), base + 3);
  EXPECT_EQ(v(b.span()), (std::vector<uint8_t>{4}));
  EXPECT_EQ(b.capacity(), 3u);
  EXPECT_EQ(b.ref_count(), 2u);
}

// Views cut in one go own their storage like views cut one by one: the
// storage lives until the last of them goes.
TEST(Bytes, SplitToEachCutsConsecutiveViews) {
  auto b = BytesMut::copy_from(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, 4);
  const uint8_t* base = b.data();
  std::vector<BytesMut> views;
  const size_t sizes[] = {2, 0, 3};
  b.split_to_each(sizes, [&](BytesMut piece) { views.push_back(std::move(piece)); });
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].data(), base);
  EXPECT_EQ(v(views[0].span()), (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(views[1].empty());
  EXPECT_EQ(v(views[2].span()), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(views[2].capacity(), 3u);
  EXPECT_EQ(v(b.span()), (std::vector<uint8_t>{6}));
  EXPECT_EQ(b.capacity(), 5u);
  EXPECT_EQ(b.ref_count(), 4u);
  b = BytesMut{};
  views.erase(views.begin(), views.begin() + 2);
  EXPECT_EQ(views[0].ref_count(), 1u);
  EXPECT_EQ(v(views[0].span()), (std::vector<uint8_t>{3, 4, 5}));
}

// Views given back in runs of one storage leave every count right, whether
// the storages are interleaved, the list holds an empty view or the last
// reference (freed then: the sanitizer run reports a leak or a double free).
TEST(Bytes, ReleaseEachGivesBackEveryView) {
  auto a = BytesMut::copy_from(std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
  auto b = BytesMut::copy_from(std::vector<uint8_t>{7, 8, 9});
  auto c = BytesMut::copy_from(std::vector<uint8_t>{10, 11});
  std::vector<BytesMut> views;
  views.push_back(a.split_to(1));
  views.push_back(a.split_to(1));
  views.push_back(b.split_to(1));
  views.push_back(a.split_to(1));
  views.emplace_back();
  views.push_back(b.split_to(1));
  views.push_back(std::move(c));
  EXPECT_EQ(a.ref_count(), 4u);
  EXPECT_EQ(b.ref_count(), 3u);
  BytesMut::release_each(views, [](BytesMut& m) -> BytesMut& { return m; });
  for (const auto& m : views) {
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.ref_count(), 0u);
  }
  EXPECT_EQ(a.ref_count(), 1u);
  EXPECT_EQ(b.ref_count(), 1u);
  EXPECT_EQ(v(a.span()), (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(v(b.span()), (std::vector<uint8_t>{9}));
}

TEST(Bytes, EscapedForm) {
  std::vector<uint8_t> d = {'a', 0, '"', '\n', 0xff};
  EXPECT_EQ(quoted(d, EscapeStyle::Bytes), "b\"a\\x00\\\"\\n\\xff\"");
}

}  // namespace
}  // namespace tessarin::tunnel
