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

inline constexpr ErrorKind kFull{"full"};
inline constexpr ErrorKind kOtherFull{"full"};

// A caller branches on the kind, never on the text: the same text without
// the kind, or with another kind of the same name, is not that cause.
TEST(Error, KindsAreComparedByIdentityAndSurviveContext) {
  struct Case {
    const char* name;
    Error e;
    bool is_full;
  };
  const Case cases[] = {
      {"made with the kind", Error(kFull, "buffer full"), true},
      {"wrapped in context", Error(kFull, "buffer full").context("send"), true},
      {"same text, no kind", Error("buffer full"), false},
      {"same name, another kind", Error(kOtherFull, "buffer full"), false},
      {"no kind", Error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e.is(kFull), c.is_full);
  }
  // The texts stay what they were, and equality still reads only them.
  EXPECT_EQ(Error(kFull, "buffer full").context("send").full_text(), "send: buffer full");
  EXPECT_EQ(Error(kFull, "buffer full"), Error("buffer full"));
}

TEST(Error, FatalAborts) { EXPECT_DEATH(fatal("broken invariant"), "fatal: broken invariant"); }

}  // namespace tessarin
