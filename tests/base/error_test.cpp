#include "base/error.h"

#include <gtest/gtest.h>

namespace tessarin {

TEST(Error, ContextChainsOutermostFirst) {
  Error e = Error("zstd: Destination buffer is too small")
                .context("Failed to compress data with algorithm: ZstdDefault");
  EXPECT_EQ(e.text(), "Failed to compress data with algorithm: ZstdDefault");
  EXPECT_EQ(e.full_text(),
            "Failed to compress data with algorithm: ZstdDefault: zstd: Destination buffer is too small");
  EXPECT_EQ(fmt::format("{}", e), e.full_text());
}

TEST(Error, FatalAborts) { EXPECT_DEATH(fatal("broken invariant"), "fatal: broken invariant"); }

}  // namespace tessarin
