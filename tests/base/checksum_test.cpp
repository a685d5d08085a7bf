#include "base/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tessarin {
namespace {

TEST(OnesSum, MatchesTheWordByWordSum) {
  auto reference = [](std::span<const uint8_t> b, uint32_t initial) {
    uint64_t sum = initial;
    for (size_t i = 0; i < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
  };
  const uint8_t rfc1071[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ones_sum(rfc1071), 0xddf2);
  std::vector<uint8_t> bytes(1600);
  uint32_t x = 12345;
  for (auto& b : bytes) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  std::fill_n(bytes.begin() + 700, 300, 0xFF);  // long runs of carries
  for (const size_t start : {0, 1, 2, 3})
    for (const size_t len : {0, 1, 2, 3, 5, 8, 31, 64, 65, 1399, 1500})
      for (const uint32_t initial : {0u, 0xFFFFu, 0x2FFFDu}) {
        const auto b = std::span<const uint8_t>(bytes).subspan(start + (len > 1000 ? 0 : 650), len);
        ASSERT_EQ(ones_sum(b, initial), reference(b, initial)) << start << " " << len << " " << initial;
      }
}

TEST(InternetChecksum, VerifiesToZeroOnceWritten) {
  // An IPv4 header with its checksum field zeroed, written, then summed whole.
  uint8_t h[20] = {0x45, 0, 0, 0x54, 0x12, 0x34, 0x40, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  const uint16_t c = internet_checksum(h);
  h[10] = uint8_t(c >> 8);
  h[11] = uint8_t(c);
  EXPECT_EQ(ones_sum(h), 0xFFFF);
  EXPECT_EQ(internet_checksum(h), 0);
}

}  // namespace
}  // namespace tessarin
